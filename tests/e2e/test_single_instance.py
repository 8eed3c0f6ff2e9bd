"""One instance per user session: a second launch of the program, in the same
session (the same private bus and display), brings the running one's main
window to the front and ends with code 0 without making anything of its own."""

import os
import time
import unittest

from common import PROGRAM, screenshot, session
from test_tray import send_wm_delete, wait_for

# Generous: a debug-ish build on a busy machine; the time is the benchmark's.
SECOND_EXIT = 60


def programs_running(s):
    """Process ids of the program started in session `s` (told from other
    runs' by the control socket it was given); its web and network processes
    are WebKit's own executables."""
    target = os.path.realpath(PROGRAM)
    mine = f"KESTROVA_TEST_HOOK={s.hook_path}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != target:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mine not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry))
        except OSError:
            continue
    return found


class WithoutABusTest(unittest.TestCase):
    def test_without_a_session_bus_the_program_starts_as_before(self):
        # No address and no bus in the runtime folder, or an address nobody
        # answers on: nothing to claim the instance with, nothing waited for.
        cases = [("no bus", {}), ("unreachable bus",
                                  {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"})]
        for name, env in cases:
            with self.subTest(name), session(dbus=False, env=env) as s:
                s.wait_records(lambda r: r, kind="load", timeout=30)
                self.assertTrue(s.is_viewable(s.main_window()))
                self.assertIsNone(s.program.poll())


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.s = session(tray=True)
        self.s.__enter__()
        self.addCleanup(self.s.close)
        self.s.wait_records(lambda r: r, kind="load", timeout=30)
        self.wid = self.s.main_window()
        wait_for(lambda: self.s.find_icon(), what="the icon embedded in the tray")

    def focused(self):
        out = self.s._x(["xdotool", "getwindowfocus"], check=False).stdout.split()
        return int(out[0]) if out else None

    def test_a_second_launch_shows_the_first_and_ends(self):
        cases = [
            ("hidden in the tray", lambda: send_wm_delete(self.s.display, self.wid)),
            ("minimised", lambda: self.s._x(["xdotool", "windowunmap", "--sync",
                                              str(self.wid)])),
        ]
        for number, (name, put_away) in enumerate(cases, 1):
            with self.subTest(name):
                loads = len(self.s.records(kind="load"))
                put_away()
                wait_for(lambda: not self.s.is_viewable(self.wid), what=f"the window {name}")
                self.assertNotEqual(self.focused(), self.wid)

                second = self.s.spawn([PROGRAM], name=f"second{number}")
                try:
                    code = second.wait(timeout=SECOND_EXIT)
                except Exception:
                    self.fail(f"the second launch still runs after {SECOND_EXIT} s:\n"
                              + self.s.log_text(f"second{number}"))
                self.assertEqual(code, 0, self.s.log_text(f"second{number}"))

                wait_for(lambda: self.s.is_viewable(self.wid), what="the window to be shown")
                wait_for(lambda: self.focused() == self.wid, what="the window to have the focus")
                screenshot(self.s, f"single-instance-{number}.png")
                # The first instance, with its one icon and the same document.
                self.assertIsNone(self.s.program.poll())
                self.assertEqual(programs_running(self.s), [self.s.program_pid])
                self.assertEqual(len(self.s.find_icon()), 1)
                self.assertEqual(len(self.s.records(kind="load")), loads)
                self.assertEqual(self.s.main_window(), self.wid)


if __name__ == "__main__":
    unittest.main()
