#!/usr/bin/python3
"""The Windows folder watcher under Wine against a bare ReadDirectoryChangesW reader.

Runs each workload against both hosts (bench_watch_windows.exe: the watcher as the program uses
it; bare_rdcw.exe: the bare reader), each in a fresh process on a fresh tree, makes the changes
from Linux with os calls, and prints events delivered, lost and extra, events per CPU-second of
the host process, and the ratio ours / bare of the medians. See README.md.

    bench/watch-windows/run.py --build build/windows [--runs 3] [W1 W6 WO ...]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TICK = os.sysconf("SC_CLK_TCK")


# ---- Wine -----------------------------------------------------------------------------------------

def wine_env(prefix):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": str(prefix),
        "WINEDEBUG": "-all",
        # A crash must end the process, not wait in a debugger.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d",
        "WINEARCH": "win64",
    })
    return env


def make_prefix(prefix):
    env = wine_env(prefix)
    subprocess.run(["wineboot", "-i"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    reg = Path(prefix) / "bench.reg"
    reg.write_text('REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\n'
                   '"ShowCrashDialog"=dword:00000000\n')
    subprocess.run(["wine", "regedit", "/S", str(reg)], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)


def wineserver_pid(prefix):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            if b"wineserver" not in cmdline:
                continue
            environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in environ:
            return int(pid)
    return None


def cpu_seconds(pid):
    if pid is None:
        return 0.0
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def peak_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class Host:
    """One host process, spoken to through its standard input and output."""

    def __init__(self, exe, folder, env):
        self.proc = subprocess.Popen(["wine", str(exe), windows_path(folder)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, encoding="utf-8",
                                     errors="replace")
        line = self.read()
        if line != "ready":
            raise RuntimeError(f"{exe.name} did not start: {line!r}")

    def read(self):
        return self.proc.stdout.readline().rstrip("\r\n")

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.read()

    def dump(self):
        self.proc.stdin.write("dump\n")
        self.proc.stdin.flush()
        out = []
        while (line := self.read()) != "end":
            if not line and self.proc.poll() is not None:
                break
            out.append(line)
        return out

    def quit(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def counts(answer):
    words = answer.split()
    if not words or words[0] != "got":
        raise RuntimeError(f"unexpected answer {answer!r}")
    return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}


# ---- Workloads ------------------------------------------------------------------------------------

def touch(path):
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))


def w1_prepare(tree):
    os.mkdir(tree / "w")


def w1(tree):
    for i in range(10_000):
        touch(tree / "w" / f"f{i}")


def w2(tree):
    for d in range(100):
        folder = tree / f"d{d}"
        os.mkdir(folder)
        for i in range(50):
            touch(folder / f"f{i}")


def w3_prepare(tree):
    for i in range(100):
        touch(tree / f"f{i}")


def w3(tree):
    fds = [os.open(tree / f"f{i}", os.O_WRONLY | os.O_APPEND) for i in range(100)]
    for i in range(50_000):
        os.write(fds[i % 100], b"x")
        if i % 1_000 == 999:
            time.sleep(0.005)  # a program saving in bursts, not one endless write loop
    for fd in fds:
        os.close(fd)


def w4_prepare(tree):
    os.mkdir(tree / "a")
    os.mkdir(tree / "b")
    touch(tree / "a" / "f0")


def w4(tree):
    here = tree / "a" / "f0"
    for i in range(1, 20_001):
        there = tree / ("b" if i % 2 else "a") / f"f{i}"
        os.rename(here, there)
        here = there


def w5_prepare(tree):
    for d in range(200):
        folder = tree / f"d{d}"
        os.mkdir(folder)
        for i in range(50):
            touch(folder / f"f{i}")


def w5(tree):
    for d in range(200):
        folder = tree / f"d{d}"
        for i in range(50):
            os.unlink(folder / f"f{i}")
        os.rmdir(folder)


def w6_prepare(tree):
    for d in range(100):
        os.mkdir(tree / f"d{d}")


def w6(tree):
    for i in range(50_000):
        touch(tree / f"d{i % 100}" / f"f{i}")


WORKLOADS = {
    # id: (description, prepare, act, expected counts)
    "W1": ("10,000 empty files created in one folder", w1_prepare, w1, {"create": 10_000}),
    "W2": ("100 folders created, each filled with 50 files right after mkdir", None, w2,
           {"create": 5_100}),
    "W3": ("50,000 appends, round robin over 100 open files, 5 ms pause per 1,000", w3_prepare,
           w3, {"modify": 50_000}),
    "W4": ("20,000 renames between two folders", w4_prepare, w4, {"from": 20_000, "to": 20_000}),
    "W5": ("200 folders x 50 files removed file by file, then each folder", w5_prepare, w5,
           {"remove": 10_200}),
    "W6": ("50,000 empty files created in 100 existing folders", w6_prepare, w6,
           {"create": 50_000}),
}


def run_one(exe, workload, env, server):
    description, prepare, act, expected = WORKLOADS[workload]
    with tempfile.TemporaryDirectory(prefix="bench-ww-") as tmp:
        tree = Path(tmp) / "tree"
        tree.mkdir()
        if prepare:
            prepare(tree)
        host = Host(exe, tree, env)
        cpu0, server0 = cpu_seconds(host.proc.pid), cpu_seconds(server)
        act(tree)
        got = counts(host.ask(f"wait {sum(expected.values())}"))
        cpu = cpu_seconds(host.proc.pid) - cpu0
        server_cpu = cpu_seconds(server) - server0
        peak = peak_mb(host.proc.pid)
        host.quit()
    delivered = sum(min(got.get(kind, 0), n) for kind, n in expected.items())
    return {
        "delivered": delivered,
        "lost": sum(expected.values()) - delivered,
        "extra": got["got"] - delivered,
        "cpu": cpu,
        "server_cpu": server_cpu,
        "rate": delivered / cpu if cpu > 0 else float("nan"),
        "peak": peak,
        "overflows": got["errors"],
    }


def run_overflow(exe, env):
    """WO: the watcher held up while 20,000 files are made in 100 folders, a folder with a
    subfolder is created and one with a subfolder is moved in; then one file in each of them.
    Gives how many events came for the held stretch, whether an overflow was reported, and how
    many of the 102 later files arrived exactly once with their right path."""
    with tempfile.TemporaryDirectory(prefix="bench-ww-") as tmp:
        tree = Path(tmp) / "tree"
        outside = Path(tmp) / "outside"
        tree.mkdir()
        (outside / "moved in" / "inner").mkdir(parents=True)
        w6_prepare(tree)
        host = Host(exe, tree, env)
        assert host.ask("hold") == "ok"
        touch(tree / "hold")
        time.sleep(0.2)
        for i in range(20_000):
            touch(tree / f"d{i % 100}" / f"f{i}")
            if i == 1_000:
                os.mkdir(tree / "created")
                os.mkdir(tree / "created" / "sub")
                os.rename(outside / "moved in", tree / "moved in")
        time.sleep(0.5)
        held = counts(host.ask("wait 0"))["got"]
        assert host.ask("release") == "ok"
        deadline = time.monotonic() + 30
        overflows = 0
        while time.monotonic() < deadline:
            overflows = int(host.ask("overflows").split()[1])
            if overflows:
                break
            time.sleep(0.05)
        during = counts(host.ask("wait 0"))["got"]
        later = [tree / f"d{d}" / "later" for d in range(100)]
        later += [tree / "created" / "sub" / "later", tree / "moved in" / "inner" / "later"]
        for path in later:
            touch(path)
        host.ask(f"wait {during + len(later)}")
        lines = host.dump()
        host.quit()
    wanted = {"Create(Any) " + windows_path(path) for path in later}
    seen = [line for line in lines if line.endswith("\\later")]
    right = sum(1 for path in wanted if seen.count(path) == 1)
    return {"held": held, "during": during, "overflows": overflows, "right": right,
            "wrong": len(seen) - right, "wanted": len(wanted)}


# ---- Report ---------------------------------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/windows",
                        help="build folder holding bench/watch-windows/*.exe")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("workloads", nargs="*", default=[*WORKLOADS, "WO"])
    args = parser.parse_args()

    build = Path(args.build)
    exes = {}
    for name, file in (("ours", "bench_watch_windows.exe"), ("bare", "bare_rdcw.exe")):
        found = [p for p in (build / "bench" / "watch-windows" / file, build / file) if p.exists()]
        if not found:
            sys.exit(f"{file} not found under {build}")
        exes[name] = found[0].resolve()
    for tool in ("wine", "wineserver", "wineboot"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed")

    own_prefix = "WINEPREFIX" not in os.environ
    prefix = Path(tempfile.mkdtemp(prefix="bench-ww-prefix-")) if own_prefix \
        else Path(os.environ["WINEPREFIX"])
    env = wine_env(prefix)
    try:
        if own_prefix:
            print(f"making a Wine prefix in {prefix} ...", flush=True)
            make_prefix(prefix)
        # One wineserver for the whole run: starting one per host costs seconds.
        subprocess.run(["wineserver", "-p"], env=env)  # fails harmlessly if one runs
        server = wineserver_pid(prefix)
        print(f"wine: {subprocess.run(['wine', '--version'], env=env, capture_output=True, text=True).stdout.strip()}"
              f", {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
        print()
        header = (f"{'id':4} {'reader':5} {'delivered':>9} {'lost':>6} {'extra':>6} "
                  f"{'cpu s':>6} {'ev/cpu-s':>9} {'server s':>8} {'peak MB':>7} {'ovfl':>4}")
        for workload in args.workloads:
            if workload == "WO":
                continue
            print(f"{workload}: {WORKLOADS[workload][0]}")
            print(header)
            rates = {}
            for reader in ("ours", "bare"):
                results = [run_one(exes[reader], workload, env, server) for _ in range(args.runs)]
                rates[reader] = median([r["rate"] for r in results])
                print(f"{workload:4} {reader:5} "
                      f"{median([r['delivered'] for r in results]):>9.0f} "
                      f"{max(r['lost'] for r in results):>6} "
                      f"{max(r['extra'] for r in results):>6} "
                      f"{median([r['cpu'] for r in results]):>6.2f} "
                      f"{rates[reader]:>9.0f} "
                      f"{median([r['server_cpu'] for r in results]):>8.2f} "
                      f"{median([r['peak'] for r in results]):>7.1f} "
                      f"{sum(1 for r in results if r['overflows']):>4}", flush=True)
            ratio = rates["ours"] / rates["bare"] if rates["bare"] > 0 else float("nan")
            print(f"{workload:4} ratio ours/bare {ratio:.2f}   load {os.getloadavg()[0]:.1f}   "
                  f"(lost, extra: worst run; others: medians of {args.runs})\n", flush=True)
        if "WO" in args.workloads:
            print("WO: watcher held up during 20,000 creates, a folder made and one moved in;"
                  " then one file in each of 102 folders")
            for run in range(args.runs):
                r = run_overflow(exes["ours"], env)
                print(f"WO run {run + 1}: overflow reported {r['overflows']}x; events for the held"
                      f" stretch {r['during']} of 20,004; later files right {r['right']}"
                      f"/{r['wanted']}, wrong or repeated {r['wrong']}", flush=True)
    finally:
        if own_prefix:
            subprocess.run(["wineserver", "-k"], env=env)
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
