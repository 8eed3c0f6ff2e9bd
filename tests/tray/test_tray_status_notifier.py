"""The status-notifier backend against a watcher and host written here, on a private bus.

The host side reads the item and its menu the way panels do: item properties over
org.freedesktop.DBus.Properties, the menu over com.canonical.dbusmenu, clicks as dbusmenu
"clicked" events and primary clicks as Activate calls."""

import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import traytest  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def spin():
    GLib.MainContext.default().iteration(False) or time.sleep(0.01)


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


class Watcher:
    """A minimal watcher and host on its own connection: records registrations."""

    def __init__(self, address):
        self.conn = connect(address)
        self.registrations = []  # (sender, service)
        self.owned = False
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.object_id = self.conn.register_object(
            "/StatusNotifierWatcher", info, self._method, self._property, None)
        self.own_id = Gio.bus_own_name_on_connection(
            self.conn, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE, self._acquired, None)
        traytest.wait_until(lambda: self.owned, what="the watcher's name", step=spin)

    def _acquired(self, *_):
        self.owned = True

    def _method(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.registrations.append((sender, params.unpack()[0]))
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (params.unpack()[0],)))
        invocation.return_value(None)

    def _property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s for _, s in self.registrations])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def process_of(self, sender):
        reply = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                    GLib.Variant("(s)", (sender,)), GLib.VariantType("(u)"),
                                    Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def close(self):
        Gio.bus_unown_name(self.own_id)
        self.conn.unregister_object(self.object_id)
        self.conn.close_sync(None)


class Host:
    """Talks to the registered item as a panel does."""

    def __init__(self, address, service):
        self.conn = connect(address)
        self.service = service
        self.menu_path = None
        self.updates = []  # ItemsPropertiesUpdated bodies
        self.layout_updates = []
        self.conn.signal_subscribe(None, MENU, "ItemsPropertiesUpdated", None, None,
                                   Gio.DBusSignalFlags.NONE, self._updated)
        self.conn.signal_subscribe(None, MENU, "LayoutUpdated", None, None,
                                   Gio.DBusSignalFlags.NONE,
                                   lambda *a: self.layout_updates.append(a[5].unpack()))

    def _updated(self, conn, sender, path, iface, signal, params):
        self.updates.append(params.unpack())

    def call(self, path, iface, method, args=None, signature=None):
        reply = self.conn.call_sync(self.service, path, iface, method, args,
                                    GLib.VariantType(signature) if signature else None,
                                    Gio.DBusCallFlags.NONE, 5000, None)
        return reply

    def properties(self):
        reply = self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", (ITEM,)), "(a{sv})")
        variants = reply.get_child_value(0)
        props = {}
        for i in range(variants.n_children()):
            entry = variants.get_child_value(i)
            key = entry.get_child_value(0).get_string()
            props[key] = entry.get_child_value(1).get_variant()
        return props

    def layout(self):
        reply = self.call(self.menu_path, MENU, "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return reply.unpack()[1]

    def click(self, item_id, data):
        self.call(self.menu_path, MENU, "Event",
                  GLib.Variant("(isvu)", (item_id, "clicked", data, 0)), None)

    def activate(self, method="Activate", args=(10, 10), signature="(ii)"):
        self.call("/StatusNotifierItem", ITEM, method, GLib.Variant(signature, args), None)


def simplify(node):
    """(id, props, children) with the defaults of the protocol left implicit."""
    item_id, props, children = node
    return {"id": item_id, "props": props, "children": [simplify(c) for c in children]}


def find(node, label):
    if node["props"].get("label") == label:
        return node
    for child in node["children"]:
        hit = find(child, label)
        if hit:
            return hit
    return None


def expected_argb():
    # The probe's image in RGBA: R = x*8, G = y*8, B = 200, A = 255 - 2y.
    data = bytearray()
    for y in range(32):
        for x in range(32):
            data += bytes([255 - y * 2, x * 8, y * 8, 200])
    return bytes(data)


class StatusNotifierTest(unittest.TestCase):
    def setUp(self):
        traytest.require_probe()
        self.procs = traytest.Processes()
        self.addCleanup(self.procs.stop_all)
        self.display = traytest.start_xvfb(self.procs)
        self.address = traytest.start_bus(self.procs)
        self.watcher = Watcher(self.address)
        self.addCleanup(lambda: self.watcher.close())

    def start_probe(self, **kwargs):
        probe = traytest.Probe(self.procs, traytest.probe_env(self.display, self.address),
                               **kwargs)
        ready = probe.wait_for(event="ready", step=spin)
        traytest.wait_until(lambda: self.watcher.registrations, what="registration", step=spin)
        sender, service = self.watcher.registrations[0]
        self.assertEqual(self.watcher.process_of(sender), probe.process.pid,
                         "the status-notifier item is not the probe's")
        host = Host(self.address, service)
        host.menu_path = host.properties()["Menu"].get_string()
        return probe, host, ready

    def test_item_properties_and_menu_layout(self):
        probe, host, _ = self.start_probe()
        sender, service = self.watcher.registrations[0]
        self.assertTrue(service.startswith("org.kde.StatusNotifierItem-"), service)

        props = host.properties()
        self.assertEqual(props["Id"].get_string(), "kestrova-tray")
        self.assertEqual(props["Title"].get_string(), "Kestrova")
        self.assertEqual(props["Status"].get_string(), "Active")
        self.assertEqual(props["ItemIsMenu"].get_boolean(), False)
        self.assertEqual(props["Menu"].get_type_string(), "o")
        self.assertEqual(props["ToolTip"].get_type_string(), "(sa(iiay)ss)")
        self.assertEqual(props["ToolTip"].unpack()[2], "Kestrova")
        self.assertEqual(props["ToolTip"].unpack()[3], "")
        pixmap = props["IconPixmap"]
        self.assertEqual(pixmap.get_type_string(), "a(iiay)")
        self.assertEqual(pixmap.n_children(), 1)
        width, height, data = pixmap.get_child_value(0).unpack()
        self.assertEqual((width, height), (32, 32))
        self.assertEqual(bytes(data), expected_argb())

        root = simplify(host.layout())
        top = root["children"]
        self.assertEqual([c["props"].get("label") for c in top],
                         ["Show Kestrova", "New Task", None, "Settings", None, "Quit"])
        self.assertEqual([c["props"].get("type", "standard") for c in top],
                         ["standard", "standard", "separator", "standard", "separator",
                          "standard"])
        for item in top:
            self.assertTrue(item["props"].get("enabled", True))
            self.assertNotIn("toggle-type", item["props"])
        settings = top[3]
        self.assertEqual(settings["props"].get("children-display"), "submenu")
        sub = settings["children"]
        self.assertEqual([c["props"].get("label") for c in sub],
                         ["Auto-start on login", None, "Open Localhost:47513 settings",
                          "Not__available"])
        self.assertEqual(sub[1]["props"].get("type"), "separator")
        self.assertEqual(sub[0]["props"].get("toggle-type"), "checkmark")
        self.assertEqual(sub[0]["props"].get("toggle-state"), 0)
        self.assertFalse(sub[3]["props"].get("enabled", True))
        self.assertTrue(sub[2]["props"].get("enabled", True))

    def test_menu_clicks_reach_the_selection_and_flip_the_mark(self):
        probe, host, _ = self.start_probe()
        root = simplify(host.layout())
        show = find(root, "Show Kestrova")
        check = find(root, "Auto-start on login")

        host.click(show["id"], GLib.Variant("i", 0))
        event = probe.wait_for(event="select", id="tray_show", step=spin)
        self.assertFalse(event["checked"])

        # GTK-style hosts send int32 0 with "clicked", Qt-style hosts an empty string.
        for n, (data, state) in enumerate([(GLib.Variant("i", 0), 1),
                                           (GLib.Variant("s", ""), 0)]):
            before = len(probe.snapshot())
            host.updates.clear()
            host.click(check["id"], data)
            event = probe.wait_for(event="select", id="tray_autostart", after=before, step=spin)
            self.assertEqual(event["checked"], state == 1,
                             "the mark is flipped before the selection callback runs")
            updated = traytest.wait_until(
                lambda: [u for u in host.updates
                         for (item_id, props) in u[0]
                         if item_id == check["id"] and props.get("toggle-state") == state],
                what="ItemsPropertiesUpdated with the new toggle-state", step=spin)
            self.assertTrue(updated)
            self.assertEqual(find(simplify(host.layout()), "Auto-start on login")["props"]
                             .get("toggle-state"), state)

    def test_a_mark_the_program_sets_is_what_the_host_sees(self):
        probe, host, _ = self.start_probe(**{"set-off": True})
        check = find(simplify(host.layout()), "Auto-start on login")
        for data in (GLib.Variant("i", 0), GLib.Variant("s", "")):
            before = len(probe.snapshot())
            host.updates.clear()
            host.click(check["id"], data)
            event = probe.wait_for(event="select", id="tray_autostart", after=before, step=spin)
            self.assertEqual((event["checked"], event["set"], event["after"]), (True, True, False))
            # Hosts that cache the menu go by the updates: they are told "off" (the flip and
            # its correction may come as one update or as two).
            traytest.wait_until(
                lambda: 0 in [props.get("toggle-state") for u in host.updates
                              for (item_id, props) in u[0] if item_id == check["id"]],
                what="ItemsPropertiesUpdated with the mark off", step=spin)
            self.assertEqual(find(simplify(host.layout()), "Auto-start on login")["props"]
                             .get("toggle-state"), 0)
        self.barrier(probe, host)
        self.assertEqual(len(probe.find(event="select", id="tray_autostart")), 2,
                         "setting the mark reported a selection")

    def test_initial_mark_is_exported(self):
        probe, host, _ = self.start_probe(checked=True)
        check = find(simplify(host.layout()), "Auto-start on login")
        self.assertEqual(check["props"].get("toggle-state"), 1)

    def barrier(self, probe, host):
        """Everything the host sent before has been handled once this returns: the probe
        handles bus messages in order, and a menu click answers with a line."""
        before = len(probe.snapshot())
        host.click(simplify(host.layout())["children"][0]["id"], GLib.Variant("i", 0))
        probe.wait_for(event="select", id="tray_show", after=before, step=spin)
        return probe.snapshot()[before:]

    def test_activations(self):
        probe, host, ready = self.start_probe()
        window = ready["double_click_ms"] / 1000.0

        def icon_events():
            return probe.find(event="icon")

        # One activation, then the double-click time passes: nothing.
        start = time.monotonic()
        host.activate()
        traytest.wait_until(lambda: time.monotonic() > start + window + 0.1,
                            what="the double-click time", step=spin)
        self.barrier(probe, host)
        self.assertEqual(icon_events(), [])

        # A second one after that time is the first of a new pair, not a double-click.
        start = time.monotonic()
        host.activate()
        self.barrier(probe, host)
        self.assertEqual(icon_events(), [])
        traytest.wait_until(lambda: time.monotonic() > start + window + 0.1,
                            what="the double-click time", step=spin)

        # Two quick activations: one left double-click, where the host said.
        host.activate()
        host.activate(args=(12, 34))
        event = probe.wait_for(event="icon", step=spin)
        self.assertEqual((event["kind"], event["button"]), ("double_click", "left"))
        self.assertEqual((event["x"], event["y"]), (12, 34))

        # Secondary activation and scrolling are ignored.
        host.activate("SecondaryActivate")
        host.activate("SecondaryActivate")
        host.activate("Scroll", (120, "vertical"), "(is)")
        host.activate("ContextMenu")
        self.barrier(probe, host)
        self.assertEqual(len(icon_events()), 1)

    def test_registers_again_when_the_watcher_restarts(self):
        probe, host, _ = self.start_probe()
        service = self.watcher.registrations[0][1]
        self.watcher.close()
        self.watcher = Watcher(self.address)
        registered = traytest.wait_until(lambda: self.watcher.registrations,
                                         what="registration with the new watcher", step=spin)
        self.assertEqual(registered[0][1], service)
        # The item is still served under the registered name.
        self.assertEqual(host.properties()["Id"].get_string(), "kestrova-tray")


if __name__ == "__main__":
    unittest.main()
