"""The program starts for real: window, hosted page, theme, local page."""

import json
import os
import sqlite3
import subprocess
import time
import unittest

from common import HOME, HOSTED_ORIGIN, LOCAL_PAGE, PROGRAM, record_script, screenshot, session


def trace_steps(log):
    """{step: monotonic microseconds} from the program's start-up trace."""
    steps = {}
    for line in log.splitlines():
        fields = line.split(" ", 4)
        if len(fields) == 5 and fields[0] == "startup-trace":
            steps.setdefault(fields[4], int(fields[2]))
    return steps


class ShellTest(unittest.TestCase):
    def test_main_window_opens_on_the_hosted_page(self):
        with session() as s:
            wid = s.main_window(timeout=30)
            self.assertEqual(s.window_name(wid), "Kestrova")
            self.assertEqual(s.window_geometry(wid)[2:], (1280, 840))
            load = s.wait_records(lambda r: r, kind="load", timeout=30)[0]
            self.assertEqual(load["href"], HOME)
            self.assertTrue(load["dark"])
            screenshot(s, "main-window.png")
            # Smaller than the minimum is refused by the window itself.
            self.assertEqual(s.resize(wid, 500, 300, expect=(900, 600))[2:], (900, 600))
            self.assertEqual(s.resize(wid, 1000, 700)[2:], (1000, 700))

    def test_page_is_dark_even_with_a_light_gtk_theme(self):
        with session(light_theme=True) as s:
            load = s.wait_records(lambda r: r, kind="load", timeout=30)[0]
            self.assertTrue(load["dark"])

    def test_startup_trace_shows_the_page_requested_before_the_rest_is_built(self):
        """With the trace on, each step is printed once, in the order start-up
        is built for: the page is asked for before the dark theme is parsed
        and before the menus, the login-item read and the tray."""
        with session(env={"KESTROVA_TRACE_STARTUP": "1"}) as s:
            load = s.wait_records(lambda r: r, kind="load", timeout=30)[0]
            self.assertTrue(load["dark"])
            deadline = time.monotonic() + 30
            while "load finished" not in trace_steps(s.log_text("program")):
                self.assertLess(time.monotonic(), deadline, s.log_text("program"))
                time.sleep(0.1)
            lines = [line for line in s.log_text("program").splitlines()
                     if line.startswith("startup-trace ")]
            steps = trace_steps(s.log_text("program"))
            self.assertEqual(len(lines), len(steps), "a step was printed twice")
            for earlier, later in [("gtk init", "web context"),
                                   ("web context", "navigation started"),
                                   ("navigation started", "dark theme"),
                                   ("dark theme", "window shown"),
                                   ("navigation started", "menus"),
                                   ("navigation started", "login-item read"),
                                   ("navigation started", "tray created"),
                                   ("load committed", "load finished")]:
                self.assertLessEqual(steps[earlier], steps[later], f"{earlier} / {later}")

    def test_local_page_shows_the_notice_then_replaces_itself_with_home(self):
        with session() as s:
            first = s.wait_records(lambda r: r, kind="load", timeout=30)[0]
            self.assertEqual(first["historyLength"], 1)
            # Read the notice while it is up; the probe does not touch its timer,
            # and its report survives the page replacing itself (keepalive).
            # On a busy machine the half second can pass before a probe gets
            # in: then the page is shown again.
            probe = (
                "if (location.protocol === 'kestrova:') fetch("
                + json.dumps(HOSTED_ORIGIN + "/record") + ", {method: 'POST', keepalive: true,"
                " headers: {'Content-Type': 'application/json'}, body: JSON.stringify("
                "{kind: 'local', title: document.title, href: location.href,"
                " h1: document.querySelector('h1').textContent,"
                " p: document.querySelector('p').textContent,"
                " dot: getComputedStyle(document.querySelector('.dot')).backgroundColor,"
                " historyLength: history.length, timeOrigin: performance.timeOrigin})});")
            deadline = time.monotonic() + 90
            local = []
            while not local:
                self.assertLess(time.monotonic(), deadline, "the local page was never seen")
                s.clear_records()
                s.hook({"op": "navigate", "window": "main", "url": LOCAL_PAGE})
                while not (local or s.records(kind="load")):
                    s.hook({"op": "eval", "window": "main", "script": probe})
                    local = s.records(kind="local")
                    time.sleep(0.02)
            page = local[0]
            self.assertEqual(page["href"], LOCAL_PAGE)
            self.assertEqual(page["title"], "Kestrova Desktop")
            self.assertEqual(page["h1"], "Loading Kestrova")
            self.assertEqual(page["p"], "Connecting to " + HOME.removeprefix("https://"))
            self.assertEqual(page["dot"], "rgb(74, 222, 128)")

            home = s.wait_records(lambda r: r, kind="load", timeout=30)[0]
            self.assertEqual(home["href"], HOME)
            # Replaced, not pushed: the local page's slot is reused.
            self.assertEqual(home["historyLength"], page["historyLength"])
            self.assertGreaterEqual(home["timeOrigin"] - page["timeOrigin"], 500)

    def test_cookie_survives_quit_and_restart(self):
        value = f"kept-{time.monotonic_ns()}"
        read_cookie = record_script("return {kind: 'cookie', cookie: document.cookie};")
        with session() as s:
            wid = s.main_window(timeout=30)
            s.wait_records(lambda r: r, kind="load", timeout=30)
            s.hook({"op": "eval", "script": record_script(
                f"document.cookie = 'session={value}; Max-Age=31536000; Path=/; Secure';"
                "return {kind: 'cookie', cookie: document.cookie};")})
            self.assertIn(f"session={value}", s.wait_records(lambda r: r, kind="cookie")[0]["cookie"])
            s.key(wid, "ctrl+q")
            self.assertEqual(s.wait_exit(timeout=15), 0)

            # Kept in the program's own data folder, named by its identifier.
            store = s.home / ".local" / "share" / "localhost.desktop" / "cookies.sqlite"
            db = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
            try:
                self.assertIn(("session", value),
                              db.execute("SELECT name, value FROM moz_cookies").fetchall())
            finally:
                db.close()

            s.clear_records()
            s.launch()
            s.wait_records(lambda r: r, kind="load", timeout=30)
            s.hook({"op": "eval", "script": read_cookie})
            self.assertIn(f"session={value}", s.wait_records(lambda r: r, kind="cookie")[0]["cookie"])


class FatalStartTest(unittest.TestCase):
    def test_no_display_is_a_fatal_build_error(self):
        if not PROGRAM:
            raise unittest.SkipTest("KESTROVA_PROGRAM is set by ctest")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(run.returncode, 0)
        self.assertTrue(run.stderr.startswith("error while running Kestrova Desktop: "),
                        run.stderr)


if __name__ == "__main__":
    unittest.main()
