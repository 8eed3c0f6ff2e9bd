"""Page messages on an engine without a script world of the program's own
(WebView2 is Chromium): the page lane's delivery scripts, as the lane writes
them, run in the page's own world of headless Chromium.

A foreign top document that has replaced everything it can (postMessage,
addEventListener, dispatchEvent, EventTarget.prototype, JSON, getters and
setters on Object.prototype) receives nothing and sees none of its traps
touched; the home page receives every message exactly, in order.

  delivery.py DELIVERY_SCRIPTS_TOOL"""

import json
import subprocess
import sys

import pagetest
from chromium_engine import ChromiumEngine
from pagetest import LOCALHOST, OTHER, Failure, equal

# Texts as producers write them: nesting, every kind of value, characters
# that end scripts or lines, and enough of them for several deliveries.
SAMPLES = [
    '{"n":%d,"kind":"plain"}',
    '{"n":%d,"text":"</script><script>alert(1)</script>","quote":"\\"\'"}',
    '{"n":%d,"lines":"\u2028\u2029\\n","emoji":"\\ud83d\\ude00","nested":[[[{"a":null}]]]}',
    '{"n":%d,"big":1e308,"neg":-0.5,"t":true,"f":false,"empty":{},"list":[]}',
    '{"n":%d,"pad":"%s"}',
]


def messages(count):
    out = []
    for i in range(count):
        sample = SAMPLES[i % len(SAMPLES)]
        out.append(sample % ((i, "x" * 700) if "%s" in sample else i))
    return out


# Everything a page can replace, replaced with traps that say they were
# touched; the engine's own addEventListener and JSON are kept to listen
# with. Replaced, run and put back within one evaluation: the test's own
# driver needs some of it afterwards.
HOSTILE_BEFORE = r"""
  var touched = [];
  function trap(name) { return function () { touched.push(name); }; }
  var real = { add: EventTarget.prototype.addEventListener,
               dispatch: EventTarget.prototype.dispatchEvent,
               remove: EventTarget.prototype.removeEventListener,
               post: window.postMessage, json: window.JSON,
               customEvent: window.CustomEvent, fn: window.Function };
  var keys = ['n', 'kind', 'text', 'pad', 'origin', 'location', 'then', 'toJSON', 'valueOf',
              'toString'];
  window.__received = [];
  real.add.call(window, 'message', function (e) { window.__received.push(real.json.stringify(e.data)); });
  window.postMessage = trap('postMessage');
  EventTarget.prototype.addEventListener = trap('addEventListener');
  EventTarget.prototype.dispatchEvent = trap('dispatchEvent');
  EventTarget.prototype.removeEventListener = trap('removeEventListener');
  window.JSON = { parse: trap('JSON.parse'), stringify: trap('JSON.stringify') };
  keys.forEach(function (key) {
    Object.defineProperty(Object.prototype, key, {
      configurable: true, get: trap('get ' + key), set: trap('set ' + key) });
  });
  window.CustomEvent = trap('CustomEvent');
  window.Function = trap('Function');
  try { Object.defineProperty(window, 'location', { get: trap('location') }); } catch (err) {}
  try {
"""

HOSTILE_AFTER = r"""
  } finally {
    var said = touched.join(', ');
    keys.forEach(function (key) { delete Object.prototype[key]; });
    window.postMessage = real.post;
    EventTarget.prototype.addEventListener = real.add;
    EventTarget.prototype.dispatchEvent = real.dispatch;
    EventTarget.prototype.removeEventListener = real.remove;
    window.JSON = real.json;
    window.CustomEvent = real.customEvent;
    window.Function = real.fn;
  }
  return said;
"""

LISTEN = r"""
  window.__received = [];
  window.addEventListener('message', function (e) { window.__received.push(JSON.stringify(e.data)); });
  return true;
"""


def run_scripts(engine, scripts):
    for script in scripts:
        engine.js(script + "\nreturn true;")


def received(engine, count, timeout=10.0):
    """The page's message events, once `count` have come (or the time is up)."""
    body = ("return await new Promise(function (resolve) {"
            "  var end = Date.now() + %d;"
            "  (function look() {"
            "    if (window.__received.length >= %d || Date.now() > end) resolve(window.__received);"
            "    else setTimeout(look, 20);"
            "  })();"
            "});") % (int(timeout * 1000), count)
    return engine.js(body)


def main():
    tool = sys.argv[1]
    server = pagetest.PageServer()
    engine = ChromiumEngine("", server)
    failures = 0
    try:
        home = f"http://localhost:{server.port}"
        texts = messages(3000)
        scripts = json.loads(subprocess.run([tool, home], input="\n".join(texts) + "\n",
                                            capture_output=True, text=True, check=True).stdout)
        expected = [json.dumps(json.loads(t), separators=(",", ":"), ensure_ascii=False)
                    for t in texts]
        # Several deliveries, each within the lane's size.
        if len(scripts) < 2 or max(len(s.encode()) for s in scripts) > (60 << 10) + 512:
            raise Failure(f"expected several deliveries of at most 60 KiB, "
                          f"got {[len(s) for s in scripts]}")

        cases = [
            ("a hostile foreign page receives nothing and none of its traps is touched",
             OTHER, 0),
            ("the home page receives every message exactly, in order", LOCALHOST, len(expected)),
        ]
        for name, kind, count in cases:
            try:
                engine.open(kind)
                if count == 0:
                    said = engine.js(HOSTILE_BEFORE + "\n".join(scripts) + HOSTILE_AFTER)
                    equal(said, "", "traps touched")
                else:
                    engine.js(LISTEN)
                    run_scripts(engine, scripts)
                got = received(engine, count, timeout=10.0 if count else 1.0)
                if count == 0:
                    equal(got, [], "messages received")
                else:
                    # JSON.stringify in the page and json.dumps differ only
                    # in how they write numbers; compare values.
                    equal(len(got), len(expected), "message count")
                    equal([json.loads(g) for g in got], [json.loads(e) for e in expected],
                          "messages")
                print(f"ok   {name}")
            except Failure as failure:
                failures += 1
                print(f"FAIL {name}: {str(failure)[:2000]}")
    finally:
        engine.close()
        server.close()
    print(f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
