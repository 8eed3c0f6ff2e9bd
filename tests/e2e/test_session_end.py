"""The program runs all day in the tray: the session bus may go (and come
back), there may be none at all, and the system may ask it to end with a
signal. It keeps running without the bus, keeps a second instance away from
its stored data without one, ends every way with code 0 keeping what the page
stored, and leaves no process of its own behind."""

import json
import os
import signal
import subprocess
import time
import unittest

from common import PROGRAM, record_script, session
from harness import carrying
from test_tray import wait_for

# The demo build's application identifier, which names its bus name.
BUS_NAME = "localhost.desktop"
ALREADY_RUNS = "Kestrova is already running in this session"
KEYS = 60


def processes_of(s):
    """Live processes started for session `s`'s program, told by the control
    socket in their environment: the program, its web processes, and any bus
    or accessibility bus it may have launched (they inherit its environment),
    whatever process group they went to."""
    found = []
    for pid in carrying(f"KESTROVA_TEST_HOOK={s.hook_path}".encode()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append(f"{pid} " + f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            continue
    return found


def assert_nothing_left(test, s):
    left = []

    def gone():
        left[:] = processes_of(s)
        return not left
    try:
        wait_for(gone, timeout=15, what="the program's processes to end")
    except AssertionError:
        test.fail("left running after the program exited:\n" + "\n".join(left))


def probe(s, kind, body, timeout=30):
    """Runs `body` in the main window's page; returns the record it posts."""
    s.hook({"op": "eval", "window": "main", "script": record_script(
        body.replace("KIND", json.dumps(kind)))})
    return s.wait_records(lambda r: r, kind=kind, timeout=timeout)[-1]


def launch_and_load(s):
    loads = len(s.records(kind="load"))
    s.launch()
    s.wait_records(lambda r: len(r) > loads, kind="load", timeout=30)


def quit_from_menu(test, s):
    s.key(s.main_window(), "ctrl+q")
    test.assertEqual(s.wait_exit(timeout=30), 0, s.log_text("program"))


def bus_owner_pid(s, name):
    result = s._x(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                   "--object-path", "/org/freedesktop/DBus", "--method",
                   "org.freedesktop.DBus.GetConnectionUnixProcessID", name], check=False)
    if result.returncode != 0:
        return None
    return int(result.stdout.strip().strip("(),").split()[-1].rstrip(","))


class BusGoneTest(unittest.TestCase):
    def test_the_program_outlives_its_bus_and_claims_its_name_again(self):
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            wid = s.main_window()
            self.assertEqual(bus_owner_pid(s, BUS_NAME), s.program_pid)

            s._dbus.kill()
            s._dbus.wait()
            # The page still answers, through the test hook and the network
            # (its process may have been made anew).
            try:
                seen = probe(s, "after-bus", "return {kind: KIND, title: document.title};")
            except (RuntimeError, AssertionError) as e:
                self.fail(f"no answer from the page after the bus went (the program's exit code:"
                          f" {s.program.poll()}): {str(e)[:300]}\n{s.log_text('program')}")
            self.assertEqual(seen["title"], "Kestrova test page")
            self.assertIsNone(s.program.poll())
            self.assertTrue(s.is_viewable(wid))

            # A bus at the same address again: the running program has its
            # name once more, so a later launch reaches it.
            s._dbus = None
            s._start_dbus()
            wait_for(lambda: bus_owner_pid(s, BUS_NAME) == s.program_pid, timeout=20,
                     what="the program to own its bus name again")
            second = s.spawn([PROGRAM], name="second")
            self.assertEqual(second.wait(timeout=60), 0, s.log_text("second"))
            self.assertNotIn(ALREADY_RUNS, s.log_text("second"))

            quit_from_menu(self, s)
            assert_nothing_left(self, s)


class WithoutABusTest(unittest.TestCase):
    def test_a_second_instance_stays_away_from_the_first_ones_data(self):
        with session(dbus=False) as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            stored = probe(s, "stored", f"""
                for (let i = 0; i < {KEYS}; i++) localStorage.setItem('key' + i, 'value' + i);
                return {{kind: KIND, length: localStorage.length}};""")
            self.assertEqual(stored["length"], KEYS)

            second = s.spawn([PROGRAM], name="second")
            try:
                code = second.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.fail("a second launch without a bus still runs:\n" + s.log_text("second"))
            self.assertEqual(code, 0, s.log_text("second"))
            self.assertEqual(s.log_text("second").splitlines(), [ALREADY_RUNS])
            self.assertIsNone(s.program.poll())
            self.assertEqual(len(s.find_windows("^Kestrova$")), 1)

            quit_from_menu(self, s)
            assert_nothing_left(self, s)

            launch_and_load(s)
            seen = probe(s, "seen", f"""
                const values = [];
                for (let i = 0; i < {KEYS}; i++) values.push(localStorage.getItem('key' + i));
                return {{kind: KIND, values}};""")
            self.assertEqual(seen["values"], [f"value{i}" for i in range(KEYS)])
            quit_from_menu(self, s)
            assert_nothing_left(self, s)


class SignalTest(unittest.TestCase):
    def test_each_signal_to_end_ends_the_run_as_quit_does(self):
        cases = [("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT),
                 ("SIGHUP", signal.SIGHUP)]
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            for number, (name, signum) in enumerate(cases):
                with self.subTest(name):
                    if number:
                        launch_and_load(s)
                    value = f"{name}-{time.monotonic_ns()}"
                    kind = f"written-{number}"
                    s.hook({"op": "eval", "window": "main", "script": record_script(
                        f"localStorage.setItem('last', {json.dumps(value)});"
                        f"return {{kind: {json.dumps(kind)}}};")})
                    # The signal right behind the write: the record is posted
                    # after it, a few tens of milliseconds before this sees it.
                    deadline = time.monotonic() + 30
                    while not s.records(kind=kind):
                        self.assertLess(time.monotonic(), deadline, "the page never wrote")
                        time.sleep(0.01)
                    s.program.send_signal(signum)
                    self.assertEqual(s.wait_exit(timeout=30), 0, s.log_text("program"))
                    assert_nothing_left(self, s)

                    launch_and_load(s)
                    seen = probe(s, f"seen-{number}",
                                 "return {kind: KIND, last: localStorage.getItem('last')};")
                    self.assertEqual(seen["last"], value)
                    s.stop_program()


if __name__ == "__main__":
    unittest.main()
