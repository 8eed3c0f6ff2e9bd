"""The Windows build's tray icon under Wine, embedded in an X11 tray host
(trayer, at the screen's top right, clear of the window): its menu on a right
click, the window toggled by a double click only, and Quit from its menu."""

import time
import unittest

from common_win import WineTestCase
from wine_session import APART, wait_for


class TrayTest(WineTestCase):
    session_args = {"tray": True}

    def setUp(self):
        super().setUp()
        self.icon = self.s.tray_icon()
        self.last_click = 0.0

    def click(self, button=1, repeat=1):
        # Clicks closer together than the double-click time would join up.
        time.sleep(max(0.0, self.last_click + APART - time.monotonic()))
        x, y = self.icon
        args = ["xdotool", "mousemove", str(x), str(y), "click"]
        if repeat > 1:
            args += ["--repeat", str(repeat), "--delay", "80"]
        self.s._x(args + [str(button)])
        self.last_click = time.monotonic()

    def open_menu(self):
        before = set(self.s.popups())
        self.click(button=3)
        menu = wait_for(lambda: set(self.s.popups()) - before, 30, "the tray menu")
        return menu.pop()

    def test_double_click_toggles_the_window_and_a_single_click_does_nothing(self):
        self.assertTrue(self.shown())
        self.click()
        # A double click that came anyway would have hidden it by the time
        # the icon's next event, the menu, has come.
        menu = self.open_menu()
        self.s.key(menu, "Escape")
        self.assertTrue(self.shown())
        self.click(repeat=2)
        wait_for(lambda: not self.shown(), 30, "the window to hide")
        self.click(repeat=2)
        wait_for(self.shown, 30, "the window to show again")

    def test_right_click_shows_the_menu_whose_items_act(self):
        # "Show Kestrova", the first item, brings a hidden window back.
        self.click(repeat=2)
        wait_for(lambda: not self.shown(), 30, "the window to hide")
        menu = self.open_menu()
        self.s.key(menu, "Down", "Return")
        wait_for(self.shown, 30, "the window to show")
        self.wait_picks(["tray_show"])
        # Escape closes the menu without a pick.
        menu = self.open_menu()
        self.s.key(menu, "Escape")
        wait_for(lambda: menu not in self.s.popups(), 30, "the menu to close")
        # Quit, the last item, ends the program with 0.
        menu = self.open_menu()
        self.s.key(menu, "Up", "Return")
        self.assertEqual(self.s.wait_exit(60), 0)


if __name__ == "__main__":
    unittest.main()
