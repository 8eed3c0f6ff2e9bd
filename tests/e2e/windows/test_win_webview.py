"""The Windows build without a web-view runtime, as on every machine here:
the real loader next to the program finds none, and the user gets one message
box saying what is missing and where to get it; the program then ends with a
failure code, as a failed start does on Linux."""

import unittest

from common_win import session
from wine_session import wait_for

RUNTIME_PAGE = "https://developer.microsoft.com/microsoft-edge/webview2/"


class MissingRuntimeTest(unittest.TestCase):
    def test_one_message_box_then_a_failure_code(self):
        s = session(start_program=False)
        s.__enter__()
        self.addCleanup(s.close)
        s.launch(env={"KESTROVA_TEST_WEBVIEW2_LOADER": ""})
        box = wait_for(lambda: s.find_windows("^Kestrova$"), 120, "the message box")
        # The program stops before its windows: this is the box.
        self.assertEqual(len(box), 1)
        self.assertIsNone(s.program.poll(), "the program ended before the user saw why")
        s.key(box[0], "Return")
        code = s.wait_exit(60)
        self.assertEqual(code, 1)
        err = s.log_text("program")
        self.assertIn("the WebView2 Runtime is not installed", err)
        self.assertIn(RUNTIME_PAGE, err)
        # Ended as it should: nothing for the session to call a crash.
        s.program = None


if __name__ == "__main__":
    unittest.main()
