"""One instance per session under Wine: a second launch of the program in the
same session (the same run's port, so the same instance) ends with code 0,
and the first one's main window, hidden behind its close button before, is
shown again with the focus."""

import unittest

from common_win import WineTestCase
from wine_session import wait_for

SECOND_EXIT = 120  # a debug build under Wine on a busy machine


class SingleInstanceTest(WineTestCase):
    def state(self):
        """The main window as the window system sees it, from inside Wine."""
        return self.s.value({"op": "window_state"})

    def test_a_second_launch_shows_the_first_and_ends_with_0(self):
        x, y, w, h = self.s.window_geometry(self.wid)
        # The close button is the last one at the caption's right end.
        self.s._x(["xdotool", "mousemove", str(x + w - 11), str(y + 13), "click", "1"])
        wait_for(lambda: not self.shown(), 30, "the window to hide")
        self.assertEqual(self.state(), {"visible": False, "focused": False, "minimized": False})

        second = self.s.start_wine([self.s.program_path], name="second")
        try:
            code = second.wait(timeout=SECOND_EXIT)
        except Exception:
            self.fail(f"the second launch still runs after {SECOND_EXIT} s:\n"
                      + self.s.log_text("second"))
        self.assertEqual(code, 0, self.s.log_text("second"))

        wait_for(self.shown, 30, "the window to be shown")
        # Shown, restored and the foreground window (GetForegroundWindow).
        wait_for(lambda: self.state() == {"visible": True, "focused": True, "minimized": False},
                 30, f"the window to be the foreground window (now {self.state()})")
        self.assertIsNone(self.s.program.poll())
        # Still one program, the first: its control port answers, and only one
        # main window exists.
        self.assertEqual(self.s.value({"op": "native_events"}), [])
        self.assertEqual(self.s.find_windows("^Kestrova$", visible_only=False), [self.wid])


if __name__ == "__main__":
    unittest.main()
