"""The application menu and the folder flow, driven with keys as a person would."""

import os
import tempfile
import time
import unittest

from common import HOME, OTHER_ORIGIN, record_script, screenshot, session

FOLDER_MESSAGES = ("kestrova:folder-opened", "kestrova:watcher-started", "kestrova:file-changed")


def page_messages(s, under=None):
    """Folder messages so far; with `under`, only those about that tree."""
    def about(data):
        paths = data.get("paths") or [data.get("path")]
        return under is None or all(p == under or p.startswith(under + os.sep) for p in paths)
    return [r["data"] for r in s.records(kind="message")
            if isinstance(r.get("data"), dict) and r["data"].get("type") in FOLDER_MESSAGES
            and about(r["data"])]


def wait_page_messages(s, count, under=None, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = page_messages(s, under)
        if len(got) >= count:
            return got
        time.sleep(0.1)
    raise AssertionError(f"expected {count} folder messages, got {page_messages(s, under)}")


def changed(kind, path):
    return {"type": "kestrova:file-changed", "kind": kind, "paths": [path]}


def opened(path):
    return [{"type": "kestrova:folder-opened", "path": path},
            {"type": "kestrova:watcher-started", "path": path}]


class MenuTest(unittest.TestCase):
    def open_dialog(self, s, wid):
        """Ctrl+O in the main window; returns the folder dialog's window."""
        before = set(s.find_windows("."))
        s.key(wid, "ctrl+o")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            new = [w for w in s.find_windows(".") if w not in before and s._is_top_level(w)]
            if new:
                return new[0]
            time.sleep(0.1)
        raise AssertionError("no folder dialog appeared")

    @staticmethod
    def wait_new_window(s, before, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            new = [w for w in s.find_windows(".") if w not in before]
            if new:
                return new[0]
            time.sleep(0.05)
        raise AssertionError("no new window appeared")

    def accept(self, s, dialog):
        """Open as the dialog stands: chooses the folder it is showing."""
        s.focus(dialog)
        s._x(["xdotool", "key", "--delay", "50", "alt+o"])

    def pick(self, s, dialog, folder):
        s.focus(dialog)
        s._x(["xdotool", "key", "--delay", "50", "ctrl+l"])
        s.type_text(folder + "/")
        s._x(["xdotool", "key", "--delay", "100", "Delete", "alt+o"])

    def test_open_folder_streams_changes_and_cancel_posts_nothing(self):
        with tempfile.TemporaryDirectory(prefix="kestrova-e2e-") as tmp:
            folder = os.path.join(tmp, "proj é")
            os.mkdir(folder)
            with session() as s:
                wid = s.main_window(timeout=30)
                s.wait_records(lambda r: r, kind="load", timeout=30)
                home = str(s.home)

                dialog = self.open_dialog(s, wid)
                screenshot(s, "folder-dialog.png")
                s.focus(dialog)
                s._x(["xdotool", "key", "--delay", "100", "Escape", "Escape"])

                # The first dialog of a run opens in the home folder, where
                # Open chooses that folder. Had the cancel above posted
                # anything, it would come first.
                self.accept(s, self.open_dialog(s, wid))
                self.assertEqual(wait_page_messages(s, 2)[:2], opened(home))

                self.pick(s, self.open_dialog(s, wid), folder)
                self.assertEqual(wait_page_messages(s, 2, folder), opened(folder))

                sub = os.path.join(folder, "sub")
                os.mkdir(sub)
                # Let the new folder be watched before anything happens in it.
                wait_page_messages(s, 3, folder)
                with open(os.path.join(sub, "a.txt"), "w"):
                    pass
                os.rename(os.path.join(sub, "a.txt"), os.path.join(folder, "b.txt"))
                os.remove(os.path.join(folder, "b.txt"))
                os.rmdir(sub)
                got = wait_page_messages(s, 8, folder)[2:]
                self.assertEqual(got, [
                    changed("Create(Any)", sub),
                    changed("Create(Any)", os.path.join(sub, "a.txt")),
                    changed("Modify(Name(From))", os.path.join(sub, "a.txt")),
                    changed("Modify(Name(To))", os.path.join(folder, "b.txt")),
                    changed("Remove(Any)", os.path.join(folder, "b.txt")),
                    changed("Remove(Any)", sub),
                ])

                # The next dialog opens where the last choice was made.
                self.accept(s, self.open_dialog(s, wid))
                self.assertEqual(wait_page_messages(s, 10, folder)[8:], opened(folder))

                # The folder itself goes: each of its two watches says so, once.
                os.rmdir(folder)
                self.assertEqual(wait_page_messages(s, 12, folder)[10:],
                                 [changed("Remove(Any)", folder)] * 2)

    def test_menu_keys_reload_home_devtools_quit(self):
        with session() as s:
            wid = s.main_window(timeout=30)
            s.wait_records(lambda r: r, kind="load", timeout=30)

            # The menu bar, opened on File and on View, for the record.
            x, y, _, _ = s.window_geometry(wid)
            for dx, name in ((20, "file-menu.png"), (62, "view-menu.png")):
                before = set(s.find_windows("."))
                s._x(["xdotool", "mousemove", str(x + dx), str(y + 12), "click", "1"])
                self.wait_new_window(s, before)
                screenshot(s, name)
                s._x(["xdotool", "key", "Escape"])

            s.key(wid, "ctrl+r")
            loads = s.wait_records(lambda r: len(r) >= 2, kind="load")
            self.assertEqual(loads[1]["href"], HOME)

            s.hook({"op": "navigate", "url": OTHER_ORIGIN + "/other"})
            s.wait_records(lambda r: r, kind="other-load", timeout=15)
            s.key(wid, "ctrl+Home")
            loads = s.wait_records(lambda r: len(r) >= 3, kind="load")
            self.assertEqual(loads[2]["href"], HOME)

            # F12 opens nothing: no new window, and no inspector docked inside
            # this one, which would take part of the page's viewport. Docking
            # takes a few seconds, so the viewport is watched for a while: absence
            # has no event to wait for.
            viewport = record_script(
                "return {kind: 'viewport', width: innerWidth, height: innerHeight,"
                " href: location.href};")
            shown = ("width", "height", "href")
            s.hook({"op": "eval", "script": viewport})
            before = s.wait_records(lambda r: r, kind="viewport")[0]
            windows = set(s.find_windows("."))
            geometry = s.window_geometry(wid)
            s.key(wid, "F12")
            for probe in range(2, 10):
                time.sleep(0.5)
                s.hook({"op": "eval", "script": viewport})
                after = s.wait_records(lambda r: len(r) >= probe, kind="viewport")[probe - 1]
                self.assertEqual([after[k] for k in shown], [before[k] for k in shown])
            self.assertEqual(set(s.find_windows(".")), windows)
            self.assertEqual(s.window_geometry(wid), geometry)
            self.assertEqual(len(s.records(kind="load")), 3)

            s.key(wid, "ctrl+q")
            self.assertEqual(s.wait_exit(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
