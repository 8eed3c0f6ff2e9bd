"""What the tray tests share: a private X display and session bus that each test starts and
stops by process id, and the probe program whose JSON lines tell what the tray reported."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

PROBE = os.environ.get("KESTROVA_TRAY_PROBE", "")
BUILD_DIR = os.environ.get("KESTROVA_BUILD_DIR", "")


def require_probe():
    if not PROBE:
        raise unittest.SkipTest("KESTROVA_TRAY_PROBE is set by ctest")


def wait_until(condition, timeout=10.0, what="condition", step=None):
    """Polls `condition` until it returns something true; `step` (when given) runs between
    polls, for example one main-loop iteration."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        if step:
            step()
        else:
            time.sleep(0.02)


class Processes:
    """Children started by a test, ended by process id in reverse order."""

    def __init__(self):
        self.children = []

    def start(self, args, **kwargs):
        child = subprocess.Popen(args, **kwargs)
        self.children.append(child)
        return child

    def stop(self, child, timeout=5):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        for pipe in (child.stdout, child.stderr):
            if pipe:
                pipe.close()

    def stop_all(self):
        for child in reversed(self.children):
            self.stop(child)
        self.children.clear()


def start_xvfb(procs):
    """A display of our own: Xvfb picks a free number and writes it to a pipe."""
    read_end, write_end = os.pipe()
    xvfb = procs.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                        "-nolisten", "tcp", "-noreset"], pass_fds=[write_end],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        raise AssertionError("Xvfb did not start")
    return ":" + number


def start_bus(procs):
    """A private session bus; its address comes back on standard output."""
    bus = procs.start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                       "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                      text=True)
    address = bus.stdout.readline().strip()
    if not address:
        raise AssertionError("dbus-daemon did not start")
    return address


def status_notifier_items(address):
    """The bus names of the status-notifier items on the bus at `address`."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    try:
        reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", None,
                               GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE, 5000, None)
    finally:
        conn.close_sync(None)
    return [name for name in reply.unpack()[0]
            if name.startswith("org.kde.StatusNotifierItem-")]


class Probe:
    """The probe program and the events it printed, read on a thread."""

    def __init__(self, procs, env, backend="auto", **flags):
        """`flags` are the probe's words ("checked", "set-off") that are to be given."""
        args = [PROBE, backend] + [word for word, given in flags.items() if given]
        self.process = procs.start(args, env=env, stdout=subprocess.PIPE, text=True)
        self.events = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._lock:
                self.events.append(event)

    def snapshot(self):
        with self._lock:
            return list(self.events)

    def find(self, **match):
        return [e for e in self.snapshot() if all(e.get(k) == v for k, v in match.items())]

    def wait_for(self, timeout=10.0, step=None, after=0, **match):
        """The first event from index `after` on that has all the given members."""
        def found():
            if self.process.poll() is not None and not self._reader.is_alive():
                raise AssertionError(f"the probe ended ({self.process.returncode}) "
                                     f"without {match}: {self.snapshot()}")
            for e in self.snapshot()[after:]:
                if all(e.get(k) == v for k, v in match.items()):
                    return e
            return None
        return wait_until(found, timeout, f"probe event {match}", step)


def probe_env(display, bus_address):
    env = dict(os.environ)
    env.update({"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": bus_address,
                "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})
    env.pop("WAYLAND_DISPLAY", None)
    return env


def screenshot_dir():
    folder = os.environ.get("KESTROVA_SCREENSHOTS") or os.path.join(
        BUILD_DIR or tempfile.gettempdir(), "screenshots")
    os.makedirs(folder, exist_ok=True)
    return folder


def screenshot(display, name):
    path = os.path.join(screenshot_dir(), name)
    subprocess.run(["import", "-display", display, "-window", "root", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return path


def have(*programs):
    return all(shutil.which(p) for p in programs)
