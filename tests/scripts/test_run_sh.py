"""scripts/run.sh as a newcomer meets it, in a copy of the repository where
the package check, cmake and the program are stand-ins that record being run.
The demo server and run.sh itself are the real ones."""

import errno
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
PORT = 47443  # the demo build's port, which run.sh serves on

STUB = """#!/usr/bin/env bash
echo "$$" >> "{marker}"
{body}
"""


def write_stub(path, marker, body="exit 0"):
    path.write_text(STUB.format(marker=marker, body=body))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not collected it yet.
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="kestrova-run-sh-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        repo = self.root / "repo"
        for part in ("scripts/run.sh", "tests/fixture/server.py", "demo/app.html"):
            (repo / part).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(REPO / part, repo / part)
        build = repo / "build" / "demo"
        build.mkdir(parents=True)
        subprocess.run(["bash", REPO / "scripts" / "gen-cert.sh", build], check=True,
                       capture_output=True)
        self.markers = {name: self.root / f"{name}.ran" for name in ("deps", "cmake", "program")}
        write_stub(repo / "scripts" / "deps.sh", self.markers["deps"])
        bin_dir = self.root / "bin"
        bin_dir.mkdir()
        write_stub(bin_dir / "cmake", self.markers["cmake"])
        # The program stand-in keeps a child of its own, as the real one keeps
        # WebKit's helper processes, and records both.
        write_stub(build / "kestrova", self.markers["program"],
                   body=f'sleep 300 & echo "$!" >> "{self.markers["program"]}"; wait')
        self.run_sh = repo / "scripts" / "run.sh"
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", DISPLAY=":0")
        self.env.pop("WAYLAND_DISPLAY", None)

    def ran(self, name):
        return self.markers[name].exists()

    def run_script(self, env, timeout):
        """Runs run.sh to its end; whatever it started goes with it on a timeout."""
        proc = subprocess.Popen(["bash", self.run_sh], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            subprocess.run(["pkill", "-KILL", "-s", str(proc.pid)])
            proc.communicate()
            self.fail(f"run.sh still running after {timeout} s")
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def test_no_display_stops_before_anything_is_built(self):
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        run = self.run_script(env, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("needs a display", run.stderr)
        self.assertFalse(self.ran("deps") or self.ran("cmake") or self.ran("program"))

    def hold_port(self):
        """Listens on the demo port; None when something else already holds it."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind(("127.0.0.1", PORT))
        except OSError as e:
            sock.close()
            if e.errno == errno.EADDRINUSE:
                return None
            raise
        sock.listen(1)
        return sock

    def test_port_taken_is_one_clear_line_and_no_program(self):
        holder = self.hold_port()
        if holder is None:
            # Held elsewhere, it may be let go of while run.sh runs.
            self.skipTest(f"port {PORT} is held by another program on this machine")
        try:
            run = self.run_script(self.env, timeout=120)
        finally:
            holder.close()
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertIn(f"port {PORT} is already in use", run.stderr)
        self.assertTrue(self.ran("cmake"))
        self.assertFalse(self.ran("program"))

    def test_ctrl_c_leaves_nothing_running(self):
        holder = self.hold_port()
        if holder is None:
            self.skipTest(f"port {PORT} is held by another program on this machine")
        holder.close()
        proc = subprocess.Popen(["bash", self.run_sh], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            line = ""
            while "Ctrl+C" not in line:
                line = proc.stdout.readline()
                if not line and proc.poll() is not None:
                    err = proc.stderr.read()
                    if "already in use" in err:
                        self.skipTest(f"port {PORT} was taken by another program meanwhile")
                    self.fail("run.sh ended early: " + err)
            self.assertIn(f"https://localhost:{PORT}/app", line)
            self.assertIn("Ctrl+Q", line)
            # The program and its child have started.
            deadline = time.monotonic() + 30
            while not (self.ran("program") and len(self.markers["program"].read_text().split()) == 2):
                self.assertLess(time.monotonic(), deadline, "the program never started")
                time.sleep(0.05)
            server = subprocess.run(["pgrep", "-s", str(proc.pid), "-f", "server.py"],
                                    capture_output=True, text=True).stdout.split()
            self.assertTrue(server, "no demo server in run.sh's session")
            proc.send_signal(signal.SIGINT)
            self.assertNotEqual(proc.wait(timeout=30), 0)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        pids = [int(p) for p in self.markers["program"].read_text().split()] + [int(p) for p in server]
        deadline = time.monotonic() + 10
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([p for p in pids if alive(p)], [])


if __name__ == "__main__":
    unittest.main()
