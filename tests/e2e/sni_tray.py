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
        self.assertEqual(props["Title"].get_string(), "Kestrova")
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


class AutoStartMarkTest(unittest.TestCase):
    def test_a_failed_switch_leaves_the_mark_off(self):
        with session(start_program=False) as s:
            # The autostart folder is a plain file: registering fails and the state cannot be
            # read, so auto-start stays off.
            (s.home / ".config").mkdir(parents=True, exist_ok=True)
            (s.home / ".config" / "autostart").write_text("not a folder\n")
            watcher = Watcher(s._dbus_address)
            try:
                s.launch()
                s.wait_records(lambda r: r, kind="load", timeout=30)
                traytest.wait_until(lambda: watcher.registrations, what="registration",
                                    step=spin)
                host = Host(s._dbus_address, watcher.registrations[0][1])
                host.menu_path = host.properties()["Menu"].get_string()
                check = find(simplify(host.layout()), "Auto-start on login")
                self.assertEqual(check["props"].get("toggle-state"), 0)
                for _ in range(2):
                    s.clear_records()
                    host.updates.clear()
                    host.click(check["id"], traytest_data())
                    msg = s.wait_records(lambda r: r, kind="message")[0]
                    self.assertEqual(msg["data"], {"enabled": False,
                                                   "type": "kestrova:autostart-changed"})
                    # What a host reads, and what one that caches the menu is told.
                    self.assertEqual(find(simplify(host.layout()), "Auto-start on login")
                                     ["props"].get("toggle-state"), 0)
                    traytest.wait_until(
                        lambda: 0 in [props.get("toggle-state") for u in host.updates
                                      for (item_id, props) in u[0] if item_id == check["id"]],
                        what="ItemsPropertiesUpdated with the mark off", step=spin)
                self.assertTrue((s.home / ".config" / "autostart").is_file())
                self.assertIn("Not a directory", s.log_text("program"))
            finally:
                watcher.close()


class BusGoneTest(unittest.TestCase):
    def test_without_the_bus_the_icon_goes_to_the_tray_host(self):
        with session(start_program=False, tray=True) as s:
            watcher = Watcher(s._dbus_address)
            try:
                s.launch()
                s.wait_records(lambda r: r, kind="load", timeout=30)
                traytest.wait_until(lambda: watcher.registrations, what="registration",
                                    step=spin)
                self.assertEqual(s.find_icon(), [])
                s._dbus.kill()
                s._dbus.wait()
                traytest.wait_until(lambda: len(s.find_icon()) == 1,
                                    what="the icon embedded in the tray", step=spin)
                self.assertIsNone(s.program.poll())
            finally:
                try:
                    watcher.close()
                except Exception:  # the bus, and the watcher's connection, are gone
                    pass


def traytest_data():
    from gi.repository import GLib
    return GLib.Variant("i", 0)


if __name__ == "__main__":
    unittest.main()
