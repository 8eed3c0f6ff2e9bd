"""The tray icon of the real program under a real X11 tray host (trayer), and
the main window's close button: the program lives on in the tray."""

import ctypes
import ctypes.util
import json
import os
import subprocess
import time
import unittest

from common import HOME, HOSTED_ORIGIN, OTHER_ORIGIN, SERVICE_HOST, record_script, screenshot, session

# GTK's default double-click time is 400 ms; clicks further apart are single.
APART = 0.7
# What GTK marks its menu windows as; its tooltips are _NET_WM_WINDOW_TYPE_TOOLTIP.
MENU_TYPES = {"_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
              "_NET_WM_WINDOW_TYPE_MENU"}


def wait_for(condition, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def send_wm_delete(display, wid):
    """What a window manager sends when the user clicks the close button."""
    lib = ctypes.CDLL(ctypes.util.find_library("X11"))
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = lib.XOpenDisplay(display.encode())
    assert dpy, "cannot open the display"
    try:
        event = _ClientMessage()
        event.type = 33  # ClientMessage
        event.window = wid
        event.message_type = lib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = lib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        assert lib.XSendEvent(dpy, wid, 0, 0, ctypes.byref(event))
        lib.XFlush(dpy)
    finally:
        lib.XCloseDisplay(dpy)


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.s = session(tray=True)
        self.s.__enter__()
        self.addCleanup(self.s.close)
        self.s.wait_records(lambda r: r, kind="load", timeout=30)
        self.wid = self.s.main_window()
        icons = wait_for(lambda: self.s.find_icon(), what="the icon embedded in the tray")
        x, y, w, h = self.s.window_geometry(icons[0])
        self.icon = (x + w // 2, y + h // 2)
        self.last_click = 0.0
        self.s._x(["xdotool", "mousemove", "--sync", *map(str, self.icon)])

    def shown(self):
        return self.s.is_viewable(self.wid)

    def click(self, button, repeat=1):
        wait_for(lambda: time.monotonic() > self.last_click + APART, what="the pause")
        self.s._x(["xdotool", "click", "--repeat", str(repeat), "--delay", "80", str(button)])
        self.last_click = time.monotonic()

    def window_type(self, wid):
        out = self.s._x(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"], check=False).stdout
        return out.split("=", 1)[1].strip() if "=" in out else ""

    def windows_of_type(self, *types):
        """The program's visible windows, other than the main one, of the given types."""
        out = self.s._x(["xdotool", "search", "--onlyvisible", "--classname", "^kestrova$"],
                        check=False).stdout.split()
        return [w for w in map(int, out) if w != self.wid and self.window_type(w) in types]

    def menus(self):
        """The program's visible menu windows. The pointer rests on the icon, so its tooltip
        comes and goes as GTK's timers say; it is a window of the program too, and not a
        menu."""
        return self.windows_of_type(*MENU_TYPES)

    def pick(self, *keys):
        """Opens the tray menu with the right button and types `keys`."""
        before = set(self.menus())
        for attempt in range(3):
            self.click(3)
            try:
                wait_for(lambda: set(self.menus()) - before, timeout=3, what="the tray menu")
                break
            except AssertionError:
                # GTK refuses a popup while another grab is still being released.
                if attempt == 2:
                    screenshot(self.s, "tray-menu-missing.png")
                    raise
        for key in keys:
            self.s._x(["xdotool", "key", key])

    def open_settings(self):
        """Opens the Settings submenu, the keyboard on its check item, and returns what the
        open menus show once they have settled."""
        before = set(self.menus())
        self.pick("Down", "Down", "Down", "Right")
        opened = wait_for(lambda: len(set(self.menus()) - before) >= 2
                          and sorted(set(self.menus()) - before), what="the Settings submenu")

        def look():
            return [(self.s.window_geometry(w),
                     subprocess.run(["import", "-window", str(w), "rgb:-"], check=True,
                                    capture_output=True, timeout=30,
                                    env=self.s._base_env()).stdout) for w in opened]
        last = look()
        for _ in range(50):
            now = look()
            if now == last:
                return now
            last = now
        raise AssertionError("the menus never settled")

    def loads(self):
        return [r["href"] for r in self.s.records(kind="load")]

    def test_double_click_toggles_and_single_click_does_nothing(self):
        self.assertTrue(self.shown())
        self.click(1)
        time.sleep(APART)  # a change would have happened by now
        self.assertTrue(self.shown(), "a single left click changed the window")
        self.assertEqual(self.menus(), [], "a single left click opened a menu")
        # Whether the icon's tooltip is up by now depends on how the click and GTK's hover
        # timer fell out. Bring it up for sure (the pointer stirring on the icon): it is a
        # window of the program, and still no menu.
        self.s._x(["xdotool", "mousemove_relative", "--sync", "1", "0"])
        wait_for(lambda: self.windows_of_type("_NET_WM_WINDOW_TYPE_TOOLTIP"),
                 what="the icon's tooltip")
        self.assertEqual(self.menus(), [], "the tooltip was taken for a menu")
        screenshot(self.s, "tray-icon.png")
        self.click(1, repeat=2)
        wait_for(lambda: not self.shown(), what="the window to hide")
        self.click(1)
        time.sleep(APART)
        self.assertFalse(self.shown(), "a single left click showed the window")
        self.click(1, repeat=2)
        wait_for(self.shown, what="the window to show again")
        # Minimised (unmapped from outside, so GTK marks it iconified): it still
        # counts as visible, so the double-click hides it, and the next one
        # brings it back.
        self.s._x(["xdotool", "windowunmap", "--sync", str(self.wid)])
        self.click(1, repeat=2)
        time.sleep(APART)
        self.assertFalse(self.shown(), "a double-click showed the minimised window")
        self.click(1, repeat=2)
        wait_for(self.shown, what="the window to show after the minimised one was hidden")
        # A middle double-click is ignored too.
        self.click(2, repeat=2)
        time.sleep(APART)
        self.assertTrue(self.shown())
        self.assertIsNone(self.s.program.poll())

    def test_close_button_hides_the_window_and_the_tray_stays(self):
        send_wm_delete(self.s.display, self.wid)
        wait_for(lambda: not self.shown(), what="the window to hide")
        time.sleep(0.5)
        self.assertIsNone(self.s.program.poll(), "closing the window ended the program")
        self.assertTrue(self.s.find_icon(), "the tray icon went away")
        # Back from the tray, with the same document (nothing reloaded).
        loads = len(self.loads())
        self.pick("Down", "Return")  # Show Kestrova
        wait_for(self.shown, what="Show Kestrova")
        self.assertEqual(len(self.loads()), loads)
        self.pick("Down", "Down", "Down", "Down", "Return")  # Quit
        self.assertEqual(self.s.wait_exit(10), 0)

    def test_menu_items(self):
        self.pick()
        screenshot(self.s, "tray-menu.png")
        self.s._x(["xdotool", "key", "Escape"])
        wait_for(lambda: not self.menus(), what="the menu to close")

        # New Task on the hosted page: the message, no new document.
        self.s.clear_records()
        send_wm_delete(self.s.display, self.wid)
        wait_for(lambda: not self.shown(), what="the window to hide")
        self.pick("Down", "Down", "Return")
        msg = self.s.wait_records(lambda r: r, kind="message")[0]
        self.assertEqual(msg["data"], {"type": "kestrova:new-task"})
        self.assertTrue(self.shown())
        time.sleep(0.5)
        self.assertEqual(self.loads(), [])

        # Auto-start: the entry appears, the mark flips, the page is told.
        entry = self.s.home / ".config" / "autostart"
        self.assertFalse(entry.exists() and any(entry.iterdir()))
        self.s.clear_records()
        unchecked = self.open_settings()
        screenshot(self.s, "tray-submenu-unchecked.png")
        self.s._x(["xdotool", "key", "Return"])
        msg = self.s.wait_records(lambda r: r, kind="message")[0]
        self.assertEqual(msg["data"], {"enabled": True, "type": "kestrova:autostart-changed"})
        self.assertEqual(msg["origin"], HOSTED_ORIGIN)
        files = list(entry.iterdir())
        self.assertEqual(len(files), 1)
        text = files[0].read_text()
        exec_line = [line for line in text.splitlines() if line.startswith("Exec=")]
        self.assertEqual(exec_line, ['Exec="' + os.path.realpath(self.s.program_path) + '"'])
        wait_for(lambda: not self.menus(), what="the menu to close")
        self.assertTrue(self.open_settings() != unchecked, "the mark did not go on")
        screenshot(self.s, "tray-submenu-checked.png")
        self.s.clear_records()
        self.s._x(["xdotool", "key", "Return"])
        msg = self.s.wait_records(lambda r: r, kind="message")[0]
        self.assertEqual(msg["data"], {"enabled": False, "type": "kestrova:autostart-changed"})
        self.assertEqual(list(entry.iterdir()), [])

        # The settings item navigates, even on the hosted page.
        self.s.clear_records()
        self.pick("Down", "Down", "Down", "Right", "Down", "Return")
        load = self.s.wait_records(lambda r: r, kind="load", timeout=30)[0]
        self.assertEqual(load["href"], HOME + "?view=settings")

        # New Task on another host: the message there, then home with ?new=1.
        self.s.clear_records()
        self.s.hook({"op": "navigate", "window": "main", "url": OTHER_ORIGIN + "/app"})
        wait_for(lambda: [h for h in self.loads() if h.startswith(OTHER_ORIGIN)],
                 timeout=30, what="the other host's page")
        # The page's own record queue dies with the navigation; a beacon does not.
        self.s.hook({"op": "eval", "window": "main", "script":
                     "window.addEventListener('message', e => { if (e.data && e.data.type ==="
                     " 'kestrova:new-task') navigator.sendBeacon('/record', JSON.stringify("
                     "{kind: 'other-new-task', origin: e.origin, href: location.href})); });"
                     "fetch('/record', {method: 'POST', body: JSON.stringify({kind: 'armed'})});"})
        self.s.wait_records(lambda r: r, kind="armed")
        self.s.clear_records()
        self.pick("Down", "Down", "Return")
        load = self.s.wait_records(lambda r: r, kind="load", timeout=30)[0]
        self.assertEqual(load["href"], HOME + "?new=1")
        got = self.s.wait_records(lambda r: r, kind="other-new-task")[0]
        self.assertEqual(got["href"], OTHER_ORIGIN + "/app")

        self.pick("Down", "Down", "Down", "Down", "Return")  # Quit
        self.assertEqual(self.s.wait_exit(10), 0)

    def test_a_failed_switch_leaves_the_mark_off(self):
        # The autostart folder is a plain file: registering fails and the state cannot be
        # read, so auto-start stays off, and so must the mark.
        (self.s.home / ".config").mkdir(parents=True, exist_ok=True)
        (self.s.home / ".config" / "autostart").write_text("not a folder\n")
        unchecked = self.open_settings()
        for _ in range(2):
            self.s.clear_records()
            self.s._x(["xdotool", "key", "Return"])
            msg = self.s.wait_records(lambda r: r, kind="message")[0]
            self.assertEqual(msg["data"], {"enabled": False, "type": "kestrova:autostart-changed"})
            wait_for(lambda: not self.menus(), what="the menu to close")
            shown = self.open_settings()
            if shown != unchecked:
                screenshot(self.s, "tray-submenu-after-failed-switch.png")
            self.assertTrue(shown == unchecked, "the mark is on although auto-start is off")
        self.assertTrue((self.s.home / ".config" / "autostart").is_file())
        self.assertIn("Not a directory", self.s.log_text("program"))

    def test_page_commands_leave_the_tray_alone(self):
        call = ("const k = window.__KESTROVA__; const out = [];"
                "for (const [c, a] of [['get_autostart', {}], ['set_autostart', {enabled: true}],"
                " ['get_autostart', {}], ['set_autostart', {}], ['set_autostart', {enabled: 'yes'}],"
                " ['toggle_devtools', {}], ['set_autostart', {enabled: false}], ['nope', {}]]) {"
                "  try { out.push({ok: await k.invoke(c, a)}); }"
                "  catch (e) { out.push({err: String(e && e.message || e)}); } }"
                "return {kind: 'calls', results: out};")
        self.s.clear_records()
        self.s.hook({"op": "eval", "window": "main", "script": record_script(call)})
        got = self.s.wait_records(lambda r: r, kind="calls")[0]["results"]
        self.assertEqual(got[0], {"ok": False})
        self.assertEqual(got[1], {"ok": True})
        self.assertEqual(got[2], {"ok": True})
        self.assertIn("set_autostart", got[3]["err"])
        self.assertIn("enabled", got[3]["err"])
        self.assertIn("enabled", got[4]["err"])
        self.assertEqual(got[5], {"ok": None})
        self.assertEqual(got[6], {"ok": False})
        self.assertIn("err", got[7])
        time.sleep(0.5)
        self.assertEqual(self.s.records(kind="message"), [], "set_autostart told the page")
        # The tray's mark was not touched: picking it now registers (mark on).
        before_sub = set(self.menus())
        self.pick("Down", "Down", "Down", "Right")
        wait_for(lambda: len(set(self.menus()) - before_sub) >= 2, what="the Settings submenu")
        screenshot(self.s, "tray-submenu-after-page.png")
        self.s._x(["xdotool", "key", "Return"])
        msg = self.s.wait_records(lambda r: r, kind="message")[0]
        self.assertEqual(msg["data"], {"enabled": True, "type": "kestrova:autostart-changed"})


if __name__ == "__main__":
    unittest.main()
