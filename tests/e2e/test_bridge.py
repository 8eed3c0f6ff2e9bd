"""Page messages and the script bridge, in the real program."""

import json
import unittest

from common import (HOME, HOSTED_ORIGIN, OTHER_ORIGIN, record_script, session,
                    wait_local_page)

REPLACEMENT = "\ufffd"

# Calls made from a page; each records {kind: 'call', cmd, ok, value|error}.
CALLS = [
    ("window.title", {}),
    ("path.join", {"paths": ["/a", "b/../c"]}),
    ("event.listen", {"event": "kestrova"}),
    ("tray.new", {}),
    ("dialog.open", {"options": {}}),
    ("updater.check", {}),
    ("no_such_command_here", {}),
]


def calls_script(calls):
    body = "const out = [];"
    for cmd, args in calls:
        body += (f"try {{ out.push({{cmd: {json.dumps(cmd)}, ok: true,"
                 f" value: await window.__KESTROVA__.invoke({json.dumps(cmd)}, {json.dumps(args)})}}); }}"
                 f" catch (e) {{ out.push({{cmd: {json.dumps(cmd)}, ok: false, error: String(e)}}); }}")
    body += "return {kind: 'calls', results: out};"
    return record_script(body)


# Keeps 64 calls in flight for `run_ms`, sending the next as each settles, and
# reports how many settled, the slowest, and any that took over a second.
IN_FLIGHT_SCRIPT = """
const N = 64, RUN_MS = %d, LATE_MS = 1000;
const start = performance.now();
const pending = new Map();
let next = 0, sent = 0, settled = 0, late = 0, worst = 0, refused = 0, lateSeen = 0;
function one() {
  const id = next++, at = performance.now();
  pending.set(id, at);
  sent++;
  window.__KESTROVA__.invoke('no_such_cmd', {s: '0123456789'}).catch(() => { refused++; })
    .finally(() => {
      const took = performance.now() - at;
      pending.delete(id);
      settled++;
      worst = Math.max(worst, took);
      if (took > LATE_MS) late++;
      if (performance.now() - start < RUN_MS) one();
    });
}
for (let i = 0; i < N; i++) one();
// A call that never settles never reaches the counts above: look for it.
await new Promise((done) => {
  const timer = setInterval(() => {
    const now = performance.now();
    for (const at of pending.values()) if (now - at > LATE_MS) { lateSeen++; break; }
    if ((now - start >= RUN_MS && pending.size === 0) || now - start >= RUN_MS + 5000) {
      clearInterval(timer);
      done();
    }
  }, 100);
});
return {kind: 'in-flight', sent, settled, refused, late, lateSeen, worst: Math.round(worst),
        pending: pending.size};
"""


class BridgeTest(unittest.TestCase):
    def hook_ok(self, s, request):
        reply = s.hook(request)
        self.assertTrue(reply.get("ok"), reply)
        return reply.get("value")

    def test_page_receives_messages_equal_to_what_was_posted(self):
        hostile = [
            {"type": "kestrova:folder-opened", "path": "C:\\Work\\site"},
            {"type": "kestrova:file-changed", "kind": "Create(Any)",
             "paths": ["/t/quote\"d", "/t/tab\there", "/t/line\nfeed", "/t/\x01\x1f",
                       "/t/Grüße 東京 😀", "/t/sep\u2028arator", "/t/</script>'); alert(1); //"]},
            {"type": "kestrova:autostart-changed", "enabled": False},
        ]
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            self.hook_ok(s, {"op": "post", "messages": hostile})
            # Raw bytes that are not UTF-8 arrive with U+FFFD in their place.
            self.hook_ok(s, {"op": "post_path", "type": "kestrova:folder-opened",
                             "bytes": list(b"/t/caf\xc3\xa9-\xff-\xc3")})
            got = s.wait_records(lambda r: len(r) >= 4, kind="message")
            self.assertEqual([m["data"] for m in got[:3]], hostile)
            self.assertEqual(got[3]["data"], {"type": "kestrova:folder-opened",
                                              "path": f"/t/café-{REPLACEMENT}-{REPLACEMENT}"})
            self.assertTrue(all(m["origin"] == HOSTED_ORIGIN for m in got))

    def test_each_threads_messages_arrive_in_order(self):
        threads, total = 4, 2000
        messages = [{"type": "kestrova:file-changed", "kind": "Modify(Any)",
                     "paths": [f"/t/{i % threads}/{i // threads}"]} for i in range(total)]
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            self.hook_ok(s, {"op": "post", "messages": messages, "threads": threads})
            got = s.wait_records(lambda r: len(r) >= total, kind="message", timeout=30)
            self.assertEqual(len(got), total)
            seen = {t: [] for t in range(threads)}
            for m in got:
                t, i = m["data"]["paths"][0].split("/")[2:]
                seen[int(t)].append(int(i))
            for t in range(threads):
                self.assertEqual(seen[t], list(range(total // threads)))

    def test_iframes_have_no_bridge_of_their_own(self):
        """Frames, of any origin, get no bridge object and no message handler.
        A same-origin frame can still reach the top document's bridge through
        `parent` (it can run any script in that document anyway); such a call
        is the top document's call, checked for the top document's origin and
        window, and answered exactly as the top document's own would be."""
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            s.hook({"op": "eval", "script": (
                "for (const src of ['/frame', " + json.dumps(OTHER_ORIGIN + "/frame") + "]) {"
                " const f = document.createElement('iframe'); f.src = src;"
                " document.body.appendChild(f); }")})
            frames = s.wait_records(lambda r: len(r) >= 2, kind="frame")
            self.assertEqual(sorted(f["origin"] for f in frames), sorted([HOSTED_ORIGIN, OTHER_ORIGIN]))
            for frame in frames:
                self.assertEqual(frame["bridge"]["globals"], [], frame)
                self.assertFalse(frame["bridge"]["messageHandlers"], frame)
            # The top page itself does have it.
            s.hook({"op": "eval", "script": record_script(
                "return {kind: 'top', has: typeof window.__KESTROVA__.invoke};")})
            self.assertEqual(s.wait_records(lambda r: r, kind="top")[0]["has"], "function")

            settle = ".then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}))"
            s.hook({"op": "eval", "script": record_script(
                "const f = document.querySelector('iframe[src=\"/frame\"]');"
                "const viaParent = await f.contentWindow.eval("
                + json.dumps("parent.__KESTROVA__.invoke('window.title', {})" + settle) + ");"
                "const own = await window.__KESTROVA__.invoke('window.title', {})" + settle + ";"
                "return {kind: 'via-parent', frame: viaParent, top: own};")})
            via = s.wait_records(lambda r: r, kind="via-parent")[0]
            self.assertEqual(via["frame"], via["top"])
            self.assertEqual(via["frame"], {
                "ok": False,
                "error": f'window.title not allowed on window "main" for origin {HOSTED_ORIGIN}'})

    def test_hosted_page_is_refused_builtins_local_content_is_not(self):
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            s.hook({"op": "eval", "script": calls_script(CALLS)})
            hosted = {c["cmd"]: c for c in s.wait_records(lambda r: r, kind="calls")[0]["results"]}
            for cmd, _ in CALLS[:-1]:
                self.assertFalse(hosted[cmd]["ok"], cmd)
                self.assertIn("not allowed", hosted[cmd]["error"], cmd)
            self.assertEqual(hosted["no_such_command_here"]["error"],
                             "command no_such_command_here not found")

            wait_local_page(s)
            s.hook({"op": "eval", "script": calls_script(CALLS)})
            local = {c["cmd"]: c
                     for c in s.wait_records(lambda r: len(r) >= 2, kind="calls")[1]["results"]}
            self.assertEqual(local["window.title"], {"cmd": "window.title", "ok": True, "value": "Kestrova"})
            self.assertEqual(local["path.join"]["value"], "/a/c")
            self.assertTrue(local["event.listen"]["ok"])
            for cmd in ("tray.new", "dialog.open"):
                self.assertIn("not available yet", local[cmd]["error"], cmd)
            self.assertIn("not allowed", local["updater.check"]["error"])
            self.assertIn("not found", local["no_such_command_here"]["error"])

    def test_page_event_reaches_local_and_native_listeners(self):
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            self.assertEqual(self.hook_ok(s, {"op": "native_events"}), [])
            wait_local_page(s)
            s.hook({"op": "eval", "script": record_script(
                "await window.__KESTROVA__.event.listen('kestrova', (e) => fetch("
                + json.dumps(HOSTED_ORIGIN + "/record") + ", {method: 'POST',"
                " body: JSON.stringify({kind: 'event', name: e.event, payload: e.payload})}));"
                "return {kind: 'listening'};")})
            s.wait_records(lambda r: r, kind="listening")
            message = {"type": "kestrova:watcher-started", "path": "/t/é"}
            self.hook_ok(s, {"op": "post", "messages": [message]})
            event = s.wait_records(lambda r: r, kind="event")[0]
            self.assertEqual((event["name"], event["payload"]), ("kestrova", message))
            self.assertEqual(self.hook_ok(s, {"op": "native_events"}), [message])

    def test_calls_kept_in_flight_settle_within_a_second(self):
        """A page that keeps 64 calls in flight, sending each anew as it
        settles: every call settles, none takes over a second, on the home
        page (answered by the program) and on a foreign one (refused in the
        web process)."""
        run_ms = 30000
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            for origin, url in ((HOSTED_ORIGIN, None), (OTHER_ORIGIN, OTHER_ORIGIN + "/other")):
                with self.subTest(origin=origin):
                    if url:
                        s.hook({"op": "navigate", "url": url})
                        s.wait_records(lambda r: r, kind="other-load", timeout=15)
                    s.clear_records()
                    s.hook({"op": "eval", "script": record_script(
                        IN_FLIGHT_SCRIPT % run_ms, fixture=origin)})
                    got = s.wait_records(lambda r: r, kind="in-flight",
                                         timeout=run_ms / 1000 + 30)[0]
                    self.assertEqual(got["pending"], 0, got)
                    self.assertEqual((got["late"], got["lateSeen"]), (0, 0), got)
                    self.assertEqual(got["settled"], got["sent"], got)
                    self.assertEqual(got["refused"], got["sent"], got)
                    # It did keep the bridge busy.
                    self.assertGreater(got["sent"], 5000, got)
                    print(f"{origin}: {got['sent']} calls, slowest {got['worst']} ms")

    def test_other_origin_gets_no_messages_and_no_commands(self):
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            s.hook({"op": "navigate", "url": OTHER_ORIGIN + "/other"})
            loaded = s.wait_records(lambda r: r, kind="other-load", timeout=15)[0]
            self.assertEqual(loaded["origin"], OTHER_ORIGIN)
            invoke = s.wait_records(lambda r: r, kind="other-invoke", timeout=15)[0]
            self.assertFalse(invoke["ok"])
            self.hook_ok(s, {"op": "post", "messages": [{"type": "kestrova:folder-opened", "path": "/secret"}]})
            # The page's own record queue keeps order: a marker queued after the
            # post arrives after anything the page recorded for the message.
            s.hook({"op": "eval", "script": "kestrovaRecord({kind: 'other-alive'});"})
            s.wait_records(lambda r: r, kind="other-alive")
            self.assertEqual(s.records(kind="other-message"), [])


if __name__ == "__main__":
    unittest.main()
