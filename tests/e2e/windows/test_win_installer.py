"""The Windows installer (the windows preset's `package` target) under Wine, in
a prefix of its own: a silent install puts the program, its shortcut and its
entry in the list of installed programs where a user's Windows looks for
them; the installed program starts; an install over it keeps the user's
auto-start value and data; a silent uninstall takes all of it away again but
the data."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path, PureWindowsPath

from common_win import BUILD_DIR, PORT_SOCKET, PROGRAM
from wine_session import WINE_RUN, WineSession, wait_for

INSTALLER = os.environ.get("KESTROVA_INSTALLER", "")
VERSION = os.environ.get("KESTROVA_VERSION", "")
# The test build's identifier (its host, localhost, reversed).
IDENTIFIER = "localhost.desktop"
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + IDENTIFIER
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
INSTALLED_FILES = {"kestrova.exe", "WebView2Loader.dll", "uninstall.exe"}
OLDER_VERSION = "0.0.1"


def process_key(pid):
    """As scripts/wine-run.sh names a process: PID-STARTTIME."""
    stat = Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1].split()
    return f"{pid}-{stat[19]}"


def parse_reg_export(data):
    """{key: {value name: value}} of a `reg export` file (UTF-16, REGEDIT5):
    strings as str, dwords as int."""
    keys, current = {}, None
    lines = data.decode("utf-16").replace("\\\r\n  ", "").splitlines()
    for line in lines:
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
        elif current is not None and line.startswith('"') and "=" in line:
            name, _, value = line.partition('"=')
            name = name[1:]
            if value.startswith('"') and value.endswith('"'):
                current[name] = value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
            elif value.startswith("dword:"):
                current[name] = int(value[6:], 16)
            else:
                current[name] = value
    return keys


class InstallerTest(unittest.TestCase):
    def setUp(self):
        if not (PROGRAM and BUILD_DIR and INSTALLER and VERSION):
            raise unittest.SkipTest("KESTROVA_INSTALLER and the others are set by ctest")
        if not Path(INSTALLER).is_file():
            self.fail(f"{INSTALLER} is missing: build the windows preset's package target")
        # A prefix of this test's own (scripts/wine-run.sh): what an installer
        # leaves in the registry must not meet the other tests.
        os.environ["KESTROVA_WINE_RUN"] = "own-" + process_key(os.getpid())
        self.addCleanup(os.environ.pop, "KESTROVA_WINE_RUN", None)
        self.addCleanup(subprocess.run, [str(WINE_RUN), "--stop"], capture_output=True,
                        timeout=120)
        self.s = WineSession(PROGRAM, BUILD_DIR, port_socket=PORT_SOCKET, start_program=False,
                             home=None)
        self.s.__enter__()
        self.addCleanup(self.s.close)
        # The first program makes the prefix; one killed while doing so would
        # leave a prefix nothing loads in, so it gets all the time it needs.
        self.assertEqual(self.s.wine(["cmd", "/c", "exit"], timeout=600), 0)
        # The prefix was made on this session's display: Wine's desktop is ours.
        self.s._wine_is_ours = True
        self.local = self.windows_folder("LOCALAPPDATA")
        self.roaming = self.windows_folder("APPDATA")
        self.install_dir = self.local / "Programs" / "Kestrova"
        self.exe = self.install_dir / "kestrova.exe"
        self.shortcut = (self.roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs"
                         / "Kestrova.lnk")
        self.data_dir = self.local / IDENTIFIER

    # ------------------------------------------------------------ helpers

    def windows_folder(self, variable):
        """A folder of the prefix's user, by its environment variable, as a
        PureWindowsPath."""
        name = f"echo-{variable.lower()}"
        self.assertEqual(self.s.wine(["cmd", "/c", f"echo %{variable}%"], name=name), 0)
        text = self.s.log_text(name).strip().splitlines()[-1].strip()
        self.assertRegex(text, r"^[A-Za-z]:\\")
        return PureWindowsPath(text)

    def unix(self, path):
        """Where a C:\\ path of the prefix is on this machine."""
        path = PureWindowsPath(path)
        self.assertEqual(path.drive.upper(), "C:")
        return self.s.drive_c().joinpath(*path.parts[1:])

    def registry(self, key):
        """The values of a registry key, or None when it does not exist."""
        out = self.s.tmp / "export.reg"
        out.unlink(missing_ok=True)
        status = self.s.wine(["reg", "export", key, str(out), "/y"], name="reg")
        if status != 0:
            return None
        keys = parse_reg_export(out.read_bytes())
        return keys.get(key.replace("HKCU", "HKEY_CURRENT_USER", 1), {})

    def run_installer(self, *args, installer=None, timeout=300):
        status = self.s.wine([installer or INSTALLER, *args], timeout=timeout, name="setup")
        self.assertEqual(status, 0, self.s.log_text("setup"))

    def older_installer(self):
        """The same installer script as the package target's, made again as
        an older version: what a user who installed before has."""
        script = Path(BUILD_DIR) / "_CPack_Packages" / "win64" / "NSIS" / "project.nsi"
        self.assertTrue(script.is_file(), f"{script} is missing: the package target makes it")
        folder = Path(tempfile.mkdtemp(prefix="kestrova-older-"))
        self.addCleanup(shutil.rmtree, folder, True)
        out = folder / f"kestrova-{OLDER_VERSION}-setup.exe"
        text = script.read_text()
        text = re.sub(r'^!define VERSION ".*"$', f'!define VERSION "{OLDER_VERSION}"', text,
                      count=1, flags=re.M)
        text = re.sub(r'^VIProductVersion ".*"$', f'VIProductVersion "{OLDER_VERSION}.0"', text,
                      count=1, flags=re.M)
        text = re.sub(r'^OutFile ".*"$', f'OutFile "{out}"', text, count=1, flags=re.M)
        older = folder / "older.nsi"
        older.write_text(text)
        made = subprocess.run(["makensis", "-V2", str(older)], capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        return out

    def uninstaller_processes(self):
        """Processes of this prefix running the uninstaller's copy in %TEMP%
        (it copies itself there, so that it can remove the original)."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                environ = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
                cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
            except OSError:
                continue
            if (f"WINEPREFIX={self.s.prefix}".encode() in environ
                    and b"~nsu" in cmdline.lower()):
                found.append(int(entry))
        return found

    def start_installed_program(self):
        """Starts the installed program; returns its main window."""
        self.s.windows_path = str(self.exe)
        self.s.launch()
        wid = self.s.main_window(timeout=120)
        # The control port answers once the setup step has run.
        self.assertEqual(self.s.value({"op": "native_events"}), [])
        return wid

    def quit_program(self, wid):
        x, y, w, h = self.s.window_geometry(wid)
        self.s._x(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"])
        self.s.key(wid, "ctrl+q")
        self.assertEqual(self.s.wait_exit(60), 0, self.s.log_text("program"))
        self.s.program = None

    # -------------------------------------------------------------- test

    def test_install_start_upgrade_and_uninstall(self):
        # A user of an older version, with auto-start on and signed in.
        self.run_installer("/S", installer=self.older_installer())
        self.assertEqual(self.registry(UNINSTALL_KEY)["DisplayVersion"], OLDER_VERSION)
        run_command = f'"{self.exe}"'
        self.assertEqual(self.s.wine(["reg", "add", RUN_KEY, "/v", IDENTIFIER, "/t", "REG_SZ",
                                      "/d", run_command, "/f"], name="reg-add"), 0)
        data = self.unix(self.data_dir)
        data.mkdir(parents=True, exist_ok=True)
        (data / "Cookies").write_text("signed in\n")

        # This version over it.
        self.run_installer("/S")
        self.assertEqual(self.registry(RUN_KEY).get(IDENTIFIER), run_command)
        self.assertEqual((data / "Cookies").read_text(), "signed in\n")

        # The files, and nothing else.
        folder = self.unix(self.install_dir)
        self.assertEqual({p.name for p in folder.iterdir()}, INSTALLED_FILES)
        built = Path(PROGRAM).parent
        self.assertEqual((folder / "WebView2Loader.dll").read_bytes(),
                         (built / "WebView2Loader.dll").read_bytes())

        # The shortcut names the installed program (Wine writes the target's
        # path into the link).
        link = self.unix(self.shortcut).read_bytes()
        exe_text = str(self.exe)
        self.assertTrue(exe_text.encode("utf-16-le") in link or exe_text.encode() in link,
                        f"{self.shortcut} does not name {exe_text}")

        # The entry in the list of installed programs.
        entry = self.registry(UNINSTALL_KEY)
        self.assertIsNotNone(entry, f"{UNINSTALL_KEY} is missing")
        uninstaller = str(self.install_dir / "uninstall.exe")
        self.assertEqual(entry["DisplayName"], "Kestrova")
        self.assertEqual(entry["DisplayVersion"], VERSION)
        self.assertEqual(entry["Publisher"], "Kestrova")
        self.assertEqual(entry["DisplayIcon"], exe_text + ",0")
        self.assertEqual(entry["UninstallString"], f'"{uninstaller}"')
        self.assertEqual(entry["QuietUninstallString"], f'"{uninstaller}" /S')
        size_kb = sum(p.stat().st_size for p in folder.iterdir()) / 1024
        self.assertGreater(entry["EstimatedSize"], 0)
        self.assertLess(abs(entry["EstimatedSize"] - size_kb), 16, entry["EstimatedSize"])

        wid = self.start_installed_program()

        # Installed again while the program runs, as an update from the tray
        # would be: the user's auto-start value and data stay.
        self.run_installer("/S")
        self.assertEqual(self.s.value({"op": "native_events"}), [], "the running copy is gone")
        # Windows keeps the running copy's files until it ends (Wine lets
        # them go at once).
        upgraded = {p.name for p in folder.iterdir()}
        self.assertLessEqual(INSTALLED_FILES, upgraded)
        self.assertLessEqual(upgraded - INSTALLED_FILES,
                             {"kestrova.exe.old", "WebView2Loader.dll.old"})
        self.assertEqual((folder / "WebView2Loader.dll").read_bytes(),
                         (built / "WebView2Loader.dll").read_bytes())
        self.assertEqual(self.registry(RUN_KEY).get(IDENTIFIER), run_command)
        self.quit_program(wid)
        self.assertEqual((data / "Cookies").read_text(), "signed in\n")

        # Uninstalled the way the list of installed programs does it quietly.
        quiet = entry["QuietUninstallString"]
        program, _, args = quiet[1:].partition('" ')
        self.assertEqual(self.s.wine([program, *args.split()], name="uninstall"), 0,
                         self.s.log_text("uninstall"))
        wait_for(lambda: not folder.exists() and not self.uninstaller_processes(), 120,
                 "the uninstaller to remove the program and end")
        self.assertFalse(self.unix(self.shortcut).exists())
        self.assertIsNone(self.registry(UNINSTALL_KEY))
        self.assertNotIn(IDENTIFIER, self.registry(RUN_KEY) or {})
        # The web view's data stays unless the user asks otherwise.
        self.assertEqual((data / "Cookies").read_text(), "signed in\n")


if __name__ == "__main__":
    unittest.main()
