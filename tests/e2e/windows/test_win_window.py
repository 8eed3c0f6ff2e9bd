"""The Windows build's main window under Wine, driven with the keyboard and the
mouse: its size and minimum size, its menu shortcuts, its close button, Quit."""

import unittest

from common_win import WineTestCase
from wine_session import wait_for

# The configured client size (menu bar included) and minimum size, at 96 dpi.
SIZE = (1280, 840)
MIN_SIZE = (900, 600)
# The client area's colour in the dark theme.
DARK = bytes((0x20, 0x20, 0x20))


class WindowTest(WineTestCase):
    def client_size(self):
        """(width, height) of the client area with its menu bar, as painted:
        the dark client area, and the menu bar's rows just above it."""
        width, height, rows = self.s.pixels(self.wid)
        column = width // 2
        dark_rows = [r for r in range(height) if rows[r][column * 3:column * 3 + 3] == DARK]
        if not dark_rows:
            return None
        top, bottom = dark_rows[0], dark_rows[-1]
        if len(dark_rows) != bottom - top + 1:
            return None
        middle = rows[(top + bottom) // 2]
        dark_columns = [c for c in range(width) if middle[c * 3:c * 3 + 3] == DARK]
        # The menu bar is one colour from the client area up to the caption,
        # away from the menus' names at the left.
        bar = rows[top - 1][column * 3:column * 3 + 3]
        menu = 0
        while top - 1 - menu >= 0 and rows[top - 1 - menu][column * 3:column * 3 + 3] == bar:
            menu += 1
        return len(dark_columns), bottom - top + 1 + menu

    def test_window_has_its_size_and_keeps_its_minimum_size(self):
        wait_for(lambda: self.client_size() == SIZE, 30,
                 f"a {SIZE} client area (have {self.client_size()})")
        # Dragged by its bottom right corner towards the top left, as far as
        # the user likes: it stops at its minimum size.
        x, y, w, h = self.s.window_geometry(self.wid)
        self.s._x(["xdotool", "mousemove", str(x + w - 2), str(y + h - 2),
                   "mousedown", "1", "sleep", "0.2",
                   "mousemove", str(x + w - 200), str(y + h - 200), "sleep", "0.2",
                   "mousemove", str(x + 100), str(y + 100), "sleep", "0.2",
                   "mouseup", "1"])
        wait_for(lambda: self.client_size() == MIN_SIZE, 30,
                 f"a {MIN_SIZE} client area (have {self.client_size()})")
        self.quit_with_ctrl_q()

    def test_shortcuts_reach_the_menu_handler_and_ctrl_q_quits_with_0(self):
        self.s.key(self.wid, "ctrl+r", "ctrl+Home", "F12")
        self.wait_picks(["reload", "home", "devtools"])
        # The open-folder item opens the folder dialog; Escape closes it.
        self.s.key(self.wid, "ctrl+o")
        self.wait_picks(["reload", "home", "devtools", "open_folder"])
        dialog = wait_for(lambda: self.s.find_windows("^Select Folder$"), 60, "the folder dialog")
        self.s.key(dialog[0], "Escape")
        wait_for(lambda: not self.s.find_windows("^Select Folder$"), 30, "the dialog to close")
        self.quit_with_ctrl_q()

    def test_close_button_hides_the_window_and_the_program_keeps_running(self):
        self.assertTrue(self.shown())
        x, y, w, h = self.s.window_geometry(self.wid)
        # The close button is the last one at the caption's right end.
        self.s._x(["xdotool", "mousemove", str(x + w - 11), str(y + 13),
                   "click", "1"])
        wait_for(lambda: not self.shown(), 30, "the window to hide")
        # Still running, with its window hidden rather than gone.
        self.assertEqual(self.s.value({"op": "native_events"}), [])
        self.assertIsNone(self.s.program.poll())
        self.assertIn(self.wid, self.s.find_windows("^Kestrova$", visible_only=False))


if __name__ == "__main__":
    unittest.main()
