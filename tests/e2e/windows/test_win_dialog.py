"""The Windows build's folder dialog under Wine, opened with Ctrl+O and answered
by typing: an existing folder is chosen, a missing one is not; the chosen
folder is then watched, and a file made in it is reported with its Windows
path."""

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

        # The program watches it: a file made there (by a Linux process, as
        # Wine maps C: to the prefix's drive_c) comes back as a change.
        wait_for(lambda: self.of_type("kestrova:watcher-started"), 60, "the watch")
        (self.s.drive_c() / FOLDER / "new \u00e9.txt").write_text("x")
        created = ["C:\\" + FOLDER + "\\new \u00e9.txt"]
        wait_for(lambda: any(m["kind"] == "Create(Any)" and m["paths"] == created
                             for m in self.of_type("kestrova:file-changed")),
                 60, f"a Create for {created}")
        self.quit_with_ctrl_q()

    def of_type(self, kind):
        return [m for m in self.page_messages() if m.get("type") == kind]


if __name__ == "__main__":
    unittest.main()
