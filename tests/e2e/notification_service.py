"""A desktop notification service of the test's own: owns
org.freedesktop.Notifications on the session bus it is started with and
appends every Notify call to the file named first, one JSON object a line.
The file is created once the name is owned. Runs under Debian's python3
(GObject bindings)."""

import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""


def main(record_path):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    calls = []

    def method(conn, sender, path, iface, name, params, invocation):
        if name == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
            return
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        calls.append(1)
        with open(record_path, "a") as out:
            out.write(json.dumps({"app": app, "icon": icon, "summary": summary,
                                  "body": body, "sender": sender}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (len(calls),)))

    bus.register_object("/org/freedesktop/Notifications", info, method, None, None)

    def acquired(*_):
        open(record_path, "a").close()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main(sys.argv[1])
