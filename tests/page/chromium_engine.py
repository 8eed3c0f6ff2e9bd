"""Headless Chromium driven through chromedriver's WebDriver HTTP protocol,
with the standard library only. Mouse input goes through WebDriver actions,
so the page sees trusted events."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from pagetest import LOCAL_CONTENT, LOCALHOST, OTHER, free_port

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WIDTH, HEIGHT = 800, 600


class ChromiumEngine:
    name = "chromium"

    def __init__(self, script, server):
        self.script = script
        self.server = server
        self.profile = tempfile.mkdtemp(prefix="kestrova-page-chromium-")
        self.port = free_port()
        self.driver = subprocess.Popen(
            [CHROMEDRIVER, f"--port={self.port}", "--allowed-ips=", "--allowed-origins="],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            self._wait_ready()
            args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={self.profile}", f"--window-size={WIDTH},{HEIGHT}",
                    # The local-content host is a plain name; it resolves to the fixture.
                    "--host-resolver-rules=MAP local 127.0.0.1"]
            caps = {"capabilities": {"alwaysMatch": {
                "browserName": "chrome",
                "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
            self.session = self._call("POST", "/session", caps, timeout=120)["sessionId"]
        except BaseException:
            self.close()
            raise

    # ---- WebDriver plumbing -----------------------------------------------------------
    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.driver.poll() is not None:
                raise RuntimeError("chromedriver exited at start")
            try:
                if self._call("GET", "/status", timeout=2).get("ready"):
                    return
            except (OSError, urllib.error.URLError):
                pass
            time.sleep(0.05)
        raise RuntimeError("chromedriver never became ready")

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as err:
            raise RuntimeError(f"{method} {path}: {err.read().decode(errors='replace')[:400]}") from None

    def _session(self, method, path, body=None, timeout=30):
        return self._call(method, f"/session/{self.session}{path}", body, timeout)

    # ---- the engine interface -----------------------------------------------------------
    def open(self, kind):
        host = {LOCALHOST: "localhost", LOCAL_CONTENT: "local", OTHER: "127.0.0.1"}[kind]
        self._session("POST", "/window/rect", {"width": WIDTH, "height": HEIGHT})
        self._session("POST", "/url", {"url": f"http://{host}:{self.server.port}/index.html"})
        self._session("POST", "/actions", {"actions": [self._pointer([
            {"type": "pointerMove", "x": 1, "y": 1, "origin": "viewport"}])]})
        self.evaluate_menu_script()

    def evaluate_menu_script(self):
        self._session("POST", "/execute/sync", {"script": self.script, "args": []})

    def js(self, body):
        return self._session("POST", "/execute/sync",
                             {"script": "return (async function () {" + body + "})();", "args": []})

    @staticmethod
    def _pointer(steps):
        return {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                "actions": steps}

    def _press(self, x, y, button):
        self._session("POST", "/actions", {"actions": [self._pointer([
            {"type": "pointerMove", "x": int(x), "y": int(y), "origin": "viewport"},
            {"type": "pointerDown", "button": button},
            {"type": "pointerUp", "button": button}])]})

    def right_click(self, x, y):
        self._press(x, y, 2)

    def click(self, x, y):
        self._press(x, y, 0)

    def move(self, x, y):
        self._session("POST", "/actions", {"actions": [self._pointer([
            {"type": "pointerMove", "x": int(x), "y": int(y), "origin": "viewport"}])]})

    def window_size(self):
        return self.js("return [innerWidth, innerHeight];")

    def resize(self, width, height):
        # The window's outer size moves by the same amount as the viewport.
        w, h = self.window_size()
        rect = self._session("GET", "/window/rect")
        self._session("POST", "/window/rect", {"width": rect["width"] + width - w,
                                               "height": rect["height"] + height - h})

    def allow_clipboard_reads(self, allowed):
        self._session("POST", "/permissions", {"descriptor": {"name": "clipboard-read"},
                                               "state": "granted" if allowed else "denied"})

    def put_desktop_clipboard(self, text, utf8_string_only=False):
        # Headless Chromium keeps a clipboard of its own; no other program can
        # write to it.
        return False

    def clipboard_requests(self):
        # Chromium answers from the permission set above without asking.
        return None

    def native_menus(self):
        # Headless Chromium draws no menu of its own; the page checks stand alone.
        return None

    def close(self):
        if self.session:
            try:
                self._call("DELETE", f"/session/{self.session}", timeout=30)
            except Exception:
                pass
            self.session = None
        if self.driver.poll() is None:
            os.killpg(self.driver.pid, signal.SIGTERM)
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
                self.driver.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
