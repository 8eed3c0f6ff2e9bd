"""The program's own page when the service cannot be reached, in the real
program: what it says, that it gets no bridge and no page messages, that its
button and the window's own retries load the home page once the service is
up, and that failures of other origins keep the engine's page.

The program's home is moved to a port of its own here (KESTROVA_TEST_PORT),
closed or served with an untrusted certificate; the session's fixture on the
usual port only records what probes in the page send it. The system's
network report cannot be faked here: the retries tested are the back-off's
and the button's."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from common import HOSTED_ORIGIN, PROGRAM, record_script, reserve_port, screenshot, session
from test_tray import send_wm_delete, wait_for

PAGE = """
const b = document.getElementById('retry');
const r = b ? b.getBoundingClientRect() : null;
return {href: location.href, origin: location.origin, base: document.baseURI, title: document.title, text: document.body ? document.body.innerText : '',
  hosted: typeof window.kestrovaRecord === 'function', menu: !!window.__KESTROVA_CTXMENU__,
  controls: document.querySelectorAll('button, a, input').length,
  button: r ? {x: r.left, y: r.top, w: r.width, h: r.height} : null,
  bg: document.body ? getComputedStyle(document.body).backgroundColor : ''};
"""


def untrusted_certificate(folder):
    """A certificate for localhost that the test build does not trust."""
    cert, key = Path(folder) / "untrusted-cert.pem", Path(folder) / "untrusted-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-keyout", str(key),
                    "-out", str(cert), "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


# name, how the home port is served, the reason line the page gives, and how
# the page is left: tried again once the service is up (by the button or the
# Reload key), or for another origin whose load fails too
CASES = [
    ("refused", None, "The service refused the connection.", "button"),
    ("refused-reload-key", None, "The service refused the connection.", "ctrl+r"),
    ("tls", "untrusted", "The connection isn't secure", "other origin"),
]


class OwnPageTest(unittest.TestCase):
    def probe(self, s, body=PAGE, timeout=10):
        """Runs `body` in the main window's document; what it returned, or
        None when no document answered in time (one between loads)."""
        kind = f"probe-{time.monotonic_ns()}"
        s.hook({"op": "eval", "script": record_script(
            f"const out = await (async () => {{{body}}})(); out.kind = {json.dumps(kind)};"
            " return out;", HOSTED_ORIGIN)})
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = s.records(kind=kind)
            if got:
                return got[0]
            time.sleep(0.05)
        return None

    def wait_page(self, s, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        page = None
        while time.monotonic() < deadline:
            page = self.probe(s, timeout=2)
            if page and predicate(page):
                return page
            time.sleep(0.1)
        self.fail(f"{what}; last page state: {json.dumps(page)[:1500]}")

    def click(self, s, wid, page_x, page_y):
        """Clicks at a point of the page, as a user would with the mouse."""
        wx, wy, ww, wh = s.window_geometry(wid)
        probe_x, probe_y = wx + ww // 2, wy + wh - 40
        # Where a press on the screen lands in the page.
        s.hook({"op": "eval", "script": (
            "window.addEventListener('mousedown', (e) => fetch(" + json.dumps(HOSTED_ORIGIN + "/record")
            + ", {method: 'POST', body: JSON.stringify({kind: 'press', x: e.clientX, y: e.clientY})}),"
            " {once: true});")})
        s.focus(wid)
        s._x(["xdotool", "mousemove", "--sync", str(probe_x), str(probe_y), "click", "1"])
        press = s.wait_records(lambda r: r, kind="press")[-1]
        x, y = int(page_x + probe_x - press["x"]), int(page_y + probe_y - press["y"])
        s._x(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])

    def test_own_page_in_place_of_an_unreachable_home(self):
        for name, serving, reason, leave in CASES:
            with self.subTest(name), self.own_session() as (s, home_socket):
                home = f"https://localhost:{home_socket.getsockname()[1]}/app"
                if serving == "untrusted":
                    cert, key = untrusted_certificate(s.tmp)
                    s.start_server(home_socket, cert, key, name="untrusted")
                s.launch()
                wid = s.main_window(timeout=30)
                page = self.wait_page(s, lambda p: "can't reach" in p["text"],
                                      "the own page never showed")
                host = home.split("/")[2]
                self.assertEqual(page["title"], f"Kestrova can't reach {host}")
                self.assertIn(f"Kestrova can't reach {host}", page["text"])
                self.assertIn(reason, page["text"])
                self.assertIn("Try again", page["text"])
                # The button is the only way on: nothing to get around a
                # certificate with.
                self.assertEqual(page["controls"], 1, page)
                self.assertEqual(page["bg"], "rgb(18, 20, 23)")
                shot = screenshot(s, f"own-page-{name}.png")
                self.assertGreater(Path(shot).stat().st_size, 0)

                # No bridge: a call is refused where the hosted page's would
                # be answered. (This engine gives the page an opaque origin,
                # which the bridge refuses anyway; the runtime refuses the
                # window's calls while its own page is shown as well.)
                call = self.probe(s, "try { return {ok: true, value: await"
                                  " window.__KESTROVA__.invoke('get_autostart', {})}; }"
                                  " catch (e) { return {ok: false, error: String(e)}; }")
                self.assertFalse(call["ok"], call)
                self.assertIn("not allowed", call["error"])
                # No page messages: one posted goes to the native listeners
                # and to nothing in the page.
                s.hook({"op": "eval", "script": (
                    "window.addEventListener('message', (e) => fetch(" + json.dumps(HOSTED_ORIGIN + "/record")
                    + ", {method: 'POST', body: JSON.stringify({kind: 'own-message', data: e.data})}));")})
                self.assertTrue(self.probe(s, "return {};") is not None)
                self.assertTrue(s.hook({"op": "native_events"})["ok"])
                message = {"type": "kestrova:folder-opened", "path": "/secret"}
                s.hook({"op": "post", "messages": [message]})
                deadline = time.monotonic() + 10
                while s.hook({"op": "native_events"})["value"] != [message]:
                    self.assertLess(time.monotonic(), deadline, "the message never went out")
                    time.sleep(0.05)
                self.assertTrue(self.probe(s, "return {};") is not None)
                self.assertEqual(s.records(kind="own-message"), [])

                if leave in ("button", "ctrl+r"):
                    # Once the service is up, trying again loads the home
                    # page (the window's own first retry is minutes away).
                    s.start_server(home_socket, name="home")
                    if leave == "button":
                        self.click(s, wid, page["button"]["x"] + page["button"]["w"] / 2,
                                   page["button"]["y"] + page["button"]["h"] / 2)
                    else:
                        s.key(wid, "ctrl+r")
                    loaded = self.wait_page(s, lambda p: p["hosted"], f"{leave} loaded nothing",
                                            timeout=20)
                    self.assertEqual(loaded["href"], home)
                    # What setup evaluates for the hosted page (the right-click
                    # menu) went into it, not into the own page before it.
                    self.assertFalse(page["menu"], page)
                    self.wait_page(s, lambda p: p["menu"], "the hosted page has no right-click menu")
                else:
                    # Another origin's failure keeps the engine's own page.
                    with reserve_port() as closed:
                        other = f"https://127.0.0.1:{closed.getsockname()[1]}/elsewhere"
                        s.hook({"op": "navigate", "url": other})
                        # The engine's page, like ours, is about:blank to its script.
                        engine = self.wait_page(
                            s, lambda p: p["text"] and "can't reach" not in p["text"],
                            "the other origin's failure showed nothing")
                        self.assertIn("127.0.0.1", engine["text"])
                        self.assertIsNone(engine["button"])

    def test_home_loads_by_itself_once_the_service_is_up(self):
        with self.own_session(first_retry_ms=None) as (s, home_socket):
            s.launch()
            s.main_window(timeout=30)
            self.wait_page(s, lambda p: "can't reach" in p["text"], "the own page never showed")
            s.start_server(home_socket, name="home")
            # The back-off's first retries come within 2 + 4 + 8 s.
            loaded = self.wait_page(s, lambda p: p["hosted"], "the home page never loaded",
                                    timeout=40)
            self.assertTrue(loaded["href"].endswith("/app"), loaded)

    def test_a_retry_that_waited_for_the_hidden_window_runs_when_a_later_launch_shows_it(self):
        with self.own_session(first_retry_ms=300, tray=True) as (s, home_socket):
            s.launch()
            wid = s.main_window(timeout=30)
            wait_for(lambda: s.find_icon(), what="the icon embedded in the tray")
            self.wait_page(s, lambda p: "can't reach" in p["text"], "the own page never showed")
            send_wm_delete(s.display, wid)
            wait_for(lambda: not s.is_viewable(wid), what="the window hidden in the tray")
            # The first retry comes due while the window is hidden, and waits
            # for it to be shown; nothing else would try again.
            time.sleep(1.5)
            s.start_server(home_socket, name="home")
            second = s.spawn([PROGRAM], name="second")
            self.assertEqual(second.wait(timeout=30), 0, s.log_text("second"))
            wait_for(lambda: s.is_viewable(wid), what="the window to be shown")
            loaded = self.wait_page(s, lambda p: p["hosted"], "the waiting retry never ran",
                                    timeout=15)
            self.assertTrue(loaded["href"].endswith("/app"), loaded)

    class _OwnSession:
        def __init__(self, first_retry_ms, **kwargs):
            self.home_socket = reserve_port()
            env = {"KESTROVA_TEST_PORT": str(self.home_socket.getsockname()[1])}
            if first_retry_ms:
                env["KESTROVA_TEST_FIRST_RETRY_MS"] = str(first_retry_ms)
            self.session = session(env=env, start_program=False, **kwargs)

        def __enter__(self):
            return self.session.__enter__(), self.home_socket

        def __exit__(self, *exc):
            try:
                return self.session.__exit__(*exc)
            finally:
                self.home_socket.close()

    def own_session(self, first_retry_ms=600000, **kwargs):
        return self._OwnSession(first_retry_ms, **kwargs)


if __name__ == "__main__":
    unittest.main()
