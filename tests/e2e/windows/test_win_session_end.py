"""The user logs off while the program runs: the system asks its window
whether the session may end (WM_QUERYENDSESSION), then says that it ends
(WM_ENDSESSION). The program says yes, finishes its run before the second
message returns, and ends with code 0."""

import unittest
from pathlib import Path

from common_win import BUILD_DIR, WineTestCase
from wine_session import wine_path

EXIT_WAIT = 120  # a debug build under Wine on a busy machine


class SessionEndTest(WineTestCase):
    def test_logging_off_ends_the_program_with_0(self):
        helper = Path(BUILD_DIR) / "tests" / "windows" / "end_session.exe"
        self.assertTrue(helper.exists(), helper)
        code = self.s.wine([wine_path(str(helper)), "KestrovaWindow", "Kestrova"],
                           timeout=EXIT_WAIT, name="end-session")
        self.assertEqual(code, 0, self.s.log_text("end-session"))
        self.assertIn("WM_QUERYENDSESSION answered 1", self.s.log_text("end-session"))
        self.assertEqual(self.s.wait_exit(EXIT_WAIT), 0, self.s.log_text("program"))


if __name__ == "__main__":
    unittest.main()
