"""The page's web process dies (killed, aborted, or a real invalid write
inside it) and the page comes back by itself: bridge calls, page messages,
folder events and the menu's keys work in the new document; what the user
asks for while the page is gone reaches the new one; three deaths within a
minute leave the program's own page, whose button brings the page back. And
a network process that is killed and started again still trusts the test
build's pinned certificate."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

from common import HOME, HOSTED_ORIGIN, record_script, screenshot, session
from harness import proc_stats
import test_menu_watch
import test_own_page
import test_tray
from test_menu_watch import changed, opened, wait_page_messages
from test_tray import send_wm_delete, wait_for

KILLS = ("SIGKILL", "SIGABRT", "invalid write")


def children(pid, name):
    """Live child processes of `pid` whose program is `name`."""
    found = []
    for child, fields in proc_stats():
        if int(fields[1]) != pid or fields[0] == "Z":
            continue
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]) == name.encode():
            found.append(child)
    return found


def page_process(s):
    """The web process of the program's one window."""
    return wait_for(lambda: len(children(s.program_pid, "WebKitWebProcess")) == 1
                    and children(s.program_pid, "WebKitWebProcess")[0],
                    what="one web process")


def end_process(pid, how):
    """Ends `pid` as `how` says; returns when it is on its way out."""
    if how == "invalid write":
        # The process itself writes to address 0: gdb makes it call memset
        # there and, on leaving, hands it the fault it got.
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex",
                               "call (void)memset((void*)0, 1, 1)"],
                              capture_output=True, text=True, timeout=120)
        if "SIGSEGV" not in done.stdout + done.stderr:
            raise AssertionError("gdb did not make the process fault:\n" + done.stdout
                                 + done.stderr)
    else:
        os.kill(pid, getattr(signal, how))


def loads(s):
    return s.records(kind="load")


def wait_loads(s, count, timeout=30):
    return s.wait_records(lambda r: len(r) >= count, kind="load", timeout=timeout)


def crash(s):
    """SIGKILLs the page's process and returns once it is gone."""
    pid = page_process(s)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: pid not in children(s.program_pid, "WebKitWebProcess"),
             what="the web process gone")


def app_requests(s):
    return [r for r in s.records(kind="request") if r["path"].split("?")[0] == "/app"]


# 64 calls at once, each recorded as it settles: {ok, value|error}.
MANY_CALLS = record_script(
    "const timeout = new Promise((_, reject) => setTimeout(() => reject('unsettled'), 10000));"
    "const calls = Array.from({length: 64}, () => Promise.race("
    "[__KESTROVA__.invoke('get_autostart', {}), timeout]).then(v => ({ok: true, value: v}),"
    " e => ({ok: false, error: String(e)})));"
    "return {kind: 'calls', results: await Promise.all(calls)};")


class PageCrashTest(unittest.TestCase):
    # The folder dialog, driven as the menu's tests drive it.
    open_dialog = test_menu_watch.MenuTest.open_dialog
    pick = test_menu_watch.MenuTest.pick

    def test_the_page_comes_back_by_itself_and_everything_works_in_it(self):
        for how in KILLS:
            with self.subTest(how), session() as s:
                wid = s.main_window(timeout=30)
                wait_loads(s, 1)
                folder = str(s.tmp / "watched")
                os.mkdir(folder)
                # A watch from before the death goes on into the new page.
                self.pick(s, self.open_dialog(s, wid), folder)
                self.assertEqual(wait_page_messages(s, 2, folder), opened(folder))
                # Calls keep the bridge full while the process dies.
                s.hook({"op": "eval", "script": (
                    "let settled = 0; const one = () => __KESTROVA__.invoke('get_autostart', {})"
                    ".finally(() => { if (++settled === 500) kestrovaRecord({kind: 'streaming'});"
                    " one(); });"
                    "for (let i = 0; i < 64; i++) one();")})
                s.wait_records(lambda r: r, kind="streaming")

                # And page messages: deliveries on their way when it dies
                # must not keep the ones after it waiting.
                flood = [{"type": "kestrova:file-changed", "kind": "Modify(Any)",
                          "paths": [f"/flood/{i}"]} for i in range(20000)]
                self.assertEqual(s.hook({"op": "post", "messages": flood}, timeout=30),
                                 {"ok": True, "value": len(flood)})

                pid = page_process(s)
                end_process(pid, how)
                ended = time.monotonic()
                back = wait_loads(s, 2, timeout=5)[1]
                print(f"\n{how}: page back {time.monotonic() - ended:.2f} s after the end",
                      file=sys.stderr)
                self.assertEqual(back["href"], HOME)
                self.assertNotEqual(page_process(s), pid)

                # The calls the old document had in flight are not counted
                # against the new one: all of 64 at once are answered.
                s.hook({"op": "eval", "script": MANY_CALLS})
                calls = s.wait_records(lambda r: r, kind="calls", timeout=20)[0]["results"]
                self.assertEqual(calls, [{"ok": True, "value": False}] * 64)
                # Page messages, from the watch and from a new Open Folder.
                with open(os.path.join(folder, "after.txt"), "w"):
                    pass
                self.assertEqual(wait_page_messages(s, 3, folder)[2:],
                                 [changed("Create(Any)", os.path.join(folder, "after.txt"))])
                self.pick(s, self.open_dialog(s, wid), folder)
                self.assertEqual(wait_page_messages(s, 5, folder)[3:], opened(folder))
                # The menu's keys.
                s.key(wid, "ctrl+r")
                self.assertEqual(wait_loads(s, 3)[2]["href"], HOME)
                s.hook({"op": "navigate", "url": HOME + "?elsewhere"})
                wait_loads(s, 4)
                s.key(wid, "ctrl+Home")
                self.assertEqual(wait_loads(s, 5)[4]["href"], HOME)
                self.assertIsNone(s.program.poll())

    def test_three_deaths_in_a_minute_leave_the_own_page_until_its_button(self):
        with session() as s:
            wid = s.main_window(timeout=30)
            wait_loads(s, 1)
            for back in (2, 3):
                crash(s)
                wait_loads(s, back, timeout=5)
            crash(s)
            kind = "stopped-page"
            probe = record_script(
                "const b = document.getElementById('retry');"
                f"return {{kind: {json.dumps(kind)}, text: document.body.innerText,"
                " button: b && b.textContent, focused: document.activeElement === b,"
                " hosted: typeof window.kestrovaRecord === 'function'};", HOSTED_ORIGIN)

            def stopped_page():
                s.hook({"op": "eval", "script": probe})
                time.sleep(0.2)
                return [r for r in s.records(kind=kind) if not r["hosted"]]
            page = wait_for(stopped_page, what="the own page")[0]
            self.assertIn("Kestrova's page stopped working", page["text"])
            self.assertIn("its process crashed", page["text"])
            self.assertEqual(page["button"], "Reload")
            self.assertTrue(page["focused"], page)
            screenshot(s, "page-stopped.png")
            # It waits for the user.
            time.sleep(2)
            self.assertEqual(len(loads(s)), 3)
            s.key(wid, "Return")
            self.assertEqual(wait_loads(s, 4, timeout=10)[3]["href"], HOME)
            # The count starts over: the next death is taken care of again.
            crash(s)
            self.assertEqual(wait_loads(s, 5, timeout=5)[4]["href"], HOME)

    def test_the_own_page_comes_back_as_the_address_it_stands_for(self):
        own = test_own_page.OwnPageTest("test_home_loads_by_itself_once_the_service_is_up")
        with own.own_session() as (s, home_socket):
            s.launch()
            s.main_window(timeout=30)
            own.wait_page(s, lambda p: "can't reach" in p["text"], "the own page never showed")
            crash(s)
            # Loaded again, it fails again: the own page once more, not a
            # blank one, and its button tries the home address.
            own.wait_page(s, lambda p: "can't reach" in p["text"], "the own page did not come back")
            s.start_server(home_socket, name="home")
            s.key(s.main_window(), "Return")
            loaded = own.wait_page(s, lambda p: p["hosted"], "the home page never loaded")
            self.assertTrue(loaded["href"].endswith("/app"), loaded)

    def test_a_killed_network_process_keeps_the_pinned_certificate(self):
        for with_page in (False, True):
            with self.subTest("with the page's process" if with_page else "alone"), \
                    session() as s:
                wid = s.main_window(timeout=30)
                wait_loads(s, 1)
                network = children(s.program_pid, "WebKitNetworkProcess")
                self.assertEqual(len(network), 1)
                if not with_page:
                    os.kill(network[0], signal.SIGKILL)
                    s.key(wid, "ctrl+r")
                    self.assertEqual(wait_loads(s, 2, timeout=15)[1]["href"], HOME)
                    continue
                # The page loads again at once, in a new network process, and
                # its first try fails the certificate check: what was
                # evaluated meanwhile waits for the second.
                s._request("POST", "/hold-app")
                page = page_process(s)
                os.kill(network[0], signal.SIGKILL)
                os.kill(page, signal.SIGKILL)
                wait_for(lambda: app_requests(s)[1:], what="the page loaded again")
                s.hook({"op": "eval", "script": record_script(
                    "return {kind: 'held', href: location.href};")})
                s._request("POST", "/release-app")
                wait_loads(s, 2, timeout=15)
                s.wait_records(lambda r: r, kind="held")
                time.sleep(0.5)
                self.assertEqual([r["href"] for r in s.records(kind="held")], [HOME])


class WhileThePageIsGoneTest(unittest.TestCase):
    """What the user does between the death and the new document: the fixture
    holds the new document back meanwhile."""
    # The session with its tray, and the tray's menu, as the tray's tests have them.
    setUp = test_tray.TrayTest.setUp
    shown = test_tray.TrayTest.shown
    click = test_tray.TrayTest.click
    window_type = test_tray.TrayTest.window_type
    windows_of_type = test_tray.TrayTest.windows_of_type
    menus = test_tray.TrayTest.menus
    pick = test_tray.TrayTest.pick

    def gone(self):
        """Kills the page's process and returns once its new load waits at
        the fixture."""
        s = self.s
        asked = len(app_requests(s))
        s._request("POST", "/hold-app")
        self.addCleanup(lambda: s.tmp and s._request("POST", "/release-app"))
        crash(s)
        wait_for(lambda: len(app_requests(s)) > asked, what="the page loaded again")

    def test_tray_and_menu_actions_reach_the_new_document(self):
        s = self.s
        send_wm_delete(s.display, self.wid)
        wait_for(lambda: not self.shown(), what="the window hidden")
        self.gone()
        self.pick("Down", "Return")  # Show Kestrova
        wait_for(self.shown, what="Show Kestrova")
        send_wm_delete(s.display, self.wid)
        wait_for(lambda: not self.shown(), what="the window hidden")
        self.pick("Down", "Down", "Return")  # New Task
        wait_for(self.shown, what="New Task showing the window")
        s._request("POST", "/release-app")
        wait_loads(s, 2, timeout=10)
        task = s.wait_records(lambda r: r, kind="message", timeout=10)
        time.sleep(1)
        self.assertEqual([m["data"] for m in s.records(kind="message")],
                         [{"type": "kestrova:new-task"}], task)
        self.assertEqual(len(loads(s)), 2)

        # Reload, back to home and the settings, one after the other: the
        # window ends on the last one asked for, and stays there.
        self.gone()
        s.key(self.wid, "ctrl+r")
        s.key(self.wid, "ctrl+Home")
        self.pick("Down", "Down", "Down", "Right", "Down", "Return")  # Open ... settings
        wait_for(lambda: not self.menus(), what="the menu closed")
        s._request("POST", "/release-app")
        wait_for(lambda: loads(s)[-1]["href"] == HOME + "?view=settings", timeout=20,
                 what="the settings page")
        settled = len(loads(s))
        time.sleep(1.5)
        self.assertEqual(len(loads(s)), settled)
        self.assertIsNone(s.program.poll())


if __name__ == "__main__":
    unittest.main()
