"""Runs the Windows build of Kestrova Desktop under Wine for end-to-end tests.

A WineSession is a harness Session (its own Xvfb on a free display, the HTTPS
fixture on the run's port) whose program is the Windows build, started
through scripts/wine-run.sh: the test run's one Wine prefix, with crash
dialogs off and no window manager waits. The program's control port is a
loopback TCP port the session picks; the program reads it from
KESTROVA_TEST_HOOK as the Linux build reads its socket path.

Wine's own processes of the prefix (its desktop and tray among them) are
ended before the session's program starts and with the session, so that each
session's start on its own display.

    with WineSession(program, build_dir) as s:
        wid = s.main_window()
        s.hook({"op": "menu_picks"})
"""

import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from harness import REPO, Session, reserve_port  # noqa: E402

WINE_RUN = REPO / "scripts" / "wine-run.sh"
# Windows' default double-click time is 500 ms; clicks further apart are single.
APART = 0.8


def wait_for(condition, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def wine_path(path):
    """A Linux path as Wine's programs name it (its Z: drive)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def free_port():
    """A loopback port nobody listens on now, for the program to take."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class WineSession(Session):
    """One Xvfb + fixture + the Windows program under Wine."""

    def __init__(self, program, build_dir, windows_path=None, **kwargs):
        kwargs.setdefault("dbus", False)
        # One home for every session: the prefix links the user's folders
        # (Desktop, Documents, ...) to the home it was made with, and a home
        # removed after its session leaves those links dangling, which
        # Wine's folder dialog does not survive.
        kwargs.setdefault("home", str(Path(build_dir) / "wine-e2e-home"))
        # Started with a Windows path (C:\...) when given: the program then
        # knows itself by that path, as an installed copy does.
        self.windows_path = windows_path
        self.hook_port = None
        self.prefix = None
        self._wine_is_ours = False
        super().__init__(program, build_dir, **kwargs)

    # ------------------------------------------------------------ program

    def program_env(self, env=None):
        result = super().program_env(env)
        if self.hook_port is None:
            self.hook_port = free_port()
        result["KESTROVA_TEST_HOOK"] = str(self.hook_port)
        # The web view comes from the tests' stand-in loader (no runtime can
        # be installed here); an env of the test's own may name another, or
        # none ("") for the real one next to the program.
        loader = Path(self.build_dir) / "tests" / "windows" / "webview2_stand_in.dll"
        result.setdefault("KESTROVA_TEST_WEBVIEW2_LOADER", wine_path(loader))
        return result

    def launch(self, args=None, env=None):
        if self.program is not None and self.program.poll() is None:
            raise RuntimeError("program is already running")
        if not self._wine_is_ours:
            self._own_wine()
        argv = [WINE_RUN, self.windows_path or self.program_path]
        argv += list(self.program_args if args is None else args)
        self.program = self._spawn("program", argv, env=self.program_env(env))
        self._learn_prefix(self.program)
        return self.program

    def wine(self, args, timeout=60, env=None, name=None):
        """Runs a Wine program (reg, wineboot, ...) in the run's prefix and
        waits for it; returns its exit code."""
        proc = self._spawn(name or f"wine-{args[0]}", [WINE_RUN, *args],
                           env=self.program_env(env))
        self._learn_prefix(proc)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError(f"wine {' '.join(args)} still running after {timeout} s")

    def start_wine(self, args, env=None, name=None):
        """Starts a Wine program in the run's prefix without waiting."""
        proc = self._spawn(name or f"wine-{args[0]}", [WINE_RUN, *args],
                           env=self.program_env(env))
        self._extra_procs.append(proc)
        self._learn_prefix(proc)
        return proc

    def _own_wine(self):
        """Ends whatever Wine runs in the prefix, so that Wine's desktop and
        tray start again on this session's display. The run's prefix may
        have been made (and its desktop started) by a program that had none:
        a window of ours would then have no desktop to belong to."""
        if not self.prefix:
            self.wine(["cmd", "/c", "exit"], name="wine-start")
        self._end_wine()
        self._wine_is_ours = True

    def _end_wine(self):
        env = dict(os.environ, WINEPREFIX=str(self.prefix))
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=30)
        subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=60)

    def _learn_prefix(self, proc):
        # wine-run.sh exports the run's prefix before it becomes Wine.
        if self.prefix:
            return
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                environ = Path(f"/proc/{proc.pid}/environ").read_bytes().split(b"\0")
            except OSError:
                break
            for entry in environ:
                if entry.startswith(b"WINEPREFIX="):
                    self.prefix = Path(entry[len(b"WINEPREFIX="):].decode())
                    return
            time.sleep(0.05)

    def drive_c(self):
        if not self.prefix:
            raise RuntimeError("no Wine program has run in this session yet")
        return self.prefix / "drive_c"

    def wait_exit(self, timeout=30):
        return super().wait_exit(timeout)

    def close(self):
        crashed = None
        if self.program is not None and self.program.poll() not in (None, 0):
            crashed = self.program.returncode
            self.dump_logs()
        super().close()
        # Wine's own processes of the prefix (its desktop and tray among
        # them) go with the session.
        if self.prefix:
            self._end_wine()
            self.prefix = None
        if crashed is not None and crashed not in (-15, 143):
            # Ended by itself with a failure code: a crash under Wine, say.
            raise AssertionError(f"the program ended by itself with code {crashed}")

    # ------------------------------------------------------------ control

    def hook(self, obj, timeout=30):
        """Sends one request to the program's control port; returns the reply."""
        deadline = time.monotonic() + timeout
        while True:
            # A copy started by Wine itself (at login) is no process of ours.
            if self.program is not None and self.program.poll() is not None:
                raise RuntimeError("program is not running:\n" + self.log_text("program"))
            try:
                sock = socket.create_connection(("127.0.0.1", self.hook_port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"control port {self.hook_port} never answered")
                time.sleep(0.1)
        with sock:
            sock.settimeout(max(1.0, deadline - time.monotonic()))
            sock.sendall(json.dumps(obj).encode() + b"\n")
            data = b""
            while b"\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        if not data.strip():
            raise RuntimeError(f"control port closed without replying to {obj!r}")
        return json.loads(data.split(b"\n", 1)[0])

    def value(self, obj):
        reply = self.hook(obj)
        if not reply.get("ok"):
            raise AssertionError(f"{obj!r} failed: {reply.get('error')}")
        return reply["value"]

    # ------------------------------------------------------------ screen

    def pixels(self, wid):
        """(width, height, rows) of a window's pixels, each row a bytes of RGB."""
        data = subprocess.run(["import", "-window", str(wid), "-depth", "8", "ppm:-"], capture_output=True,
                              timeout=30, check=True, env=self._base_env()).stdout
        return parse_ppm(data)

    def tray_icon(self, timeout=60):
        """Screen point of the program's icon, embedded in the session's tray
        host (trayer; start the session with tray=True). Wine embeds each
        icon as a window of its own desktop process."""
        def embedded():
            out = self._x(["xdotool", "search", "--onlyvisible", "--classname",
                           "^explorer.exe$"], check=False).stdout
            icons = [int(w) for w in out.split() if not self._is_top_level(int(w))]
            return icons
        icon = wait_for(embedded, timeout, "the icon in the tray host")[0]
        x, y, w, h = self.window_geometry(icon)
        return (x + w // 2, y + h // 2)

    def popups(self):
        """Visible top-level windows without a name: menus, message boxes."""
        out = self._x(["xwininfo", "-root", "-children"], check=False).stdout
        found = []
        for line in out.splitlines():
            line = line.strip()
            if not line.startswith("0x") or "(has no name)" not in line:
                continue
            wid = int(line.split()[0], 16)
            if self.is_viewable(wid):
                found.append(wid)
        return found


def parse_ppm(data):
    # P6 <width> <height> <max>\n then width*height RGB triples.
    if isinstance(data, str):
        raise TypeError("ppm data must be bytes")
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    width, height = int(fields[1]), int(fields[2])
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(f"not an 8-bit binary PPM: {b' '.join(fields)!r}")
    rows = [data[pos + r * width * 3: pos + (r + 1) * width * 3] for r in range(height)]
    return width, height, rows
