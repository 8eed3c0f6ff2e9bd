"""The web view's folders on a file system that will not take writes: a tmpfs
mounted on the folder, full or read-only (root ignores file modes, so a
read-only mount stands in for a folder the user may not write). The page
shows and works all the same; when it is the data folder, the user is told
once, by the desktop's notification service, which folder and why. A cache
folder that cannot be written is not worth interrupting the user for: the
program keeps its caches elsewhere and the page does not notice."""

import contextlib
import json
import os
import subprocess
import tempfile
import shutil
import time
import unittest

from common import record_script, session
from test_tray import wait_for

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification_service.py")
IDENTIFIER = "localhost.desktop"
BELOW_HOME = {"data": ".local/share", "cache": ".cache"}
REASONS = {"full": "No space left on device", "read-only": "Read-only file system"}
# Longer than the running program's look at its data folder takes to come
# round: a second notice would have been sent by then.
QUIET = 3

# What the page can still do: the Cache API (kept under the cache folder) and
# local storage, read back.
PAGE_PROBE = record_script(
    "const out = {kind: 'storage'};"
    "try { const c = await caches.open('probe'); await c.put('/cached', new Response('kept'));"
    " out.cache = await (await c.match('/cached')).text(); }"
    " catch (e) { out.cache = 'error: ' + e; }"
    "localStorage.setItem('probe', 'stored'); out.local = localStorage.getItem('probe');"
    "return out;")


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def fill(folder):
    """Writes into `folder` until its file system says it is full."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"x" * 65536)
    except OSError:
        pass
    try:
        while True:
            os.write(fd, b"x")
    except OSError:
        pass
    finally:
        os.close(fd)


@contextlib.contextmanager
def tmpfs(folder, size):
    """A tmpfs of `size` on `folder`, unmounted whatever happens (lazily if
    something still holds it; the program has been stopped by then)."""
    run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", folder])
    try:
        yield folder
    finally:
        if subprocess.run(["umount", folder], stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["umount", "-l", folder])


class SiteStorageTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")

    @contextlib.contextmanager
    def program_home(self, which, size, how=None):
        """A home whose data or cache folder is a tmpfs of `size`, made
        full or read-only as `how` says; yields (home, folder)."""
        with contextlib.ExitStack() as stack:
            home = tempfile.mkdtemp(prefix="kestrova-e2e-storage-")
            stack.callback(shutil.rmtree, home, ignore_errors=True)
            folder = os.path.join(home, BELOW_HOME[which], IDENTIFIER)
            os.makedirs(folder)
            stack.enter_context(tmpfs(folder, size))
            if how == "full":
                fill(folder)
            elif how == "read-only":
                run(["mount", "-o", "remount,ro", folder])
            yield home, folder

    def start(self, s, home):
        """Starts the notification service and the program; returns the
        service's record file once the page has loaded and answered a page
        message."""
        record = os.path.join(home, "notifications.jsonl")
        s.spawn(["/usr/bin/python3", SERVICE, record], name="notifications")
        wait_for(lambda: os.path.exists(record), 20, "the notification service")
        s.launch()
        s.wait_records(lambda r: r, kind="load", timeout=30)
        message = {"type": "kestrova:new-task"}
        reply = s.hook({"op": "post", "messages": [message]})
        self.assertTrue(reply.get("ok"), reply)
        got = s.wait_records(lambda r: r, kind="message")
        self.assertEqual(got[0]["data"], message)
        return record

    @staticmethod
    def notices(record):
        with open(record) as f:
            return [json.loads(line) for line in f.read().splitlines()]

    def check_told_once(self, record, folder, reason):
        wait_for(lambda: self.notices(record), 20, "a notification")
        time.sleep(QUIET)
        calls = self.notices(record)
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual((calls[0]["app"], calls[0]["summary"]),
                         ("Kestrova", "Site data will not be kept"))
        self.assertIn(f"cannot save site data in {folder} ({reason})", calls[0]["body"])
        self.assertIn("will not be kept", calls[0]["body"])

    def test_unwritable_folder_at_start(self):
        for which in ("data", "cache"):
            for how in ("full", "read-only"):
                with self.subTest(folder=which, how=how), \
                        self.program_home(which, "256k", how) as (home, folder), \
                        session(start_program=False, home=home) as s:
                    record = self.start(s, home)
                    s.hook({"op": "eval", "window": "main", "script": PAGE_PROBE})
                    page = s.wait_records(lambda r: r, kind="storage")[0]
                    self.assertEqual(page["local"], "stored")
                    if which == "data":
                        self.check_told_once(record, folder, REASONS[how])
                        self.assertNotIn("cannot save site data", s.log_text("program"))
                    else:
                        # Caches live elsewhere for this run, so the page's
                        # own cache works.
                        self.assertEqual(page["cache"], "kept")
                        time.sleep(QUIET)
                        self.assertEqual(self.notices(record), [])
                        self.assertIn(f"cannot use the cache folder {folder} ({REASONS[how]})",
                                      s.log_text("program"))

    def test_without_a_service_one_line_on_standard_error(self):
        with self.program_home("data", "256k", "read-only") as (home, folder), \
                session(home=home) as s:
            s.wait_records(lambda r: r, kind="load", timeout=30)
            wait_for(lambda: "cannot save site data" in s.log_text("program"), 20, "the line")
            time.sleep(QUIET)
            lines = [line for line in s.log_text("program").splitlines()
                     if "cannot save site data" in line]
            self.assertEqual(lines, [f"Kestrova: cannot save site data in {folder} "
                                     f"({REASONS['read-only']}): what the page stores now will "
                                     "not be kept."])

    def test_data_folder_that_fills_while_running(self):
        with self.program_home("data", "1m") as (home, folder), \
                session(start_program=False, home=home) as s:
            record = self.start(s, home)
            self.assertEqual(self.notices(record), [])
            # 4 MB of local storage into a 1 MB folder: each write seems to
            # succeed, and the page is told nothing.
            s.hook({"op": "eval", "window": "main", "script": record_script(
                "const v = 'x'.repeat(1000); let written = 0;"
                "for (let i = 0; i < 4000; i++) {"
                " try { localStorage.setItem('k' + i, v); written++; } catch (e) { break; } }"
                "return {kind: 'filled', written};")})
            s.wait_records(lambda r: r, kind="filled", timeout=30)
            self.check_told_once(record, folder, REASONS["full"])


if __name__ == "__main__":
    unittest.main()
