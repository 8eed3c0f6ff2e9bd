"""A folder bigger than the inotify watch limit, opened in the real program:
the program runs in a user namespace of its own whose limit is set low. The
watch starts all the same, the folders nearest the chosen one are watched, and
the user is told once: by the desktop's notification service when there is
one on the bus, else by one line on standard error."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest

from common import session
import test_menu_watch as menu_watch

LIMIT = 200
SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notification_service.py")
# The program runs with the namespace's limit set to LIMIT; unshare and sh exec
# their way to it, so the process started is the program's.
IN_LIMITED_NAMESPACE = [
    "unshare", "--user", "--map-root-user", "--", "sh", "-c",
    'echo "$0" > /proc/sys/user/max_inotify_watches && exec "$@"', str(LIMIT)]
NOTICE = re.compile(r"(\d+) folders in (.*) are not watched: the system's limit of (\d+) file "
                    r"watches \(user\.max_inotify_watches\) was reached")


def make_tree(top, folders):
    """`folders` folders below `top`, ten to a folder, level by level."""
    level, made = [top], 0
    while made < folders:
        following = []
        for parent in level:
            for i in range(10):
                if made == folders:
                    break
                following.append(os.path.join(parent, f"d{i}"))
                os.mkdir(following[-1])
                made += 1
        level = following


def tree_messages(s, folder, count, timeout=15):
    """The first `count` folder messages about the tree, leaving out what the
    program itself writes in its home (.config, .cache, ...)."""
    def about_tree(data):
        paths = data.get("paths") or [data.get("path")]
        return not any(os.path.relpath(p, folder).startswith(".") and p != folder
                       for p in paths)
    return wait_until(lambda: (lambda got: got[:count] if len(got) >= count else None)(
        [m for m in menu_watch.page_messages(s, folder) if about_tree(m)]),
        f"{count} messages about the tree", timeout)


def wait_until(probe, what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


class WatchLimitTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("unshare"):
            self.skipTest("no unshare")
        probe = os.system("unshare --user --map-root-user -- sh -c "
                          "'echo 100 > /proc/sys/user/max_inotify_watches' 2>/dev/null")
        if probe != 0:
            self.skipTest("no user namespace with a watch limit of its own here")
        self.tmp = tempfile.mkdtemp(prefix="kestrova-e2e-limit-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.folder = os.path.join(self.tmp, "big")
        os.mkdir(self.folder)
        make_tree(self.folder, 1000)

    def session(self):
        # The tree is the program's home: the first folder dialog opens there
        # and Open chooses it. (Typing its path would not do: the dialog's list
        # of the subfolders takes the keys.)
        return session(start_program=False, home=self.folder)

    def open_big_folder(self, s):
        """Opens the folder in the program; returns once the watch has started."""
        s.launch(wrapper=IN_LIMITED_NAMESPACE)
        wid = s.main_window(timeout=30)
        s.wait_records(lambda r: r, kind="load", timeout=30)
        menu_watch.MenuTest.accept(self, s, menu_watch.MenuTest.open_dialog(self, s, wid))
        self.assertEqual(tree_messages(s, self.folder, 2), menu_watch.opened(self.folder))

    def check_changes_and_more_folders(self, s):
        """The top of the tree is watched, and folders made now in a watched
        folder are reported as created. There are more of them than the whole
        limit, so that some do not fit even where the folder dialog has given
        back the watches it held: the watch reports those too. Returns once
        all have arrived."""
        top = os.path.join(self.folder, "top.txt")
        with open(top, "w"):
            pass
        later = [os.path.join(self.folder, "d0", f"later{i}") for i in range(LIMIT + 100)]
        for path in later:
            os.mkdir(path)
        got = tree_messages(s, self.folder, 3 + len(later))[2:]
        self.assertEqual(got, [menu_watch.changed("Create(Any)", p) for p in [top] + later])

    def check_notice(self, text):
        found = NOTICE.search(text)
        self.assertIsNotNone(found, text)
        unwatched, folder, limit = int(found[1]), found[2], int(found[3])
        self.assertEqual((folder, limit), (self.folder, LIMIT))
        # The program's own watches take part of the limit too, and its
        # folders in its home (the tree) count as well.
        self.assertTrue(1000 - LIMIT < unwatched < 1100, unwatched)
        self.assertIn("sysctl user.max_inotify_watches=524288", text)

    def test_notification_service_is_told_once(self):
        with self.session() as s:
            record = os.path.join(self.tmp, "notifications.jsonl")
            s.spawn(["/usr/bin/python3", SERVICE, record], name="notifications")
            wait_until(lambda: os.path.exists(record), "the notification service")
            self.open_big_folder(s)
            calls = wait_until(lambda: open(record).read().splitlines(), "a notification")
            self.check_changes_and_more_folders(s)
            # A second notice would have been sent with the reports of the
            # folders made above; give its call a moment to land.
            time.sleep(1)
            calls = [json.loads(line) for line in open(record).read().splitlines()]
            self.assertEqual(len(calls), 1, calls)
            self.assertEqual((calls[0]["app"], calls[0]["summary"]),
                             ("Kestrova", "Some folders are not watched"))
            self.check_notice(calls[0]["body"])
            self.assertNotIn("not watched", s.log_text("program"))

    def test_without_a_service_one_line_on_standard_error(self):
        with self.session() as s:
            self.open_big_folder(s)
            wait_until(lambda: "not watched" in s.log_text("program"), "the line")
            self.check_changes_and_more_folders(s)
            time.sleep(1)
            lines = [line for line in s.log_text("program").splitlines()
                     if "not watched" in line]
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("Kestrova: "), lines[0])
            self.check_notice(lines[0])


if __name__ == "__main__":
    unittest.main()
