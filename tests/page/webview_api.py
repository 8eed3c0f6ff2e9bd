"""The Windows web view's page API in the engine WebView2 is made of: the
scripts the backend adds to every document (as the build makes them), in
headless Chromium, over a stand-in chrome.webview that keeps what the page
posts and answers as the host does (PostWebMessageAsString: a message event
whose data is the text).

  webview_api.py WEBVIEW_SCRIPTS_TOOL"""

import json
import subprocess
import sys

import pagetest
from chromium_engine import ChromiumEngine
from pagetest import LOCALHOST, Failure, equal

# What the runtime puts in every document before the added scripts run.
STAND_IN = r"""
  var target = new EventTarget();
  window.__sent = [];
  window.chrome = { webview: {
    postMessage: function (text) { window.__sent.push(text); },
    addEventListener: function (type, fn) { target.addEventListener(type, fn); }
  } };
  window.__answer = function (text) {
    var e = new Event('message');
    e.data = text;
    target.dispatchEvent(e);
  };
  return true;
"""

# Calls the API and settles: {ok, value} once the promise settles.
SETTLE = r"""
  function settle(p) {
    return p.then(function (v) { return { ok: true, value: v }; },
                  function (v) { return { ok: false, value: String(v) }; });
  }
"""


def case_answers(e):
    e.js("window.__p = __KESTROVA__.invoke('ping', {a: 1}); return true;")
    equal(e.js("return window.__sent;"), ['{"id":1,"cmd":"ping","args":{"a":1}}'], "request sent")
    e.js("window.__answer('{\"id\":1,\"ok\":true,\"value\":\"pong\"}'); return true;")
    equal(e.js(SETTLE + "return await settle(window.__p);"), {"ok": True, "value": "pong"},
          "answer")
    e.js("window.__p = __KESTROVA__.invoke('ping'); return true;")
    e.js("window.__answer('{\"id\":2,\"ok\":false,\"value\":\"not allowed\"}'); return true;")
    equal(e.js(SETTLE + "return await settle(window.__p);"), {"ok": False, "value": "not allowed"},
          "refusal")


def case_page_replaces_the_transport(e):
    # Replaced after the scripts ran: the transport captured what it uses.
    e.js("""
      EventTarget.prototype.addEventListener = function () { throw new Error('replaced'); };
      window.chrome.webview.postMessage = function () { throw new Error('replaced'); };
      window.__p = __KESTROVA__.invoke('ping');
      return true;""")
    equal(len(e.js("return window.__sent;")), 1, "requests sent")
    e.js("window.__answer('{\"id\":1,\"ok\":true,\"value\":3}'); return true;")
    equal(e.js(SETTLE + "return await settle(window.__p);"), {"ok": True, "value": 3}, "answer")


def case_application_events(e):
    e.js("""
      window.__heard = [];
      window.__p = __KESTROVA__.event.listen('tick', function (ev) { window.__heard.push(ev); });
      return true;""")
    equal(json.loads(e.js("return window.__sent[0];"))["cmd"], "event.listen", "listen request")
    e.js("window.__answer('{\"id\":1,\"ok\":true,\"value\":7}'); return true;")
    e.js(SETTLE + "await settle(window.__p); return true;")
    deliver = ("document.dispatchEvent(new CustomEvent('__kestrova_reply', {detail: "
               "JSON.stringify({event: 7, name: 'tick', payload: {n: %d}})})); return true;")
    e.js(deliver % 1)
    # document.open() drops the document's listeners, the transport's too.
    e.js("document.open(); document.write('<p>reopened</p>'); document.close(); return true;")
    e.js("await new Promise(function (r) { setTimeout(r, 50); }); return true;")
    e.js(deliver % 2)
    equal(e.js("return window.__heard;"),
          [{"event": "tick", "id": 7, "payload": {"n": 1}},
           {"event": "tick", "id": 7, "payload": {"n": 2}}], "events heard")


def case_no_webview(e):
    # A document without chrome.webview (none to call): every call settles.
    equal(e.js(SETTLE + "return await settle(__KESTROVA__.invoke('ping'));"),
          {"ok": False, "value": "the bridge is not available in this document"}, "call")


CASES = [
    ("a call is posted as its text and settles with the host's answer", case_answers, True),
    ("a page that replaced the transport's parts still calls", case_page_replaces_the_transport,
     True),
    ("application events reach listeners, also after document.open()", case_application_events,
     True),
    ("without chrome.webview every call settles", case_no_webview, False),
]


def main():
    scripts = json.loads(subprocess.run([sys.argv[1]], capture_output=True, text=True,
                                        check=True).stdout)
    server = pagetest.PageServer()
    engine = ChromiumEngine("", server)
    failures = 0
    try:
        for name, case, with_webview in CASES:
            try:
                engine.open(LOCALHOST)
                if with_webview:
                    engine.js(STAND_IN)
                engine.js(scripts["state"] + "\n" + scripts["api"] + "\nreturn true;")
                case(engine)
                print(f"ok   {name}")
            except (Failure, RuntimeError) as failure:
                failures += 1
                print(f"FAIL {name}: {str(failure)[:2000]}")
    finally:
        engine.close()
        server.close()
    print(f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
