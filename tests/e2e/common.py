"""What every end-to-end test shares: where the program is, and small probes."""

import json
import os
import time
import unittest

from harness import Session, reserve_port

PROGRAM = os.environ.get("KESTROVA_PROGRAM", "")
BUILD_DIR = os.environ.get("KESTROVA_BUILD_DIR", "")
# The build's host name, served on a port of this run's own: the socket stays
# bound for the whole run, so runs side by side never meet on one port.
PORT_SOCKET = reserve_port()
PORT = PORT_SOCKET.getsockname()[1]
SERVICE_HOST = os.environ.get("KESTROVA_SERVICE_HOST", "localhost").split(":")[0] + f":{PORT}"
HOME = f"https://{SERVICE_HOST}/app"
HOSTED_ORIGIN = f"https://{SERVICE_HOST}"
LOCAL_PAGE = "kestrova://local/index.html"
# Same fixture server, another origin.
OTHER_ORIGIN = f"https://127.0.0.1:{PORT}"


SCREENSHOTS = os.environ.get("KESTROVA_SCREENSHOTS", "")


def screenshot(s, name):
    """Keeps a screenshot where a person can look at it after the run
    (KESTROVA_SCREENSHOTS, the build folder's screenshots/ by default)."""
    folder = SCREENSHOTS or os.path.join(BUILD_DIR, "screenshots")
    os.makedirs(folder, exist_ok=True)
    return s.screenshot(os.path.join(folder, name))


def session(**kwargs):
    if not PROGRAM or not BUILD_DIR:
        raise unittest.SkipTest("KESTROVA_PROGRAM and KESTROVA_BUILD_DIR are set by ctest")
    return Session(PROGRAM, BUILD_DIR, port_socket=PORT_SOCKET, **kwargs)


def record_script(body, fixture=HOSTED_ORIGIN):
    """A script that runs `body` (which may await) and posts what it returns
    to the fixture, from any page. Errors are recorded too."""
    return (
        "(async () => { let rec; try { rec = await (async () => {" + body + "})(); }"
        " catch (e) { rec = {kind: 'probe-error', error: String(e && e.message || e)}; }"
        f" await fetch({json.dumps(fixture + '/record')}, {{method: 'POST',"
        " headers: {'Content-Type': 'application/json'}, body: JSON.stringify(rec)}); })();"
    )


def wait_local_page(s, timeout=10):
    """Navigates the main window to the local content and keeps it there: the
    local page forwards after 500 ms, so the probe clears its timer first."""
    s.hook({"op": "navigate", "window": "main", "url": LOCAL_PAGE})
    deadline = time.monotonic() + timeout
    marker = f"local-ready-{time.monotonic_ns()}"
    while time.monotonic() < deadline:
        s.hook({"op": "eval", "window": "main", "script": record_script(
            "if (location.protocol !== 'kestrova:') return {kind: 'not-yet'};"
            "for (let i = 1; i < 1000; i++) clearTimeout(i);"
            f"return {{kind: {json.dumps(marker)}, href: location.href}};")})
        time.sleep(0.05)
        if s.records(kind=marker):
            return
    raise AssertionError("the main window never showed the local content")
