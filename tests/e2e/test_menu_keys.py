"""The menu's shortcuts against editors in the page: in a text field the page
gets Ctrl+Home and F12 first and the menu acts only on what the page leaves
unused; outside the fields, and for the other shortcuts everywhere, the menu
acts first as it always did."""

import json
import time
import unittest
from pathlib import Path

from common import HOME, record_script, session

EDITOR_PAGE = Path(__file__).resolve().parents[1] / "fixture" / "pages" / "editor-app.html"

FIELDS = """
const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect();
  return {x: r.left, y: r.top, w: r.width, h: r.height}; };
const editor = document.getElementById('editor'), plain = document.getElementById('plain');
return {editor: rect('editor'), rich: rect('rich'), plain: rect('plain'), text: rect('text'),
  frame: rect('frame'), values: {editor: editor.value, plain: plain.value,
  rich: document.getElementById('rich').textContent},
  carets: {editor: editor.selectionStart, plain: plain.selectionStart},
  focus: document.activeElement.id, loadId: loadId, href: location.href};
"""


class MenuKeysTest(unittest.TestCase):
    def probe(self, s, body=FIELDS):
        kind = f"probe-{time.monotonic_ns()}"
        s.hook({"op": "eval", "script": record_script(
            f"const out = await (async () => {{{body}}})(); out.kind = {json.dumps(kind)}; return out;")})
        recs = s.wait_records(lambda r: any(x.get("kind") in (kind, "probe-error") for x in r))
        self.assertEqual([x for x in recs if x.get("kind") == "probe-error"], [])
        return next(x for x in recs if x.get("kind") == kind)

    def wait_probe(self, s, predicate, what, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            state = self.probe(s)
            if predicate(state):
                return state
            if time.monotonic() > deadline:
                self.fail(f"{what}: page state {json.dumps(state)[:1500]}")
            time.sleep(0.1)

    def click(self, s, x, y):
        x, y = int(x + self.offset[0]), int(y + self.offset[1])
        here = s._x(["xdotool", "getmouselocation", "--shell"]).stdout
        # --sync waits for a move, which never comes when the pointer is there.
        move = ["mousemove"] if f"X={x}\nY={y}\n" in here else ["mousemove", "--sync"]
        s._x(["xdotool", *move, str(x), str(y), "click", "1"])

    def start(self, s):
        self.wid = s.main_window(timeout=30)
        s.wait_records(lambda r: r, kind="load", timeout=30)
        s.wait_records(lambda r: r, kind="edit-frame", timeout=15)
        wx, wy, ww, wh = s.window_geometry(self.wid)
        s.focus(self.wid)
        px, py = wx + ww // 2, wy + wh - 60
        self.offset = (0, 0)
        self.click(s, px, py)
        press = s.wait_records(lambda r: r, kind="press")[-1]
        self.offset = (px - press["x"], py - press["y"])
        # Menu picks so far are the start's; from here on each test reads its own.
        s.hook({"op": "menu_picks"})
        return self.probe(s)

    def into(self, s, field, rect, text=None):
        """Clicks into a field (as a person would) and types `text` there."""
        focused = len([r for r in s.records(kind="focus") if r["target"] == field])
        self.click(s, rect["x"] + 30, rect["y"] + rect["h"] / 2)
        s.wait_records(lambda r: len([x for x in r if x["target"] == field]) > focused, kind="focus")
        if text:
            typed = len([r for r in s.records(kind="key") if r["target"] == field])
            s.type_text(text)
            self.wait_probe(s, lambda st: st["values"][field] == text, f"typing into {field}")
            # Every key typed is on record before the test goes on.
            s.wait_records(lambda r: len([x for x in r if x["target"] == field]) >= typed + len(text),
                           kind="key")

    def keys_seen(self, s, since):
        """The keys the page saw since record `since`, but for the modifiers
        and the marks press() types: (key, target, kept)."""
        return [(r["key"], r["target"], r["kept"]) for r in s.records(kind="key")[since:]
                if r["key"] not in ("Control", "Shift")]

    def press(self, s, key):
        """Presses `key`; returns once the page has seen a key typed after it
        (so that everything the first key caused has happened)."""
        marks = len(s.records(kind="key"))
        s.key(self.wid, key, "shift")
        s.wait_records(lambda r: any(x["key"] == "Shift" for x in r[marks:]), kind="key")

    def menu_picks(self, s):
        reply = s.hook({"op": "menu_picks"})
        self.assertTrue(reply["ok"], reply)
        return reply["value"]

    def test_editing_keys_go_to_the_page_first_in_fields(self):
        with session(page=EDITOR_PAGE) as s:
            state = self.start(s)
            first = state["loadId"]

            # An editor that uses both keys: it gets them, keeps them, and
            # nothing else happens; what was typed stays.
            self.into(s, "editor", state["editor"], "typed in the editor")
            seen = len(s.records(kind="key"))
            self.press(s, "ctrl+Home")
            self.press(s, "F12")
            self.assertEqual(self.keys_seen(s, seen), [("Control+Home", "editor", True),
                                                       ("F12", "editor", True)])
            state = self.probe(s)
            self.assertEqual((state["loadId"], state["values"]["editor"], state["carets"]["editor"]),
                             (first, "typed in the editor", len("typed in the editor")))
            self.assertEqual(self.menu_picks(s), [])

            # Editable content that keeps Ctrl+Home.
            self.into(s, "rich", state["rich"], "rich text")
            seen = len(s.records(kind="key"))
            self.press(s, "ctrl+Home")
            self.assertEqual(self.keys_seen(s, seen), [("Control+Home", "rich", True)])
            self.assertEqual(self.probe(s)["values"]["rich"], "rich text")

            # A field whose page keeps nothing: Ctrl+Home is the field's own
            # (the caret goes to the start), so the menu does not act; F12
            # is nobody's, so the menu item acts once the page has seen it,
            # and the next key still reaches the page.
            self.into(s, "plain", state["plain"], "plain words")
            seen = len(s.records(kind="key"))
            self.press(s, "ctrl+Home")
            state = self.probe(s)
            self.assertEqual((state["loadId"], state["values"]["plain"], state["carets"]["plain"]),
                             (first, "plain words", 0))
            self.assertEqual(self.menu_picks(s), [])
            self.press(s, "F12")
            self.assertEqual(self.menu_picks(s), ["devtools"])
            s.type_text("x")
            self.wait_probe(s, lambda st: st["values"]["plain"] == "xplain words",
                            "the key after F12 did not reach the field")
            self.assertEqual(self.keys_seen(s, seen), [("Control+Home", "plain", False),
                                                       ("F12", "plain", False), ("x", "plain", False)])

            # A field in a frame of another origin gets them first as well.
            frame = state["frame"]
            pressed = len(s.records(kind="frame-focus"))
            self.click(s, frame["x"] + 40, frame["y"] + frame["h"] / 2)
            s.wait_records(lambda r: len(r) > pressed, kind="frame-focus")
            s.type_text("framed")
            s.wait_records(lambda r: any(x["key"] == "d" for x in r), kind="frame-key")
            s.key(self.wid, "ctrl+Home", "F12", "y")
            keys = s.wait_records(lambda r: any(x["key"] == "y" for x in r), kind="frame-key")
            self.assertEqual([k["key"] for k in keys if k["key"] in ("Control+Home", "F12", "y")],
                             ["Control+Home", "F12", "y"])
            self.assertEqual(self.menu_picks(s), ["devtools"])
            self.assertEqual(self.probe(s)["loadId"], first)
            self.assertEqual(len(s.records(kind="load")), 1)

    def test_outside_fields_and_other_shortcuts_the_menu_acts_first(self):
        with session(page=EDITOR_PAGE) as s:
            state = self.start(s)
            first = state["loadId"]

            # Ctrl+O from inside a field: the folder dialog, and the page
            # never sees the O.
            self.into(s, "editor", state["editor"], "kept")
            seen = len(s.records(kind="key"))
            before = set(s.find_windows("."))
            s.key(self.wid, "ctrl+o")
            deadline = time.monotonic() + 15
            while not [w for w in s.find_windows(".") if w not in before and s._is_top_level(w)]:
                self.assertLess(time.monotonic(), deadline, "no folder dialog from inside a field")
                time.sleep(0.1)
            dialog = [w for w in s.find_windows(".") if w not in before and s._is_top_level(w)][0]
            s.focus(dialog)
            s._x(["xdotool", "key", "--delay", "100", "Escape", "Escape"])
            self.assertEqual(self.menu_picks(s), ["open_folder"])
            # Whatever of the Escapes reached the page, the key pressed after
            # them is its last; nothing before them is the page's.
            self.press(s, "Escape")
            self.assertEqual({k[0] for k in self.keys_seen(s, seen)}, {"Escape"})
            self.assertEqual(self.probe(s)["values"]["editor"], "kept")

            # Outside the fields the page would keep both keys, and gets
            # neither: F12 is the menu's, Ctrl+Home goes home.
            text = state["text"]
            self.click(s, text["x"] + 10, text["y"] + text["h"] / 2)
            self.wait_probe(s, lambda st: st["focus"] == "", "the focus did not leave the field")
            seen = len(s.records(kind="key"))
            s.key(self.wid, "F12")
            deadline = time.monotonic() + 10
            picks = []
            while not picks and time.monotonic() < deadline:
                picks = self.menu_picks(s)
                time.sleep(0.1)
            self.assertEqual(picks, ["devtools"])
            s.key(self.wid, "ctrl+Home")
            loads = s.wait_records(lambda r: len(r) >= 2, kind="load")
            self.assertEqual(loads[1]["href"], HOME)
            self.assertNotEqual(loads[1]["id"], first)
            self.assertEqual(self.keys_seen(s, seen), [])


if __name__ == "__main__":
    unittest.main()
