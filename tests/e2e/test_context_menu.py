"""The right-click menu in the real program: shown on the page the window
opened on, acting on the page and the desktop's clipboard, gone once the
document is replaced; clipboard reads only for the hosted page after a click."""

import json
import subprocess
import time
import unittest
from pathlib import Path

from common import HOME, OTHER_ORIGIN, SERVICE_HOST, record_script, screenshot, session

FIELDS_PAGE = Path(__file__).resolve().parents[1] / "fixture" / "pages" / "fields-app.html"
CLIPBOARD_OWNER = Path(__file__).resolve().parent / "clipboard_owner.py"
# What the right-click menu's Paste sends; page script can send it as well.
ASK_PASTE = """const f = document.getElementById('target'); f.focus();
document.dispatchEvent(new CustomEvent('__kestrova_paste', {cancelable: true}));
return {};"""
LABELS = ["Reload", "Toggle DevTools", None, "Copy", "Paste", "Select All", None,
          f"Back to {SERVICE_HOST}/app"]

# What a probe reports about the page: the menu, the fields, the document.
STATE = """
const rect = (el) => { const r = el.getBoundingClientRect();
  return {x: r.left, y: r.top, w: r.width, h: r.height}; };
const menus = document.querySelectorAll('.kestrova-ctx');
const m = menus[0];
return {guard: !!window.__KESTROVA_CTXMENU__, menus: menus.length,
  menu: m ? rect(m) : null,
  items: m ? [...m.children].map((c) => ({label: c.className === 'sep' ? null : c.textContent,
    cls: c.className, rect: rect(c), color: getComputedStyle(c).color})) : [],
  source: rect(document.getElementById('source')), target: rect(document.getElementById('target')),
  values: [document.getElementById('source').value, document.getElementById('target').value],
  loadId: window.loadId, href: location.href};
"""


class ContextMenuTest(unittest.TestCase):
    def probe(self, s, body=STATE, origin=None, timeout=10):
        """Runs `body` in the main window's page; returns what it returned."""
        kind = f"probe-{time.monotonic_ns()}"
        script = (f"const out = await (async () => {{{body}}})();"
                  f"out.kind = {json.dumps(kind)}; return out;")
        script = record_script(script, origin) if origin else record_script(script)
        s.hook({"op": "eval", "script": script})
        recs = s.wait_records(lambda r: any(x.get("kind") in (kind, "probe-error") for x in r),
                              timeout=timeout)
        errors = [x for x in recs if x.get("kind") == "probe-error"]
        self.assertEqual(errors, [], "a probe failed in the page")
        return next(x for x in recs if x.get("kind") == kind)

    def wait_state(self, s, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            state = self.probe(s)
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                self.fail(f"{what}: page state {json.dumps(state)[:2000]}")
            time.sleep(0.1)

    def click(self, s, x, y, button=1):
        x, y = int(x), int(y)
        here = s._x(["xdotool", "getmouselocation", "--shell"]).stdout
        # --sync waits for the pointer to move, which it never does when it
        # is already there.
        move = ["mousemove"] if f"X={x}\nY={y}\n" in here else ["mousemove", "--sync"]
        s._x(["xdotool", *move, str(x), str(y), "click", str(button)])

    def start(self, s):
        """Waits for the first document; returns (window, page-to-screen offset)."""
        wid = s.main_window(timeout=30)
        s.wait_records(lambda r: r, kind="load", timeout=30)
        wx, wy, ww, wh = s.window_geometry(wid)
        s.focus(wid)
        # Where a press on the screen lands in the page.
        px, py = wx + ww // 2, wy + wh - 120
        self.click(s, px, py)
        press = s.wait_records(lambda r: r, kind="press")[-1]
        return wid, (px - press["x"], py - press["y"])

    def open_menu(self, s, offset, x, y):
        """Right-clicks at page point (x, y); returns the page state with the menu open."""
        self.click(s, x + offset[0], y + offset[1], button=3)
        return self.wait_state(s, lambda st: st["menus"] == 1 and st["menu"]["x"] == x,
                               "no menu where the right-click was")

    def screenshot_menu(self, s, offset, state, name):
        """Keeps a screenshot once the open menu is on the screen: light
        labels on a dark ground in its area (an unpainted view is all white)."""
        r = state["menu"]
        crop = f"{int(r['w'])}x{int(r['h'])}+{int(r['x'] + offset[0])}+{int(r['y'] + offset[1])}"
        deadline = time.monotonic() + 15
        while True:
            path = screenshot(s, name)
            levels = s._x(["convert", path, "-crop", crop, "-colorspace", "Gray",
                           "-format", "%[fx:minima] %[fx:maxima]", "info:"], timeout=30).stdout
            darkest, brightest = map(float, levels.split())
            if darkest < 0.2 and brightest > 0.85:
                return path
            if time.monotonic() > deadline:
                self.fail(f"the menu never showed on the screen (levels {levels})")
            time.sleep(0.2)

    def choose(self, s, offset, state, label):
        item = next(i for i in state["items"] if i["label"] == label)
        r = item["rect"]
        self.click(s, r["x"] + r["w"] / 2 + offset[0], r["y"] + r["h"] / 2 + offset[1])

    def clipboard(self, s):
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=s._base_env(),
                             capture_output=True, text=True, timeout=10, check=False)
        return out.stdout

    def clipboard_targets(self, s):
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"],
                             env=s._base_env(), capture_output=True, text=True, timeout=10,
                             check=False)
        return out.stdout.split()

    def own_clipboard(self, s, command, text):
        """Starts a clipboard owner for `text` (its file is the last argument)."""
        path = s.tmp / f"clip-{time.monotonic_ns()}.txt"
        path.write_text(text)
        s.spawn([*command, path])
        deadline = time.monotonic() + 10
        while self.clipboard(s) != text:
            self.assertLess(time.monotonic(), deadline, "the owner never took the clipboard")
            time.sleep(0.1)

    def no_custom_menu_after_right_click(self, s, offset, name):
        state = self.probe(s)
        self.assertFalse(state["guard"], "the new document still has the script")
        self.click(s, 300 + offset[0], 300 + offset[1], button=3)
        # The web view's own menu is a native popup; the page gets nothing.
        time.sleep(0.5)  # the absence of a menu cannot be waited for
        screenshot(s, name)
        s._x(["xdotool", "key", "Escape"])
        state = self.probe(s)
        self.assertEqual(state["menus"], 0)
        self.assertFalse(state["guard"])

    def test_menu_on_first_page_clipboard_round_trip_and_reload(self):
        text = f"kestrova clip {time.monotonic_ns()}"
        with session(page=FIELDS_PAGE) as s:
            wid, offset = self.start(s)
            state = self.wait_state(s, lambda st: st["guard"], "the menu script never ran")
            loads = s.records(kind="load")
            self.assertEqual(len(loads), 1, "the script ran in a document that was replaced")
            self.assertEqual(state["loadId"], loads[0]["id"])

            state = self.open_menu(s, offset, 500, 260)
            self.screenshot_menu(s, offset, state, "context-menu-start.png")
            self.assertEqual([i["label"] for i in state["items"]], LABELS)
            toggle = state["items"][1]
            self.assertEqual(toggle["cls"], "item dev-only")
            self.assertEqual(toggle["color"], "rgb(176, 176, 184)")
            self.assertEqual(state["menu"]["y"], 260)

            # Copy: type into the first field, Select All and Copy from the menu.
            src, dst = state["source"], state["target"]
            self.click(s, src["x"] + 20 + offset[0], src["y"] + src["h"] / 2 + offset[1])
            self.wait_state(s, lambda st: st["menus"] == 0, "a click left the menu open")
            s.type_text(text)
            self.wait_state(s, lambda st: st["values"][0] == text, "typing did not reach the field")
            at = (src["x"] + 40, src["y"] + src["h"] / 2)
            self.choose(s, offset, self.open_menu(s, offset, *at), "Select All")
            self.choose(s, offset, self.open_menu(s, offset, *at), "Copy")
            deadline = time.monotonic() + 10
            while self.clipboard(s) != text and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(self.clipboard(s), text)

            # Paste into the second field through the desktop clipboard.
            self.click(s, dst["x"] + 20 + offset[0], dst["y"] + dst["h"] / 2 + offset[1])
            self.choose(s, offset, self.open_menu(s, offset, dst["x"] + 40, dst["y"] + 10), "Paste")
            state = self.wait_state(s, lambda st: st["values"][1] == text,
                                    "Paste did not insert the clipboard's text")
            self.assertEqual(state["menus"], 0)
            screenshot(s, "context-menu-pasted.png")

            # Reload replaces the document; the new one has the web view's menu.
            first = state["loadId"]
            self.choose(s, offset, self.open_menu(s, offset, 500, 260), "Reload")
            s.wait_records(lambda r: len(r) >= 2, kind="load")
            self.wait_state(s, lambda st: st["loadId"] not in (None, first), "no reload")
            self.no_custom_menu_after_right_click(s, offset, "context-menu-after-reload.png")

    def test_developer_item_and_way_home(self):
        with session(page=FIELDS_PAGE) as s:
            wid, offset = self.start(s)
            state = self.wait_state(s, lambda st: st["guard"], "the menu script never ran")
            first = state["loadId"]
            # See what the menu asks of the page API, and how it is answered.
            self.probe(s, """
              const api = window.__KESTROVA__; const invoke = api.invoke;
              api.invoke = function (cmd, args) {
                const p = invoke.call(this, cmd, args);
                kestrovaRecord({kind: 'invoke', cmd: cmd, args: args});
                p.then((v) => kestrovaRecord({kind: 'settled', ok: true, value: v === undefined ? null : v}),
                       (e) => kestrovaRecord({kind: 'settled', ok: false, error: String(e && e.message || e)}));
                return p;
              };
              return {};""")
            self.choose(s, offset, self.open_menu(s, offset, 500, 260), "Toggle DevTools")
            invoked = s.wait_records(lambda r: r, kind="invoke")
            self.assertEqual([(i["cmd"], i["args"]) for i in invoked], [("toggle_devtools", {})])
            settled = s.wait_records(lambda r: r, kind="settled")
            self.assertEqual(len(settled), 1)
            if settled[0]["ok"]:
                self.assertIsNone(settled[0]["value"])
            print("toggle_devtools settled with", settled[0])
            # Nothing changed: the same document, no inspector window.
            time.sleep(0.5)  # give an inspector, were it opened, time to map
            state = self.probe(s)
            self.assertEqual((state["loadId"], state["menus"]), (first, 0))
            self.assertEqual(s.find_windows("Inspector"), [])
            self.assertEqual(len(s.records(kind="load")), 1)

            self.choose(s, offset, self.open_menu(s, offset, 500, 260),
                        f"Back to {SERVICE_HOST}/app")
            s.wait_records(lambda r: len(r) >= 2, kind="load")
            state = self.wait_state(s, lambda st: st["loadId"] not in (None, first), "not home")
            self.assertEqual(state["href"], HOME)
            self.no_custom_menu_after_right_click(s, offset, "context-menu-after-home.png")

    def test_paste_takes_what_the_paste_shortcut_would_from_either_kind_of_owner(self):
        owners = [
            # Terminal tools: UTF8_STRING alone, which the page's clipboard
            # API reads as empty.
            ("xclip", ["xclip", "-quiet", "-selection", "clipboard"], ["TARGETS", "UTF8_STRING"]),
            # A GTK program: text/plain;charset=utf-8 among others.
            ("gtk", ["/usr/bin/python3", CLIPBOARD_OWNER], ["text/plain;charset=utf-8"]),
        ]
        with session(page=FIELDS_PAGE) as s:
            wid, offset = self.start(s)
            state = self.wait_state(s, lambda st: st["guard"], "the menu script never ran")
            dst = state["target"]
            for name, command, targets in owners:
                text = f"pasted from {name} {time.monotonic_ns()}"
                self.own_clipboard(s, command, text)
                offered = self.clipboard_targets(s)
                if name == "xclip":
                    self.assertEqual(offered, targets)
                else:
                    self.assertTrue(set(targets) <= set(offered), offered)
                self.probe(s, "document.getElementById('target').value = ''; return {};")
                self.click(s, dst["x"] + 20 + offset[0], dst["y"] + dst["h"] / 2 + offset[1])
                self.choose(s, offset, self.open_menu(s, offset, dst["x"] + 40, dst["y"] + 10),
                            "Paste")
                state = self.wait_state(s, lambda st: st["values"][1] == text,
                                        f"Paste did not insert the text of the {name} owner")
                self.assertEqual(state["values"][0], "")

    def test_paste_requests_need_a_click_in_the_hosted_page(self):
        seed = f"seeded {time.monotonic_ns()}"
        with session(page=FIELDS_PAGE) as s:
            self.own_clipboard(s, ["xclip", "-quiet", "-selection", "clipboard"], seed)
            s.main_window(timeout=30)
            s.wait_records(lambda r: r, kind="load", timeout=30)
            # Asked with no click behind it: nothing. Page script may ask, as
            # it may read the clipboard, right after a click: then the text
            # arrives, once. The page asks only after its first request has
            # reached the program, so the first would have pasted first.
            self.probe(s, ASK_PASTE)
            wid, offset = self.start(s)
            self.probe(s, ASK_PASTE)
            state = self.wait_state(s, lambda st: st["values"][1] != "", "no paste after a click")
            self.assertEqual(state["values"][1], seed)

            # A page of another origin in the same window, after a click: nothing.
            s.hook({"op": "navigate", "window": "main", "url": OTHER_ORIGIN + "/app"})
            s.wait_records(lambda r: any(x["href"].startswith(OTHER_ORIGIN) for x in r), kind="load",
                           timeout=15)
            presses = len(s.records(kind="press"))
            self.click(s, 600 + offset[0], 300 + offset[1])
            s.wait_records(lambda r: len(r) > presses, kind="press")
            self.probe(s, ASK_PASTE, origin=OTHER_ORIGIN)
            # The probe below reaches the page after anything the request
            # would have made the program do there.
            state = self.probe(s, origin=OTHER_ORIGIN)
            self.assertTrue(state["href"].startswith(OTHER_ORIGIN), state["href"])
            self.assertEqual(state["values"], ["", ""])

    def test_clipboard_reads_need_a_click_in_the_hosted_page(self):
        read_on_click = """
          document.addEventListener('click', () => navigator.clipboard.readText().then(
            (t) => kestrovaRecord({kind: 'read', origin: location.origin, ok: true, text: t}),
            (e) => kestrovaRecord({kind: 'read', origin: location.origin, ok: false, error: String(e)})));
          return {};"""
        read_now = """
          try { return {ok: true, text: await navigator.clipboard.readText()}; }
          catch (e) { return {ok: false, error: String(e)}; }"""
        seed = f"seeded {time.monotonic_ns()}"
        with session(page=FIELDS_PAGE) as s:
            seed_file = s.tmp / "seed.txt"
            seed_file.write_text(seed)
            # Owns the clipboard, in the foreground, until the session ends.
            s.spawn(["xclip", "-quiet", "-selection", "clipboard", "-t", "text/plain;charset=utf-8",
                     seed_file], name="xclip")
            deadline = time.monotonic() + 10
            while self.clipboard(s) != seed and time.monotonic() < deadline:
                time.sleep(0.1)
            s.main_window(timeout=30)
            s.wait_records(lambda r: r, kind="load", timeout=30)
            # Without a click: refused, even for the hosted page.
            state = self.probe(s, read_now)
            self.assertFalse(state["ok"], state)
            wid, offset = self.start(s)

            # After a click in the hosted page: allowed.
            self.probe(s, read_on_click)
            self.click(s, 600 + offset[0], 300 + offset[1])
            read = s.wait_records(lambda r: r, kind="read")[0]
            self.assertEqual((read["ok"], read.get("text")), (True, seed), read)

            # A page of another origin in the same window, after a click: refused.
            s.hook({"op": "navigate", "window": "main", "url": OTHER_ORIGIN + "/app"})
            s.wait_records(lambda r: any(x["href"].startswith(OTHER_ORIGIN) for x in r), kind="load",
                           timeout=15)
            self.probe(s, read_on_click, origin=OTHER_ORIGIN)
            self.click(s, 600 + offset[0], 300 + offset[1])
            reads = s.wait_records(lambda r: len(r) >= 2, kind="read")
            self.assertEqual(reads[1]["origin"], OTHER_ORIGIN)
            self.assertFalse(reads[1]["ok"], reads[1])


if __name__ == "__main__":
    unittest.main()
