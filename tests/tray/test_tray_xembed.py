"""The XEmbed backend under a real X11 tray host (trayer), clicked with xdotool."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

import traytest


def xdotool(display, *args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True, timeout=30, env={"DISPLAY": display}).stdout


def visible_windows(display, *query):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", *query], capture_output=True,
                            text=True, timeout=30, env={"DISPLAY": display})
    return result.stdout.split()


# What GTK marks its menu windows as; its tooltips are _NET_WM_WINDOW_TYPE_TOOLTIP.
MENU_TYPES = {"_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
              "_NET_WM_WINDOW_TYPE_MENU"}


def window_type(display, wid):
    out = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"], capture_output=True,
                         text=True, timeout=30, env={"DISPLAY": display}).stdout
    return out.split("=", 1)[1].strip() if "=" in out else ""


class XEmbedTest(unittest.TestCase):
    def setUp(self):
        traytest.require_probe()
        if not traytest.have("Xvfb", "trayer", "xdotool", "xprop", "import", "dbus-daemon"):
            self.skipTest("needs Xvfb, trayer, xdotool, xprop, ImageMagick and dbus-daemon")
        self.procs = traytest.Processes()
        self.addCleanup(self.procs.stop_all)
        self.display = traytest.start_xvfb(self.procs)
        # A bus with no status-notifier watcher on it, so the facility picks XEmbed.
        self.address = traytest.start_bus(self.procs)
        env = traytest.probe_env(self.display, self.address)
        self.procs.start(["trayer", "--edge", "top", "--align", "left", "--widthtype",
                          "request", "--height", "32", "--SetDockType", "false",
                          "--transparent", "false", "--tint", "0x303030"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        traytest.wait_until(lambda: visible_windows(self.display, "--class", "^trayer$"),
                            what="the tray host")

    def start(self, bus_address=None, **flags):
        env = traytest.probe_env(self.display, bus_address or self.address)
        self.probe = traytest.Probe(self.procs, env, **flags)
        ready = self.probe.wait_for(event="ready")
        self.double_click_s = ready["double_click_ms"] / 1000.0
        # The embedded icon window carries the icon's name as its class.
        icon = traytest.wait_until(
            lambda: visible_windows(self.display, "--classname", "^kestrova-tray$"),
            what="the icon embedded in the tray")[0]
        if bus_address is None:
            self.assertEqual(traytest.status_notifier_items(self.address), [],
                             "a status-notifier item came up beside the XEmbed icon")
        geometry = dict(line.split("=") for line in
                        xdotool(self.display, "getwindowgeometry", "--shell", icon).split())
        self.icon_x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
        self.icon_y = int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2
        self.last_click = 0.0
        # Once: --sync waits for a motion, and there is none when the pointer is there already.
        xdotool(self.display, "mousemove", "--sync", self.icon_x, self.icon_y)

    def click(self, button, repeat=1):
        # Far enough from the last click that the two never make a double click.
        traytest.wait_until(lambda: time.monotonic() > self.last_click + self.double_click_s
                            + 0.1, what="the double-click time")
        before = len(self.probe.snapshot())
        xdotool(self.display, "click", "--repeat", repeat, "--delay", 80, button)
        self.last_click = time.monotonic()
        return before

    def probe_windows(self):
        """The probe's mapped menu windows. Not its other windows: the pointer rests on the
        icon, whose tooltip comes and goes as GTK's timers say."""
        return len([w for w in visible_windows(self.display, "--classname", "^tray_probe$")
                    if window_type(self.display, w) in MENU_TYPES])

    def menu(self, *keys):
        """Opens the menu with the right button and types `keys` into it."""
        shown = self.probe_windows()
        before = self.click(3)
        self.probe.wait_for(event="icon", kind="click", button="right", after=before)
        # The menu grabs the keyboard once it is shown.
        traytest.wait_until(lambda: self.probe_windows() > shown, what="the menu window")
        for key in keys:
            xdotool(self.display, "key", key)
        return before

    def test_double_click_and_single_click(self):
        self.start()
        before = self.click(1, repeat=2)
        event = self.probe.wait_for(event="icon", kind="double_click", after=before)
        self.assertEqual(event["button"], "left")
        self.assertEqual(self.probe.find(event="icon", kind="double_click"), [event],
                         "one double-click, not one per press")
        self.probe.wait_for(event="icon", kind="click", down=False, after=before)

        # A single click: press and release, and no double-click once it is over.
        before = self.click(1)
        self.probe.wait_for(event="icon", kind="click", down=False, button="left",
                            after=before)
        events = self.probe.snapshot()[before:]
        self.assertEqual([(e["kind"], e["button"], e["down"]) for e in events],
                         [("click", "left", True), ("click", "left", False)])
        self.assertEqual(self.probe.find(event="select"), [], "a left click opens no menu")
        traytest.screenshot(self.display, "tray-xembed-icon.png")

    def test_right_button_opens_the_menu(self):
        self.start()
        before = self.menu()
        traytest.screenshot(self.display, "tray-xembed-menu.png")
        for key in ("Down", "Return"):
            xdotool(self.display, "key", key)
        event = self.probe.wait_for(event="select", after=before)
        self.assertEqual(event["id"], "tray_show")
        self.assertEqual(self.probe.find(event="icon", kind="double_click"), [])

        # Into the Settings submenu, pick the check item: its mark is already on when the
        # selection arrives.
        before = self.menu("Down", "Down", "Down", "Right", "Return")
        event = self.probe.wait_for(event="select", after=before)
        self.assertEqual((event["id"], event["checked"]), ("tray_autostart", True))

        shown = self.probe_windows()
        self.menu("Down", "Down", "Down", "Right")
        traytest.wait_until(lambda: self.probe_windows() > shown + 1, what="the submenu window")
        traytest.screenshot(self.display, "tray-xembed-submenu-checked.png")
        before = len(self.probe.snapshot())
        xdotool(self.display, "key", "Return")
        event = self.probe.wait_for(event="select", after=before)
        self.assertEqual((event["id"], event["checked"]), ("tray_autostart", False))

    def test_a_mark_the_program_sets_shows_and_reports_no_selection(self):
        self.start(**{"set-off": True})
        # Each pick flips the mark on, and the probe sets it off again at once. The second
        # pick flips it on again only if the menu really showed it off; a mark set without
        # the selection handler blocked would report a third selection.
        for _ in range(2):
            before = self.menu("Down", "Down", "Down", "Right", "Return")
            event = self.probe.wait_for(event="select", id="tray_autostart", after=before)
            self.assertEqual((event["checked"], event["set"], event["after"]), (True, True, False))
            traytest.wait_until(lambda: self.probe_windows() == 0, what="the menu to close")
        before = self.menu("Down", "Return")
        self.probe.wait_for(event="select", id="tray_show", after=before)
        self.assertEqual(len(self.probe.find(event="select", id="tray_autostart")), 2,
                         self.probe.snapshot())

    def test_a_silent_session_bus_holds_nothing_up(self):
        # A bus that takes the connection and never says a word: asking it whether a
        # status-notifier watcher is there must neither hold the main loop up nor keep the
        # icon away.
        folder = tempfile.mkdtemp(prefix="silent-bus-")
        self.addCleanup(lambda: os.rmdir(folder))
        path = os.path.join(folder, "bus")
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.bind(path)
        silent.listen(8)
        self.addCleanup(os.unlink, path)
        self.addCleanup(silent.close)
        self.start(bus_address="unix:path=" + path)
        # start() has seen the icon embedded.
        order = [e["event"] for e in self.probe.snapshot() if e["event"] in ("loop", "ready")]
        self.assertEqual(order, ["loop", "ready"], "the main loop waited for the bus")


if __name__ == "__main__":
    unittest.main()
