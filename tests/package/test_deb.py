"""The Debian package that the package target builds: what lintian,
desktop-file-validate and appstreamcli say of it, what it holds, and (test
builds) its program started from an unpacked copy, whose login item then
names that copy."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from common import HOME, PORT_SOCKET, record_script  # noqa: E402
from harness import Session  # noqa: E402

DEB = os.environ.get("KESTROVA_DEB", "")
VERSION = os.environ.get("KESTROVA_VERSION", "")
IDENTIFIER = os.environ.get("KESTROVA_IDENTIFIER", "")
TEST_BUILD = os.environ.get("KESTROVA_TEST_BUILD", "0") == "1"
BUILD_DIR = os.environ.get("KESTROVA_BUILD_DIR", "")
APP_ID = IDENTIFIER.removesuffix(".desktop")
DOC = "usr/share/doc/kestrova"
ICON_SIZES = {"32x32": 32, "128x128": 128, "256x256": 256}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def png_size(path):
    data = Path(path).read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is no PNG")
    return struct.unpack(">II", data[16:24])


def setUpModule():
    global ROOT, _tmp
    if not (DEB and VERSION and IDENTIFIER):
        raise unittest.SkipTest("KESTROVA_DEB and the others are set by ctest")
    if not Path(DEB).is_file():
        raise AssertionError(f"{DEB} is missing: build the package target")
    _tmp = tempfile.mkdtemp(prefix="kestrova-deb-")
    # Unpacked as dpkg would install it, under a root of our own.
    ROOT = Path(os.path.realpath(_tmp)) / "root"
    result = run(["dpkg-deb", "-x", DEB, str(ROOT)])
    if result.returncode != 0:
        raise AssertionError(f"dpkg-deb -x failed: {result.stderr}")


def tearDownModule():
    shutil.rmtree(_tmp, ignore_errors=True)


class PackageTest(unittest.TestCase):
    def test_lintian_desktop_entry_and_appstream_find_no_fault(self):
        # Errors and warnings fail; what lintian only mentions (info) does not.
        lint = run(["lintian", "--fail-on", "error,warning", DEB])
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        entry = ROOT / "usr/share/applications" / IDENTIFIER
        checked = run(["desktop-file-validate", str(entry)])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertNotRegex(checked.stdout, r"(error|warning):")
        metainfo = ROOT / "usr/share/metainfo" / f"{IDENTIFIER}.metainfo.xml"
        validated = run(["appstreamcli", "validate", "--no-net", str(metainfo)])
        faults = [line for line in validated.stdout.splitlines() if line[:2] in ("E:", "W:")]
        if TEST_BUILD:
            # A test build's host, localhost, makes an identifier of one label.
            faults = [f for f in faults if f.split()[2] != "cid-desktopapp-is-not-rdns"]
        self.assertEqual(faults, [], validated.stdout)
        self.assertIn(validated.returncode, (0, 3) if TEST_BUILD else (0,), validated.stdout)

    def test_control_fields_and_computed_dependencies(self):
        fields = run(["dpkg-deb", "-f", DEB]).stdout
        control = dict(line.split(": ", 1) for line in fields.splitlines()
                       if ": " in line and not line.startswith(" "))
        self.assertEqual(control["Package"], "kestrova")
        self.assertEqual(control["Version"], VERSION)
        self.assertEqual(control["Architecture"],
                         run(["dpkg", "--print-architecture"]).stdout.strip())
        depends = [d.strip() for d in control["Depends"].split(",")]
        names = {d.split(" ")[0] for d in depends}
        # What the binary links, with the versions its symbols need: only
        # dpkg-shlibdeps knows those.
        self.assertLessEqual({"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libbrotli1"}, names)
        self.assertTrue(any(d.startswith("libc6 (>= 2.") for d in depends), depends)

    def test_holds_the_program_its_entry_icons_and_metadata(self):
        files = {str(p.relative_to(ROOT)) for p in ROOT.rglob("*") if not p.is_dir()}
        expected = {
            "usr/bin/kestrova",
            f"usr/share/applications/{IDENTIFIER}",
            f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml",
            f"{DOC}/copyright",
            f"{DOC}/changelog.gz",
            "usr/share/man/man1/kestrova.1.gz",
        } | {f"usr/share/icons/hicolor/{size}/apps/{APP_ID}.png" for size in ICON_SIZES}
        self.assertEqual(files, expected)

        program = ROOT / "usr/bin/kestrova"
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(program.read_bytes()[:4], b"\x7fELF")
        for size, pixels in ICON_SIZES.items():
            icon = ROOT / f"usr/share/icons/hicolor/{size}/apps/{APP_ID}.png"
            self.assertEqual(png_size(icon), (pixels, pixels), size)

        # The menu finds the program and its icon by these names.
        entry = (ROOT / "usr/share/applications" / IDENTIFIER).read_text()
        lines = dict(line.split("=", 1) for line in entry.splitlines() if "=" in line)
        self.assertEqual(lines["Exec"], "kestrova")
        self.assertEqual(lines["Icon"], APP_ID)
        metainfo = (ROOT / "usr/share/metainfo" / f"{IDENTIFIER}.metainfo.xml").read_text()
        self.assertIn(f'<launchable type="desktop-id">{IDENTIFIER}</launchable>', metainfo)
        self.assertIn(f'<release version="{VERSION}"', metainfo)


@unittest.skipUnless(TEST_BUILD, "only a test build trusts the fixture")
class UnpackedProgramTest(unittest.TestCase):
    def test_starts_on_the_hosted_page_and_its_login_item_names_it(self):
        program = ROOT / "usr/bin/kestrova"
        with Session(program, BUILD_DIR, port_socket=PORT_SOCKET) as s:
            wid = s.main_window(timeout=60)
            load = s.wait_records(lambda r: r, kind="load", timeout=60)[0]
            self.assertEqual(load["href"], HOME)
            s.clear_records()
            s.hook({"op": "eval", "window": "main", "script": record_script(
                "return {kind: 'set', value: await window.__KESTROVA__.invoke("
                "'set_autostart', {enabled: true})};")})
            self.assertTrue(s.wait_records(lambda r: r, kind="set")[0]["value"])

            entries = list((s.home / ".config" / "autostart").iterdir())
            # Named as the package names its desktop entry, starting the copy
            # that runs.
            self.assertEqual([e.name for e in entries], [IDENTIFIER])
            exec_lines = [line for line in entries[0].read_text().splitlines()
                          if line.startswith("Exec=")]
            self.assertEqual(exec_lines, [f'Exec="{program}"'])

            s.key(wid, "ctrl+q")
            self.assertEqual(s.wait_exit(30), 0, s.log_text("program"))


if __name__ == "__main__":
    unittest.main()
