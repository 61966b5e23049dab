"""A native drag source for the window suite: a small GTK window offering the given files as
text/uri-list, so XTEST pointer moves (xdotool) make a real XDND drop on the lumivane window.

usage: /usr/bin/python3 drop_source.py X Y FILE...   (Debian's python3, which has PyGObject)
Prints "ready" once the window is mapped; exits when its standard input closes.
"""
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, files = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
uris = [GLib.filename_to_uri(f, None) for f in files]

win = Gtk.Window(title="lumivane drop source")
win.set_default_size(120, 120)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()


def on_get(_w, _ctx, data, _info, _time):
    data.set_uris(uris)


box.connect("drag-data-get", on_get)
box.connect("drag-end", lambda *_: print("drag-end", flush=True))


def on_map(*_):
    GLib.timeout_add(200, lambda: (print("ready", flush=True), False)[1])


win.connect("map-event", on_map)
win.show_all()


def wait_stdin():
    sys.stdin.read()
    GLib.idle_add(Gtk.main_quit)


threading.Thread(target=wait_stdin, daemon=True).start()
Gtk.main()
