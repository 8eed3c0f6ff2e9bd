"""The real program's status-notifier item, against the test watcher and host
of tests/tray on the program's private bus. Runs under Debian's python3 (GObject
bindings), so it is not picked up as a test_*.py file by the default runner."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tray"))

from common import HOME, session  # noqa: E402
from test_tray_status_notifier import Host, Watcher, find, simplify, spin  # noqa: E402
import traytest  # noqa: E402


class StatusNotifierProgramTest(unittest.TestCase):
    def test_item_menu_and_activations(self):
        with session(start_program=False) as s:
            watcher = Watcher(s._dbus_address)
            try:
                self.check(s, watcher)
            finally:
                watcher.close()

    def check(self, s, watcher):
        s.launch()
        s.wait_records(lambda r: r, kind="load", timeout=30)
        wid = s.main_window()
        traytest.wait_until(lambda: watcher.registrations, what="registration", step=spin)
        host = Host(s._dbus_address, watcher.registrations[0][1])
        props = host.properties()
        host.menu_path = props["Menu"].get_string()
        self.assertEqual(props["Id"].get_string(), "kestrova-tray")
        self.assertFalse(props["ItemIsMenu"].get_boolean())
        self.assertEqual(props["ToolTip"].unpack()[2], "Kestrova")
        self.assertEqual(props.get("Title").get_string() if "Title" in props else "", "")
        pixmaps = props["IconPixmap"].unpack()
        self.assertTrue(pixmaps and pixmaps[0][0] > 0)

        layout = simplify(host.layout())
        labels = [c["props"].get("label", "---") for c in layout["children"]]
        self.assertEqual(labels, ["Show Kestrova", "New Task", "---", "Settings", "---",
                                  "Quit"])
        check = find(layout, "Auto-start on login")
        self.assertEqual(check["props"].get("toggle-state"), 0)
        settings = find(layout, "Settings")
        self.assertEqual(settings["children"][2]["props"]["label"].split(" ")[0], "Open")

        # One activation does nothing; two quick ones hide, two more show.
        host.activate()
        time.sleep(0.8)
        self.assertTrue(s.is_viewable(wid))
        host.activate()
        host.activate()
        traytest.wait_until(lambda: not s.is_viewable(wid), what="hide", step=spin)
        time.sleep(0.8)
        host.activate()
        host.activate()
        traytest.wait_until(lambda: s.is_viewable(wid), what="show", step=spin)

        # A dbusmenu click acts: the settings item navigates.
        s.clear_records()
        host.click(settings["children"][2]["id"], traytest_data())
        load = s.wait_records(lambda r: r, kind="load", timeout=30)[0]
        self.assertEqual(load["href"], HOME + "?view=settings")
        host.click(find(simplify(host.layout()), "Quit")["id"], traytest_data())
        self.assertEqual(s.wait_exit(10), 0)


def traytest_data():
    from gi.repository import GLib
    return GLib.Variant("i", 0)


if __name__ == "__main__":
    unittest.main()
