"""The page boundary in the real program: hostile pages on another origin,
malformed and oversized bridge calls, new-window requests, and page messages
across navigations."""

import json
import os
import stat
import time
import unittest

from common import HOME, HOSTED_ORIGIN, OTHER_ORIGIN, record_script, session


def folder_messages(tag, n):
    return [{"type": "kestrova:folder-opened", "path": f"/home/user/{tag}/{i}"} for i in range(n)]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class BoundaryTest(unittest.TestCase):
    def hook_ok(self, s, request):
        reply = s.hook(request)
        self.assertTrue(reply.get("ok"), reply)
        return reply.get("value")

    def marker(self, s, kind, fixture):
        """Runs `kestrovaRecord` in the shown page and waits for it: the page's
        own queue keeps order with what the page recorded before."""
        s.hook({"op": "eval", "script": f"kestrovaRecord({{kind: {json.dumps(kind)}}});"})
        s.wait_records(lambda r: r, kind=kind, timeout=15)

    def test_foreign_top_page_rewriting_its_world_reads_no_messages(self):
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            s.hook({"op": "navigate", "url": OTHER_ORIGIN + "/attack"})
            loaded = s.wait_records(lambda r: r, kind="attack-load", timeout=15)[0]
            self.assertEqual(loaded["origin"], OTHER_ORIGIN)
            self.hook_ok(s, {"op": "post", "messages": folder_messages("secret", 50), "threads": 2})
            # The deliveries were handed to the web view before either marker
            # was evaluated; the second one is recorded after anything the
            # attack recorded while they ran.
            self.marker(s, "attack-alive-1", OTHER_ORIGIN)
            self.marker(s, "attack-alive-2", OTHER_ORIGIN)
            self.assertEqual(s.records(kind="attack-leak"), [])
            self.assertEqual(s.records(kind="attack-message"), [])

            # Back home, the hosted page gets every message exactly.
            s.hook({"op": "navigate", "url": HOSTED_ORIGIN + "/app"})
            s.wait_records(lambda r: len(r) >= 2, kind="load", timeout=30)
            sent = folder_messages("home", 20)
            self.hook_ok(s, {"op": "post", "messages": sent})
            got = s.wait_records(lambda r: len(r) >= 20, kind="message", timeout=15)
            self.assertEqual([m["data"] for m in got], sent)
            self.assertTrue(all(m["origin"] == HOSTED_ORIGIN and m["self"] for m in got), got[:2])
            self.assertEqual(s.records(kind="attack-leak"), [])

    def test_malformed_and_oversized_calls_each_settle_with_a_clear_error(self):
        # (name, script returning a promise, expected error text or fragment)
        deep = "let v = 1; for (let i = 0; i < 40; i++) v = [v];"
        cases = [
            ("nested too deeply", deep + "return __KESTROVA__.invoke('window.title', {v});",
             "bridge request nested too deeply: over 32 levels"),
            ("far too deep for the relay to re-encode",
             "return raw('{\"id\":\"deep\",\"cmd\":\"window.title\",\"args\":' + '['.repeat(2000)"
             " + ']'.repeat(2000) + '}', 'deep');",
             "bridge request nested too deeply: over 32 levels"),
            ("over the size limit", "return __KESTROVA__.invoke('get_autostart', {s: 'x'.repeat(4200)});",
             "bridge request too large: over 4096 characters"),
            ("over the limit once re-encoded",
             "return raw('{\"id\":\"sur\",\"cmd\":\"get_autostart\",\"args\":{\"s\":\"'"
             " + '\\ud800'.repeat(800) + '\"}}', 'sur');",
             "bridge request too large: over 4096 characters"),
            ("name that is not a string", "return raw('{\"id\":\"num\",\"cmd\":5}', 'num');",
             "malformed bridge request: the command name must be a string"),
            ("NUL in the name", "return __KESTROVA__.invoke('a\\u0000b', {});",
             'command "a\\u0000b" not found'),
            ("lone surrogate in the name", "return __KESTROVA__.invoke('a\\ud800', {});",
             "surrogate"),
            ("a long name", "return __KESTROVA__.invoke('n'.repeat(4000), {});",
             'command "' + "n" * 48 + '"\u2026 not found'),
        ]
        body = (
            "function raw(text, id) { return new Promise((resolve, reject) => {"
            " document.addEventListener('__kestrova_reply', function on(e) {"
            "  const r = JSON.parse(e.detail); if (r.id !== id) return;"
            "  document.removeEventListener('__kestrova_reply', on);"
            "  r.ok ? resolve(r.value) : reject(r.value); });"
            " document.dispatchEvent(new CustomEvent('__kestrova_invoke', {detail: text})); }); }"
            "const timeout = (ms) => new Promise((_, reject) => setTimeout(() => reject('unsettled'), ms));"
            "const out = [];"
        )
        for name, script, _ in cases:
            body += (f"try {{ out.push({{name: {json.dumps(name)}, ok: true, value: await Promise.race(["
                     f"(async () => {{ {script} }})(), timeout(10000)])}}); }}"
                     f" catch (e) {{ out.push({{name: {json.dumps(name)}, ok: false, error: String(e)}}); }}")
        # Many calls at once: some run, the rest are refused, all settle.
        body += (
            "const many = await Promise.all(Array.from({length: 200}, () => Promise.race(["
            " __KESTROVA__.invoke('window.title', {}), timeout(10000)]).then(() => 'ok', e => String(e))));"
            "const crowd = {}; for (const m of many) crowd[m] = (crowd[m] || 0) + 1;"
            # A call on its way when document.open() drops every listener
            # still settles, and so does one made after it.
            "const across = __KESTROVA__.invoke('get_autostart', {}).then(v => ({ok: true, value: v}),"
            " e => ({ok: false, error: String(e)}));"
            "document.open(); document.write('<p>reopened</p>'); document.close();"
            "const acrossOpen = await Promise.race([across, timeout(10000).catch(e => e)]);"
            "let reopened; try { await Promise.race([__KESTROVA__.invoke('window.title', {}), timeout(10000)]);"
            " reopened = 'resolved'; } catch (e) { reopened = String(e); }"
            "return {kind: 'malformed', results: out, crowd, reopened, acrossOpen};"
        )
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            start = rss_kib(s.program_pid)
            s.hook({"op": "eval", "script": record_script(body)}, timeout=60)
            got = s.wait_records(lambda r: r, kind="malformed", timeout=90)[0]
            results = {r["name"]: r for r in got["results"]}
            for name, _, expected in cases:
                self.assertFalse(results[name]["ok"], results[name])
                self.assertIn(expected, results[name]["error"], name)
                self.assertNotEqual(results[name]["error"], "unsettled", name)
            # The first ones reach native code and get its answer.
            answered = f'window.title not allowed on window "main" for origin {HOSTED_ORIGIN}'
            refused = "too many bridge requests in flight: at most 64"
            self.assertEqual(set(got["crowd"]), {answered, refused}, got["crowd"])
            # Answered by native code, or refused at once where the engine
            # dropped the relay's listener too; never left waiting.
            self.assertEqual(got["acrossOpen"], {"ok": True, "value": False})
            self.assertIn(got["reopened"],
                          [answered, "the bridge is not available in this document"])

            # Still answering the user: the accelerator opens the folder dialog.
            wid = s.main_window()
            before = set(s.find_windows("."))
            s.key(wid, "ctrl+o")
            deadline = time.monotonic() + 15
            while not [w for w in s.find_windows(".") if w not in before and s._is_top_level(w)]:
                self.assertLess(time.monotonic(), deadline, "no folder dialog appeared")
                time.sleep(0.1)
            # Oversized requests were refused before they reached this process.
            self.assertLess(rss_kib(s.program_pid), start + 100 * 1024)

    def test_a_stream_of_calls_never_keeps_the_folder_dialog_from_the_user(self):
        # (page, load record, size of the argument): far over the size limit
        # from a foreign page and from the home page, and just under it from
        # the home page, whose calls native code reads and answers.
        cases = [(OTHER_ORIGIN + "/other", "other-load", 1_000_000),
                 (HOME, "load", 1_000_000),
                 (HOME, "load", 4_000)]
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            wid = s.main_window()
            for page, load, size in cases:
                with self.subTest(page=page, size=size):
                    s.clear_records()
                    s.hook({"op": "navigate", "url": page})
                    s.wait_records(lambda r: r, kind=load, timeout=30)
                    # Each call sends the next as it settles, for up to 40 s.
                    s.hook({"op": "eval", "script": record_script(
                        f"const big = 'x'.repeat({size}); window.streamUntil = Date.now() + 40000;"
                        "let settled = 0;"
                        "const one = () => { if (Date.now() < window.streamUntil)"
                        " __KESTROVA__.invoke('no_such_cmd', {big}).finally(() => { settled++; one(); }); };"
                        "for (let i = 0; i < 64; i++) one();"
                        "await new Promise(r => setTimeout(r, 1000));"
                        "return {kind: 'streaming', settled};")})
                    streaming = s.wait_records(lambda r: r, kind="streaming", timeout=30)[0]
                    self.assertGreater(streaming["settled"], 0)
                    before = set(s.find_windows("."))
                    s.key(wid, "ctrl+o")
                    deadline = time.monotonic() + 10
                    dialogs = []
                    while not dialogs:
                        self.assertLess(time.monotonic(), deadline,
                                        "the folder dialog waited for the stream of calls")
                        time.sleep(0.1)
                        dialogs = [w for w in s.find_windows(".")
                                   if w not in before and s._is_top_level(w)]
                    s.key(dialogs[0], "Escape")
                    s.hook({"op": "eval", "script": "window.streamUntil = 0;"})
                    while dialogs[0] in s.find_windows("."):
                        self.assertLess(time.monotonic(), deadline + 10, "the dialog stayed")
                        time.sleep(0.1)

    def test_new_window_requests_open_in_the_default_browser(self):
        with session(start_program=False) as s:
            opened = s.tmp / "opened.txt"
            recorder = s.tmp / "browser.sh"
            recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
            recorder.chmod(recorder.stat().st_mode | stat.S_IXUSR)
            apps = s.home / ".local" / "share" / "applications"
            apps.mkdir(parents=True, exist_ok=True)
            (apps / "test-browser.desktop").write_text(
                "[Desktop Entry]\nType=Application\nName=Test browser\n"
                f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
            config = s.home / ".config"
            config.mkdir(parents=True, exist_ok=True)
            (config / "mimeapps.list").write_text(
                "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                "x-scheme-handler/https=test-browser.desktop\n")
            s.launch()
            s.wait_records(lambda r: r, kind="load", timeout=30)
            windows = set(s.find_windows("."))
            s.hook({"op": "eval", "script": record_script(
                "const a = document.createElement('a'); a.href = 'https://example.test/linked';"
                " a.target = '_blank'; a.textContent = 'x'; document.body.appendChild(a); a.click();"
                "const w = window.open('http://example.test/opened');"
                "const f = window.open('file:///etc/passwd');"
                "const j = window.open('javascript:alert(1)');"
                "return {kind: 'opened', returned: [w, f, j].map(x => x === null), href: location.href};")})
            rec = s.wait_records(lambda r: r, kind="opened", timeout=15)[0]
            self.assertEqual(rec["returned"], [True, True, True])
            deadline = time.monotonic() + 15
            expected = ["http://example.test/opened", "https://example.test/linked"]
            lines = []
            while time.monotonic() < deadline:
                lines = sorted(opened.read_text().split()) if opened.exists() else []
                if len(lines) >= 2:
                    break
                time.sleep(0.1)
            self.assertEqual(lines, expected)
            # No web view of ours was made for them, and the page stayed.
            self.assertEqual(set(s.find_windows(".")) - windows, set())
            self.assertTrue(rec["href"].startswith(HOSTED_ORIGIN + "/app"), rec)

    def test_burst_across_a_navigation_away_and_back(self):
        with session() as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            first = [{"type": "kestrova:file-changed", "n": i} for i in range(3000)]
            self.hook_ok(s, {"op": "post", "messages": first})
            s.hook({"op": "navigate", "url": OTHER_ORIGIN + "/other"})
            s.wait_records(lambda r: r, kind="other-load", timeout=15)
            away = [{"type": "kestrova:file-changed", "n": 3000 + i} for i in range(1000)]
            self.hook_ok(s, {"op": "post", "messages": away})
            s.hook({"op": "navigate", "url": HOSTED_ORIGIN + "/app"})
            s.wait_records(lambda r: len(r) >= 2, kind="load", timeout=30)
            last = [{"type": "kestrova:file-changed", "n": 4000 + i} for i in range(3000)]
            self.hook_ok(s, {"op": "post", "messages": last})
            got = s.wait_records(lambda r: r and r[-1]["data"]["n"] == 6999, kind="message", timeout=60)
            numbers = [m["data"]["n"] for m in got]
            # In order, none twice; everything posted once the home page was
            # back arrives.
            self.assertEqual(numbers, sorted(set(numbers)))
            self.assertEqual([n for n in numbers if n >= 4000], list(range(4000, 7000)))
            self.marker(s, "home-alive", HOSTED_ORIGIN)
            self.assertEqual(s.records(kind="other-message"), [])


if __name__ == "__main__":
    unittest.main()
