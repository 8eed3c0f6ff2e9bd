"""Runs Kestrova Desktop under a private X server for end-to-end tests.

A Session owns every process it starts (Xvfb, optionally a private D-Bus
session bus and a trayer tray host, the HTTPS fixture, the program) and
tears all of them down by process id, so a failing test leaves nothing
behind. The fixture's record log is how tests learn what the hosted page
saw; the X helpers (xdotool, xwininfo, import) drive and inspect windows.

    with Session(program, build_dir) as s:
        wid = s.main_window()
        s.wait_records(lambda recs: recs, kind="load")

Run this file directly for a smoke check of everything but the program.
"""

import atexit
import ctypes
import ctypes.util
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
FIXTURE_SERVER = REPO / "tests" / "fixture" / "server.py"
DEFAULT_PAGE = REPO / "tests" / "fixture" / "pages" / "test-app.html"
GEN_CERT = REPO / "scripts" / "gen-cert.sh"

STOP_GRACE = 3.0
_live_sessions = set()


def reserve_port(port=0, host="127.0.0.1"):
    """A socket bound to `port` (0: a free one), kept by the caller for as long
    as the port is wanted: handed to each fixture server started on it, so no
    other run on the machine can take the port in between."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((host, port))
    sock.set_inheritable(True)
    return sock


def _stop_process(proc, grace=STOP_GRACE):
    """SIGTERM, then SIGKILL after `grace` seconds; always reaps the child.

    Children are started in their own process group, so helpers they
    spawned (WebKit's web and network processes, bus-activated services)
    are swept up afterwards by group id.
    """
    if proc is None:
        return
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            try:
                proc.kill()
            except ProcessLookupError:
                pass
            proc.wait()
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _become_subreaper():
    """Adopt orphaned descendants so they can be reaped here.

    When the program dies, WebKit's helper processes and bus-activated
    services lose their parent; without this they end up as zombies of
    whatever init the machine runs, which may never reap them.
    """
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def proc_stats():
    """(pid, fields) of every process now: the fields of /proc/PID/stat after
    the command's name, so state, parent, process group, ..."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                yield int(entry), f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue


def _adopted_children(groups):
    """Our children (by pid) that belong to one of the given process groups."""
    me = str(os.getpid())
    found = []
    for pid, fields in proc_stats():
        if fields[1] == me and int(fields[2]) in groups:
            found.append((pid, fields[0]))
    return found


def _reap_orphans(groups, grace=1.0):
    """Reap descendants adopted as subreaper, killing any that linger."""
    deadline = time.monotonic() + grace
    while True:
        children = _adopted_children(groups)
        if not children:
            return
        for pid, state in children:
            if state != "Z" and time.monotonic() > deadline:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        time.sleep(0.02)


def carrying(marker):
    """Live processes (by pid) whose environment holds the line `marker`."""
    found = []
    for pid, fields in proc_stats():
        if pid == os.getpid() or fields[0] == "Z":
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue
    return found


def _sweep(marker, grace=1.0):
    """Ends every process still carrying `marker`: whatever a session's
    processes started that left their process groups (a bus launched with
    --fork, an accessibility bus it activated)."""
    deadline = time.monotonic() + grace
    while True:
        left = carrying(marker)
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL if time.monotonic() > deadline else signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        time.sleep(0.05)


def _listens_on(pid, path):
    """Whether process `pid` holds the listening Unix socket `path`."""
    mine = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                mine.add(target[8:-1])
        with open("/proc/net/unix") as f:
            next(f)
            for line in f:
                fields = line.split()
                # Num RefCount Protocol Flags Type St Inode Path; St 01 = listening
                if len(fields) >= 8 and fields[7] == path and fields[5] == "01":
                    if fields[6] in mine:
                        return True
    except OSError:
        return False
    return False


def _run(args, timeout=10, check=True, env=None):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} failed ({result.returncode}): "
                           f"{result.stderr.strip()}")
    return result


class _Xlib:
    """Just enough Xlib to ask who owns the system tray selection."""

    def __init__(self):
        name = ctypes.util.find_library("X11")
        if not name:
            raise RuntimeError("libX11 not found")
        lib = ctypes.CDLL(name)
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XGetSelectionOwner.restype = ctypes.c_ulong
        lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_int)]
        lib.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        lib.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                            ctypes.POINTER(ctypes.c_int)]
        lib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XFree.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def map_characters(self, display, text):
        """Gives every character of `text` a key of its own in the keymap.

        xdotool types a character that has no key by remapping a key just
        for that keystroke and mapping it back at once; a busy client may
        read the key after the map changed back and get another character.
        """
        lib = self.lib
        dpy = lib.XOpenDisplay(display.encode())
        if not dpy:
            raise RuntimeError(f"cannot open display {display}")
        try:
            low, high = ctypes.c_int(), ctypes.c_int()
            lib.XDisplayKeycodes(dpy, ctypes.byref(low), ctypes.byref(high))
            count = high.value - low.value + 1
            per = ctypes.c_int()
            syms = lib.XGetKeyboardMapping(dpy, low.value, count, ctypes.byref(per))
            try:
                table = [[syms[k * per.value + i] for i in range(per.value)]
                         for k in range(count)]
            finally:
                lib.XFree(syms)
            mapped = {sym for row in table for sym in row}
            free = [low.value + k for k, row in enumerate(table) if not any(row)]
            for ch in dict.fromkeys(text):
                sym = ord(ch) if ord(ch) < 0x100 else 0x1000000 + ord(ch)
                if sym in mapped:
                    continue
                if not free:
                    raise RuntimeError("no free key left in the keymap")
                row = (ctypes.c_ulong * per.value)(*([sym, sym] + [0] * (per.value - 2)))
                lib.XChangeKeyboardMapping(dpy, free.pop(0), per.value, row, 1)
                mapped.add(sym)
            lib.XSync(dpy, 0)
        finally:
            lib.XCloseDisplay(dpy)

    def selection_owner(self, display, selection):
        dpy = self.lib.XOpenDisplay(display.encode())
        if not dpy:
            return 0
        try:
            atom = self.lib.XInternAtom(dpy, selection.encode(), 0)
            return self.lib.XGetSelectionOwner(dpy, atom)
        finally:
            self.lib.XCloseDisplay(dpy)


class Session:
    """One Xvfb + fixture (+ tray, + program) environment for a test."""

    def __init__(self, program, build_dir, page=str(DEFAULT_PAGE), env=None,
                 light_theme=False, tray=False, port_socket=None, start_program=True,
                 args=(), home=None, dbus=True):
        self.program_path = str(program) if program else None
        self.build_dir = Path(build_dir)
        self.page = str(page)
        self.extra_env = dict(env or {})
        self.light_theme = light_theme
        self.tray = tray
        # Without a reserved port of the caller's, the session takes its own.
        self._own_port_socket = port_socket is None
        self.port_socket = reserve_port() if port_socket is None else port_socket
        self.port = self.port_socket.getsockname()[1]
        self.program_args = list(args)
        self.use_dbus = dbus
        self._start_program_on_enter = start_program
        self._given_home = home

        self.cert = self.build_dir / "fixture-cert.pem"
        self.key_file = self.build_dir / "fixture-key.pem"
        self.tmp = None
        self.home = None
        self.hook_path = None
        self.display = None
        self.program = None
        self._xvfb = None
        self._dbus = None
        self._dbus_address = None
        self._trayer = None
        self._fixture = None
        self._extra_procs = []
        self._groups = set()
        self._log_files = []
        self._record_cache = []
        self._next_seq = 0
        self._ssl = None

    # ----------------------------------------------------------- lifecycle

    def __enter__(self):
        _live_sessions.add(self)
        _become_subreaper()
        try:
            self.tmp = Path(tempfile.mkdtemp(prefix="kestrova-e2e-"))
            self.home = Path(self._given_home) if self._given_home else self.tmp / "home"
            self.home.mkdir(parents=True, exist_ok=True)
            self.hook_path = str(self.tmp / "hook.sock")
            self._start_xvfb()
            if self.use_dbus:
                self._start_dbus()
            if self.tray:
                self._start_trayer()
            self._start_fixture()
            if self._start_program_on_enter:
                self.launch()
        except BaseException:
            self.dump_logs()
            self.close()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.dump_logs()
        self.close()
        return False

    def close(self):
        """Stop everything this session started; safe to call twice."""
        procs = [self.program] + self._extra_procs[::-1] + [
            self._trayer, self._fixture, self._dbus, self._xvfb]
        for proc in procs:
            _stop_process(proc)
        self.program = None
        self._extra_procs = []
        self._trayer = self._fixture = self._dbus = self._xvfb = None
        for f in self._log_files:
            f.close()
        self._log_files = []
        if self.tmp is not None:
            _sweep(self._marker())
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
        _live_sessions.discard(self)
        _reap_orphans(self._groups)
        if self._own_port_socket and self.port_socket is not None:
            self.port_socket.close()
            self.port_socket = None

    def _log_file(self, name):
        f = open(self.tmp / name, "wb")
        self._log_files.append(f)
        return f

    def _spawn(self, name, args, env=None, **kwargs):
        out = self._log_file(f"{name}.out")
        err = self._log_file(f"{name}.err")
        proc = subprocess.Popen([str(a) for a in args], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, env=env,
                                start_new_session=True, **kwargs)
        self._groups.add(proc.pid)
        return proc

    def log_text(self, name):
        """stdout and stderr of a child ('program', 'fixture', 'xvfb', ...)."""
        parts = []
        for suffix in ("out", "err"):
            path = self.tmp / f"{name}.{suffix}" if self.tmp else None
            if path and path.exists():
                parts.append(path.read_text(errors="replace"))
        return "".join(parts)

    def dump_logs(self, stream=sys.stderr):
        if self.tmp is None or not self.tmp.exists():
            return
        for path in sorted(self.tmp.glob("*.out")) + sorted(self.tmp.glob("*.err")):
            text = path.read_text(errors="replace")
            if text.strip():
                tail = text[-8000:]
                print(f"----- {path.name} -----\n{tail}", file=stream)

    # ------------------------------------------------------------ children

    def _start_xvfb(self):
        # Xvfb picks a free display itself and writes its number once it
        # accepts connections; choosing a number here could race other runs.
        for _ in range(5):
            read_fd, write_fd = os.pipe()
            try:
                # -noreset: a stray client of this display (anything started
                # with a default DISPLAY) leaving must not reset the server
                # under the program while it connects.
                proc = self._spawn("xvfb", ["Xvfb", "-screen", "0", "1920x1080x24", "-noreset",
                                            "-nolisten", "tcp", "-displayfd", str(write_fd)],
                                   pass_fds=(write_fd,))
            finally:
                os.close(write_fd)
            ready = self._read_line(read_fd, proc, timeout=30)
            os.close(read_fd)
            if ready is None:
                raise RuntimeError("could not start Xvfb:\n" + self.log_text("xvfb"))
            # Clients try the display's abstract socket first. Without lock
            # files another server may hold it while this one got only the
            # socket file, and programs would then talk to that server.
            if _listens_on(proc.pid, f"@/tmp/.X11-unix/X{ready.strip()}"):
                self._xvfb = proc
                self.display = f":{ready.strip()}"
                return
            _stop_process(proc)
        raise RuntimeError("Xvfb never got a display of its own:\n" + self.log_text("xvfb"))

    @staticmethod
    def _read_line(fd, proc, timeout):
        deadline = time.monotonic() + timeout
        data = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                chunk = os.read(fd, 256)
                if not chunk:
                    return None
                data += chunk
                if b"\n" in data:
                    return data.decode().split("\n")[0]
            elif proc.poll() is not None:
                return None
        return None

    def _start_dbus(self):
        # A private bus keeps GLib from auto-launching a stray daemon and
        # keeps the tests off any bus the developer is using.
        read_fd, write_fd = os.pipe()
        try:
            proc = self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                        f"--address=unix:path={self.tmp}/bus",
                                        f"--print-address={write_fd}"],
                               env=self._base_env(), pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        address = self._read_line(read_fd, proc, timeout=10)
        os.close(read_fd)
        self._dbus = proc
        if not address:
            raise RuntimeError("dbus-daemon did not start:\n" + self.log_text("dbus"))
        self._dbus_address = address.strip()

    def _start_trayer(self):
        self._trayer = self._spawn("trayer", ["trayer", "--edge", "top", "--align", "right",
                                              "--widthtype", "request", "--height", "32",
                                              "--SetDockType", "true", "--transparent", "false"],
                                   env=self._base_env())
        xlib = _Xlib()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if xlib.selection_owner(self.display, "_NET_SYSTEM_TRAY_S0"):
                return
            if self._trayer.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("trayer did not take the system tray selection:\n"
                           + self.log_text("trayer"))

    def _start_fixture(self):
        if not (self.cert.exists() and self.key_file.exists()):
            _run(["sh", str(GEN_CERT), str(self.build_dir)])
        ready_file = self.tmp / "fixture.ready"
        fd = self.port_socket.fileno()
        self._fixture = self._spawn("fixture", [
            sys.executable, FIXTURE_SERVER, "--cert", self.cert, "--key", self.key_file,
            "--listen-fd", fd, "--page", self.page, "--log", self.tmp / "records.jsonl",
            "--ready-file", ready_file], pass_fds=(fd,))
        deadline = time.monotonic() + 10
        while not ready_file.exists():
            if self._fixture.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("fixture server did not start:\n" + self.log_text("fixture"))
            time.sleep(0.02)
        self._ssl = ssl.create_default_context(cafile=str(self.cert))

    def _marker(self):
        # Every process of the session carries it, and so does everything
        # they start, whatever process group or session it goes to.
        return f"KESTROVA_E2E_SESSION={self.tmp}".encode()

    def _base_env(self):
        env = dict(os.environ)
        env["KESTROVA_E2E_SESSION"] = str(self.tmp)
        for name in ("WAYLAND_DISPLAY", "GTK_THEME", "DBUS_SESSION_BUS_ADDRESS",
                     "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_STARTUP_ID"):
            env.pop(name, None)
        env["DISPLAY"] = self.display
        env["GDK_BACKEND"] = "x11"
        env["NO_AT_BRIDGE"] = "1"
        # Settings, autostart entries and caches go to a throwaway home.
        env["HOME"] = str(self.home)
        env["XDG_CONFIG_HOME"] = str(self.home / ".config")
        env["XDG_DATA_HOME"] = str(self.home / ".local" / "share")
        env["XDG_CACHE_HOME"] = str(self.home / ".cache")
        env["XDG_STATE_HOME"] = str(self.home / ".local" / "state")
        runtime = self.tmp / "runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        env["XDG_RUNTIME_DIR"] = str(runtime)
        if self._dbus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self._dbus_address
        return env

    def program_env(self, env=None):
        """The environment the program is started with."""
        result = self._base_env()
        if self.light_theme:
            result["GTK_THEME"] = "Adwaita"
        result["KESTROVA_TEST_HOOK"] = self.hook_path
        # Test builds serve the hosted page from this session's fixture port.
        result["KESTROVA_TEST_PORT"] = str(self.port)
        result.update(self.extra_env)
        result.update(env or {})
        return result

    def launch(self, args=None, env=None, wrapper=()):
        """Start the program (done on enter unless start_program=False);
        `wrapper` is a command line the program's is appended to, one that
        ends by exec'ing it (so the process stays the program's)."""
        if not self.program_path:
            raise RuntimeError("Session has no program to start")
        if self.program is not None and self.program.poll() is None:
            raise RuntimeError("program is already running")
        if self.program is not None:
            _stop_process(self.program)
        argv = list(wrapper) + [self.program_path] + list(
            self.program_args if args is None else args)
        self.program = self._spawn("program", argv, env=self.program_env(env))
        return self.program

    def spawn(self, args, env=None, name=None, pass_fds=()):
        """Start another process in this session (e.g. a second instance).

        Its output goes to '<name>.out/.err' and it is stopped on close.
        """
        name = name or f"extra{len(self._extra_procs) + 1}"
        proc = self._spawn(name, args, env=self.program_env(env), pass_fds=tuple(pass_fds))
        self._extra_procs.append(proc)
        return proc

    def start_server(self, port_socket, cert=None, key=None, name="server"):
        """Another fixture server, on a port the caller reserved (and keeps),
        serving the same page; with `cert`/`key` another certificate than
        the one test builds trust. Returns once it listens."""
        ready_file = self.tmp / f"{name}.ready"
        fd = port_socket.fileno()
        proc = self.spawn([sys.executable, FIXTURE_SERVER, "--cert", cert or self.cert,
                           "--key", key or self.key_file, "--listen-fd", fd, "--page", self.page,
                           "--ready-file", ready_file], name=name, pass_fds=(fd,))
        deadline = time.monotonic() + 10
        while not ready_file.exists():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{name} did not start:\n" + self.log_text(name))
            time.sleep(0.02)
        return proc

    def stop_program(self, timeout=STOP_GRACE):
        """SIGTERM the program (SIGKILL after timeout); returns its exit code."""
        if self.program is None:
            return None
        _stop_process(self.program, timeout)
        return self.program.returncode

    @property
    def program_pid(self):
        return self.program.pid if self.program else None

    def wait_exit(self, timeout=10):
        """Exit code of the program once it exits by itself."""
        try:
            return self.program.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"program still running after {timeout} s") from None

    # ------------------------------------------------------------- records

    def _request(self, method, path):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self._ssl, timeout=30)
        try:
            conn.request(method, path)
            response = conn.getresponse()
            body = response.read()
            if response.status >= 300:
                raise RuntimeError(f"{method} {path}: HTTP {response.status} {body[:200]!r}")
            return body
        finally:
            conn.close()

    def records(self, kind=None):
        """Everything recorded since the last clear, optionally of one kind."""
        # Only fetch what is new: a flood test can leave 100,000+ records.
        new = json.loads(self._request("GET", f"/log?since={self._next_seq}"))
        if new:
            self._record_cache.extend(new)
            self._next_seq = new[-1]["seq"] + 1
        if kind is None:
            return list(self._record_cache)
        return [r for r in self._record_cache if r.get("kind") == kind]

    def wait_records(self, predicate, timeout=10, kind=None):
        """Records (of `kind`) once predicate(records) is truthy."""
        deadline = time.monotonic() + timeout
        while True:
            recs = self.records(kind)
            if predicate(recs):
                return recs
            if time.monotonic() > deadline:
                shown = json.dumps(recs[-30:], indent=1)[-6000:]
                raise AssertionError(f"records did not match within {timeout} s; "
                                     f"{len(recs)} records, last ones:\n{shown}")
            time.sleep(0.1)

    def clear_records(self):
        self._request("DELETE", "/log")
        self._record_cache = []

    def post_records(self, records):
        """Post records as a page would; mainly for checking the harness."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self._ssl, timeout=30)
        try:
            conn.request("POST", "/record", body=json.dumps(records),
                         headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            response.read()
            if response.status != 204:
                raise RuntimeError(f"POST /record: HTTP {response.status}")
        finally:
            conn.close()

    # ------------------------------------------------------------- windows

    def _x(self, args, timeout=10, check=True):
        return _run(args, timeout=timeout, check=check, env=self._base_env())

    def find_windows(self, name_regex, visible_only=True):
        args = ["xdotool", "search"]
        if visible_only:
            args.append("--onlyvisible")
        args += ["--name", name_regex]
        result = self._x(args, check=False)
        return [int(line) for line in result.stdout.split()]

    def _is_top_level(self, wid):
        out = self._x(["xwininfo", "-id", str(wid), "-children"], check=False).stdout
        return "(the root window)" in out.split("Parent window id:", 1)[-1].split("\n", 1)[0]

    def main_window(self, timeout=10):
        """X id of the visible top-level window named exactly 'Kestrova'."""
        deadline = time.monotonic() + timeout
        while True:
            ids = self.find_windows("^Kestrova$")
            top = [w for w in ids if self._is_top_level(w)]
            if top or ids:
                return (top or ids)[0]
            if self.program is not None and self.program.poll() is not None:
                xvfb = "running" if self._xvfb and self._xvfb.poll() is None else "gone"
                raise AssertionError(f"program exited ({self.program.returncode}) "
                                     f"before showing its window (Xvfb on {self.display}: "
                                     f"{xvfb}):\n{self.log_text('program')}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no visible 'Kestrova' window within {timeout} s")
            time.sleep(0.1)

    def window_geometry(self, wid):
        """(x, y, width, height) of a window, x/y relative to the root."""
        out = self._x(["xwininfo", "-id", str(wid)]).stdout

        def field(label):
            m = re.search(rf"^\s*{re.escape(label)}:\s*(-?\d+)", out, re.M)
            if not m:
                raise RuntimeError(f"xwininfo output lacks {label!r}:\n{out}")
            return int(m.group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
                field("Width"), field("Height"))

    def find_icon(self):
        """X ids of the program's tray icon embedded in the tray host."""
        out = self._x(["xdotool", "search", "--onlyvisible", "--classname", "^kestrova-tray$"],
                      check=False).stdout
        return [int(line) for line in out.split()]

    def window_name(self, wid):
        return self._x(["xdotool", "getwindowname", str(wid)]).stdout.rstrip("\n")

    def is_viewable(self, wid):
        out = self._x(["xwininfo", "-id", str(wid)], check=False).stdout
        return "IsViewable" in out

    def focus(self, wid):
        self._x(["xdotool", "windowfocus", "--sync", str(wid)], timeout=5)

    def key(self, wid, *keys):
        # Synthetic events sent to a window are ignored by GTK, so give the
        # window real focus and press the keys through XTEST.
        self.focus(wid)
        self._x(["xdotool", "key", "--delay", "30", *keys])

    def type_text(self, text):
        if not text.isascii():
            _Xlib().map_characters(self.display, text)
        self._x(["xdotool", "type", "--delay", "20", "--", text], timeout=60)

    def resize(self, wid, width, height, expect=None, timeout=10):
        """Resize, then wait until the window reports `expect` (the size asked
        for by default); returns the geometry last read."""
        expect = tuple(expect or (width, height))
        self._x(["xdotool", "windowsize", str(wid), str(width), str(height)])
        deadline = time.monotonic() + timeout
        while True:
            geometry = self.window_geometry(wid)
            if geometry[2:] == expect or time.monotonic() > deadline:
                return geometry
            time.sleep(0.05)

    def move(self, wid, x, y):
        self._x(["xdotool", "windowmove", "--sync", str(wid), str(x), str(y)], timeout=5)

    def screenshot(self, path):
        self._x(["import", "-window", "root", str(path)], timeout=30)
        return str(path)

    # ----------------------------------------------------------- test hook

    def hook(self, obj, timeout=10):
        """Send one JSON request to the program's test hook; return its reply."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.hook_path):
            if self.program is None or self.program.poll() is not None:
                raise RuntimeError("program is not running; no test hook to talk to")
            if time.monotonic() > deadline:
                raise RuntimeError(f"test hook socket {self.hook_path} never appeared; "
                                   "is the program a test build?")
            time.sleep(0.05)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            sock.connect(self.hook_path)
            sock.sendall(json.dumps(obj).encode() + b"\n")
            data = b""
            while b"\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        if not data.strip():
            raise RuntimeError(f"test hook closed without replying to {obj!r}")
        return json.loads(data.split(b"\n", 1)[0])


def _exit_on_sigterm(signum, frame):
    # A stopped test run (ctest's timeout, a killed loop) still tears its
    # sessions down: SIGTERM becomes an ordinary exit, which runs atexit.
    sys.exit(128 + signum)


if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
    signal.signal(signal.SIGTERM, _exit_on_sigterm)


@atexit.register
def _close_leftover_sessions():
    for session in list(_live_sessions):
        session.close()


def _smoke(build_dir):
    """Exercise everything except the program itself."""
    with Session(None, build_dir, tray=True, start_program=False) as s:
        print("display", s.display)
        out = s._x(["xdpyinfo"]).stdout
        assert "1920x1080" in out, "screen size"
        s.post_records({"kind": "one"})
        s.post_records([{"kind": "two", "n": 1}, {"kind": "two", "n": 2}])
        recs = s.wait_records(lambda r: len(r) == 2, kind="two")
        assert [r["n"] for r in recs] == [1, 2], recs
        assert s.records("one")[0]["host"] == f"127.0.0.1:{s.port}"
        assert any(r["kind"] == "request" and r["path"] == "/record" for r in s.records())
        s.clear_records()
        assert s.records() == []
        t0 = time.monotonic()
        s.post_records([{"kind": "bulk", "i": i} for i in range(100000)])
        bulk = s.records("bulk")
        assert [r["i"] for r in bulk] == list(range(100000))
        print(f"100000 records round trip: {time.monotonic() - t0:.2f} s")
        shot = s.screenshot(Path(s.tmp) / "shot.png")
        assert os.path.getsize(shot) > 0
        pids = [p.pid for p in (s._xvfb, s._dbus, s._trayer, s._fixture)]
    for pid in pids:
        assert not os.path.exists(f"/proc/{pid}"), f"process {pid} left behind"
    print("smoke OK")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        _smoke(sys.argv[1])
    else:
        cert_dir = tempfile.mkdtemp(prefix="kestrova-cert-")
        try:
            _smoke(cert_dir)
        finally:
            shutil.rmtree(cert_dir, ignore_errors=True)
