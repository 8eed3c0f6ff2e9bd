"""WebKitGTK 4.1 as the program runs it: a GTK window holding one web view,
scripts evaluated in the page's world, local content on the shell's own
scheme and host. Runs on its own Xvfb (picked with -displayfd); mouse input
is real X input through xdotool, so the page sees trusted events."""

import os
import signal
import subprocess
import time

from pagetest import LOCAL_CONTENT, LOCALHOST, OTHER, PAGE

WIDTH, HEIGHT = 800, 460
LOCAL_SCHEME, LOCAL_HOST = "kestrova", "local"


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                xvfb.kill()
                xvfb.wait()
                raise RuntimeError("Xvfb did not report a display")
            number += chunk
    return xvfb, ":" + number.decode().strip()


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class WebKitEngine:
    name = "webkit"

    def __init__(self, script, server):
        self.script = script
        self.server = server
        self.xvfb, self.display = start_xvfb()
        self.bus = None
        self.clipboard_owner = None
        try:
            os.environ["DISPLAY"] = self.display
            os.environ.pop("WAYLAND_DISPLAY", None)
            os.environ["GDK_BACKEND"] = "x11"
            # A private session bus, so nothing GLib starts outlives the run.
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()
            os.environ["NO_AT_BRIDGE"] = "1"
            self._build()
        except BaseException:
            self.close()
            raise

    def _build(self):
        import gi

        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        from gi.repository import GLib, Gtk, WebKit2

        self.GLib, self.Gtk, self.WebKit2 = GLib, Gtk, WebKit2
        Gtk.init([])
        context = WebKit2.WebContext.new_ephemeral()
        context.register_uri_scheme(LOCAL_SCHEME, self._serve_local)
        security = context.get_security_manager()
        security.register_uri_scheme_as_secure(LOCAL_SCHEME)
        security.register_uri_scheme_as_cors_enabled(LOCAL_SCHEME)
        self.view = WebKit2.WebView(web_context=context)
        self.native_menu_count = 0
        self.allow_reads = False
        self.clipboard_request_count = 0
        self.view.connect("context-menu", self._on_native_menu)
        self.view.connect("permission-request", self._on_permission)
        self.window = Gtk.Window()
        self.window.set_decorated(False)
        self.window.set_default_size(WIDTH, HEIGHT)
        self.window.move(0, 0)
        self.window.add(self.view)
        self.window.show_all()
        self._until(lambda: self.window.get_window() is not None and self.window.get_mapped(), "the window")
        self.pointer = None

    def _wait_for_input(self):
        # A fresh web view may drop the first events; wiggle the pointer in a
        # corner until the page hears it.
        deadline = time.monotonic() + 20
        while not self.js("return window.__moves > 0;"):
            if time.monotonic() > deadline:
                raise RuntimeError("the page never saw the pointer")
            self.move(*((2, 2) if self.pointer == (1, 1) else (1, 1)))

    # ---- GLib plumbing -------------------------------------------------------------------
    def _until(self, done, what, timeout=20.0):
        context = self.GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                raise RuntimeError(f"timed out waiting for {what}")
            context.iteration(False) or time.sleep(0.002)

    def _await(self, start, what):
        box = {}
        start(lambda source, result: box.setdefault("result", result))
        self._until(lambda: "result" in box, what)
        return box["result"]

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], check=True, env=dict(os.environ, DISPLAY=self.display))

    def _serve_local(self, request):
        from gi.repository import Gio

        stream = Gio.MemoryInputStream.new_from_data(PAGE)
        request.finish(stream, len(PAGE), "text/html")

    def _on_native_menu(self, *args):
        self.native_menu_count += 1
        return True

    def _on_permission(self, view, request):
        if isinstance(request, self.WebKit2.ClipboardPermissionRequest):
            self.clipboard_request_count += 1
            request.allow() if self.allow_reads else request.deny()
            return True
        return False

    # ---- the engine interface -----------------------------------------------------------
    def open(self, kind):
        url = {LOCALHOST: f"http://localhost:{self.server.port}/index.html",
               OTHER: f"http://127.0.0.1:{self.server.port}/index.html",
               LOCAL_CONTENT: f"{LOCAL_SCHEME}://{LOCAL_HOST}/index.html"}[kind]
        self.resize(WIDTH, HEIGHT)
        state = {"done": False, "failed": None}

        def changed(view, event):
            if event == self.WebKit2.LoadEvent.FINISHED:
                state["done"] = True

        def failed(view, event, uri, error):
            state["failed"] = error.message
            return False

        ids = [self.view.connect("load-changed", changed), self.view.connect("load-failed", failed)]
        try:
            self.view.load_uri(url)
            self._until(lambda: state["done"], f"{url} to load")
        finally:
            for handler in ids:
                self.view.disconnect(handler)
        if state["failed"]:
            raise RuntimeError(f"{url}: {state['failed']}")
        self._wait_for_input()
        self.evaluate_menu_script()

    def evaluate_menu_script(self):
        # As the program hands it over: the page's world, result unused.
        result = self._await(lambda cb: self.view.evaluate_javascript(
            self.script, -1, None, None, None, cb), "the menu script")
        self.view.evaluate_javascript_finish(result)

    def js(self, body):
        result = self._await(lambda cb: self.view.call_async_javascript_function(
            body, -1, None, None, None, None, cb), "page script")
        value = self.view.call_async_javascript_function_finish(result)
        if value.is_undefined():
            return None
        import json

        return json.loads(value.to_json(0))

    def _pointer_to(self, x, y):
        # xdotool's --sync waits for the pointer to move, so a move to where it
        # already is would wait for nothing.
        if (x, y) != self.pointer:
            self._xdotool("mousemove", "--sync", str(x), str(y))
            self.pointer = (x, y)

    def _settle(self):
        # Let GTK take the X events in and pass them on before the page is asked.
        deadline = time.monotonic() + 0.05
        self._until(lambda: time.monotonic() > deadline, "input")

    def _press(self, x, y, button):
        self._pointer_to(int(x), int(y))
        self._xdotool("click", button)
        self._settle()

    def right_click(self, x, y):
        self._press(x, y, "3")

    def click(self, x, y):
        self._press(x, y, "1")

    def move(self, x, y):
        self._pointer_to(int(x), int(y))
        self._settle()

    def window_size(self):
        return self.js("return [innerWidth, innerHeight];")

    def resize(self, width, height):
        self.window.resize(width, height)
        self._until(lambda: tuple(self.window.get_size()) == (width, height), "the window size")

    def allow_clipboard_reads(self, allowed):
        self.allow_reads = allowed

    def put_desktop_clipboard(self, text, utf8_string_only=False):
        # Another X client owns the clipboard, as a text editor would (a
        # text/plain target), or as terminal tools do (UTF8_STRING alone).
        self._drop_clipboard_owner()
        target = "UTF8_STRING" if utf8_string_only else "text/plain;charset=utf-8"
        self.clipboard_owner = subprocess.Popen(
            ["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, DISPLAY=self.display))
        self.clipboard_owner.stdin.write(text.encode())
        self.clipboard_owner.stdin.close()
        deadline = time.monotonic() + 10
        while self.desktop_clipboard() != text:
            if time.monotonic() > deadline:
                raise RuntimeError("the clipboard never took the text")
        return True

    def desktop_clipboard(self):
        # The owner may be this very process, so GTK keeps running meanwhile.
        reader = subprocess.Popen(["xclip", "-o", "-selection", "clipboard"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=self.display))
        try:
            self._until(lambda: reader.poll() is not None, "the clipboard's text", timeout=10)
        finally:
            stop(reader)
        return reader.stdout.read().decode(errors="replace")

    def _drop_clipboard_owner(self):
        if self.clipboard_owner is not None:
            stop(self.clipboard_owner)
            self.clipboard_owner = None

    def clipboard_requests(self):
        return self.clipboard_request_count

    def native_menus(self):
        return self.native_menu_count

    def close(self):
        self._drop_clipboard_owner()
        window = getattr(self, "window", None)
        if window is not None:
            window.destroy()
            self.window = None
            self._until(lambda: True, "teardown")
        if self.bus is not None:
            stop(self.bus)
            self.bus.stdout.close()
        stop(self.xvfb)
