"""The Windows build's folder dialog under Wine, opened with Ctrl+O and answered
by typing: an existing folder is chosen, a missing one is not."""

import unittest

from common_win import WineTestCase
from wine_session import wait_for

# Spaces and a letter beyond ASCII, typed as a person would.
FOLDER = "kestrova e2e \u00fc"
MISSING = "C:\\no such folder here"


class FolderDialogTest(WineTestCase):
    def opened(self):
        return [m for m in self.page_messages() if m.get("type") == "kestrova:folder-opened"]

    def open_dialog(self):
        self.s.key(self.wid, "ctrl+o")
        return wait_for(lambda: self.s.find_windows("^Select Folder$"), 60, "the folder dialog")[0]

    def type_into(self, dialog, text):
        # The file name box has the focus when the dialog opens.
        self.s.focus(dialog)
        self.s.type_text(text)
        self.s._x(["xdotool", "key", "Return"])

    def test_a_typed_existing_folder_is_chosen_and_a_missing_one_is_not(self):
        (self.s.drive_c() / FOLDER).mkdir()
        chosen = "C:\\" + FOLDER

        # A path that does not exist: the dialog says so, and after OK it
        # closes without a choice.
        dialog = self.open_dialog()
        before = set(self.s.popups())
        self.type_into(dialog, MISSING)
        box = wait_for(lambda: set(self.s.popups()) - before, 30, "the dialog's message")
        self.s.key(box.pop(), "Return")
        wait_for(lambda: not self.s.find_windows("^Select Folder$"), 30, "the dialog to close")

        # Then the existing folder. Whatever the first dialog led to was
        # posted long before this one opened.
        dialog = self.open_dialog()
        self.type_into(dialog, chosen)
        wait_for(self.opened, 60, "the folder to be opened")
        self.assertEqual([m["path"] for m in self.opened()], [chosen])
        self.quit_with_ctrl_q()


if __name__ == "__main__":
    unittest.main()
