"""What the Windows end-to-end tests share: the program, its session, and small
probes of what the program did."""

import os
import unittest

from wine_session import WineSession, wait_for
from harness import reserve_port

PROGRAM = os.environ.get("KESTROVA_PROGRAM", "")
BUILD_DIR = os.environ.get("KESTROVA_BUILD_DIR", "")
# The fixture's port, held for the whole run (see ../common.py).
PORT_SOCKET = reserve_port()
MENU_WAIT = 30  # a debug build under Wine on a busy machine is slow to start


def session(**kwargs):
    if not PROGRAM or not BUILD_DIR:
        raise unittest.SkipTest("KESTROVA_PROGRAM and KESTROVA_BUILD_DIR are set by ctest")
    return WineSession(PROGRAM, BUILD_DIR, port_socket=PORT_SOCKET, **kwargs)


class WineTestCase(unittest.TestCase):
    """A test with a running program: its session, its main window's X id, and
    the program listening for its own page messages."""

    session_args = {}

    def setUp(self):
        self.s = session(start_program=False, **self.session_args)
        self.s.__enter__()
        self.addCleanup(self.s.close)
        self.before_launch()
        self.s.launch()
        self.wid = self.s.main_window(timeout=120)
        # The control port answers once the setup step has run: menus, tray
        # and close handler are in place.
        self.assertEqual(self.s.value({"op": "native_events"}), [])
        self.picks = []

    def before_launch(self):
        pass

    def menu_picks(self):
        """Every menu item picked so far, in order."""
        self.picks += self.s.value({"op": "menu_picks"})
        return self.picks

    def wait_picks(self, expected, timeout=MENU_WAIT):
        wait_for(lambda: self.menu_picks() == expected, timeout,
                 f"menu picks {expected} (so far {self.picks})")

    def page_messages(self):
        """Every page message the program posted so far (heard as its own
        events), in order."""
        self.heard = getattr(self, "heard", []) + self.s.value({"op": "native_events"})
        return self.heard

    def shown(self):
        return self.s.is_viewable(self.wid)

    def click_window(self):
        """A click in the window's client area, as a person makes before typing
        into a window that lost the keyboard (to the tray's menu, say)."""
        x, y, w, h = self.s.window_geometry(self.wid)
        self.s._x(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"])

    def quit_with_ctrl_q(self):
        self.click_window()
        self.s.key(self.wid, "ctrl+q")
        self.assertEqual(self.s.wait_exit(60), 0)
