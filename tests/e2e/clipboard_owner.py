"""Owns the desktop clipboard as a GTK program does (every text target,
text/plain;charset=utf-8 among them) with the text of the file it is given,
until it is stopped. Needs Debian's python3 with GObject bindings."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(text, -1)
Gtk.main()
