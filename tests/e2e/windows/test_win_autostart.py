"""Auto-start of the Windows build under Wine, from an install folder whose
path has spaces and letters beyond ASCII: the tray's "Auto-start on login"
writes and removes the program's value in the real HKCU Run key, and Wine's
after-login step (a plain `wineboot`) starts the program from it."""

import shutil
import unittest
from pathlib import Path

from common_win import PROGRAM, WineTestCase
from wine_session import wait_for

INSTALL = "Program Files\\Kestrova \u00c4pp \u65e5\u672c"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
# The test build's identifier (its host, localhost, reversed) names the value.
VALUE = "localhost.desktop"


class AutostartTest(WineTestCase):
    session_args = {"tray": True}

    def before_launch(self):
        # Wine runs once first, so that the run's prefix is there to install in.
        self.assertEqual(self.s.wine(["cmd", "/c", "exit"]), 0)
        folder = self.s.drive_c() / Path(*INSTALL.split("\\"))
        folder.mkdir(parents=True, exist_ok=True)
        built = Path(PROGRAM)
        for name in (built.name, "WebView2Loader.dll"):
            shutil.copy2(built.parent / name, folder / name)
        self.exe = "C:\\" + INSTALL + "\\" + built.name
        self.s.windows_path = self.exe

    def run_value(self):
        """The Run key's value for this program, exactly, or None."""
        out = self.s.tmp / "run.reg"
        out.unlink(missing_ok=True)
        self.assertEqual(self.s.wine(["reg", "export", RUN_KEY, str(out), "/y"], name="reg"), 0,
                         self.s.log_text("reg"))
        # UTF-16, one value a line: "name"="\"C:\\...\\kestrova.exe\""
        prefix = f'"{VALUE}"="'
        for line in out.read_bytes().decode("utf-16").splitlines():
            if line.startswith(prefix) and line.endswith('"'):
                return line[len(prefix):-1].replace('\\"', '"').replace("\\\\", "\\")
        return None

    def autostart_changes(self):
        return [m["enabled"] for m in self.page_messages()
                if m.get("type") == "kestrova:autostart-changed"]

    def toggle_autostart(self):
        """Picks "Auto-start on login" in the tray menu; returns the state the
        program then reports."""
        seen = len(self.autostart_changes())
        icon = self.s.tray_icon()
        before = set(self.s.popups())
        self.s._x(["xdotool", "mousemove", str(icon[0]), str(icon[1]), "click", "3"])
        menu = wait_for(lambda: set(self.s.popups()) - before, 30, "the tray menu").pop()
        # Show Kestrova, New Task, Settings; its submenu's first item.
        self.s.key(menu, "Down", "Down", "Down", "Right", "Return")
        return wait_for(lambda: self.autostart_changes()[seen:], 30, "the change")[0]

    def test_tray_item_round_trips_through_the_run_key_and_wineboot_starts_it(self):
        self.assertIsNone(self.run_value())
        self.assertTrue(self.toggle_autostart())
        self.assertEqual(self.run_value(), f'"{self.exe}"')
        self.quit_with_ctrl_q()

        # Wine's after-login step starts what the Run key names: the
        # installed copy, in this session's environment (display, port).
        self.s.program = None
        self.heard = []
        self.s.wine(["wineboot"], timeout=120, name="wineboot")
        self.wid = self.s.main_window(timeout=120)
        self.assertEqual(self.s.value({"op": "native_events"}), [])
        # Switched off there, the value is gone.
        self.assertFalse(self.toggle_autostart())
        self.assertIsNone(self.run_value())


if __name__ == "__main__":
    unittest.main()
