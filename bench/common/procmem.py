"""Memory and process-tree helpers shared by the benchmark runners.

A WebKit program is several processes: the UI process plus the web,
network (and possibly GPU) processes it spawns. Their memory is compared as
PSS summed over the whole tree, so pages shared between them (libraries,
shared memory) are counted once in total rather than once per process.
"""

import os
import threading
import time


def children(pid):
    """Direct children of pid (all its threads), via /proc/<pid>/task/*/children."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found.extend(int(p) for p in f.read().split())
        except OSError:
            pass
    return found


def tree(pid):
    """pid and all its descendants that are still alive."""
    result = []
    pending = [pid]
    while pending:
        p = pending.pop()
        if not os.path.exists(f"/proc/{p}"):
            continue
        result.append(p)
        pending.extend(children(p))
    return result


def pss_kib(pid):
    """Proportional set size of one process in KiB (0 if it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def hwm_kib(pid):
    """Peak resident set size of one process in KiB (VmHWM; 0 if it is gone).
    One read at the end costs nothing while the measured work runs."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def tree_hwm(pid):
    """{"comm pid": VmHWM KiB} for pid and its live descendants."""
    return {f"{comm(p)} {p}": hwm_kib(p) for p in tree(pid)}


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


class PeakSampler:
    """Samples the PSS sum of a process tree in a background thread.

    `peak_kib` is the largest sum seen; `peak_parts` is the per-process
    breakdown (name -> KiB) of that sample.
    """

    def __init__(self, pid, interval=0.02):
        self.pid = pid
        self.interval = interval
        self.peak_kib = 0
        self.peak_parts = {}
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join()

    def sample(self):
        parts = {}
        for p in tree(self.pid):
            kib = pss_kib(p)
            name = comm(p)
            parts[name] = parts.get(name, 0) + kib
        total = sum(parts.values())
        self.samples += 1
        if total > self.peak_kib:
            self.peak_kib = total
            self.peak_parts = parts
        return total

    def _run(self):
        while not self._stop.is_set():
            started = time.monotonic()
            self.sample()
            self._stop.wait(max(0.0, self.interval - (time.monotonic() - started)))


def median(values):
    values = sorted(values)
    if not values:
        return float("nan")
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def wait_port_free(port, timeout=600.0, host="127.0.0.1"):
    """Wait until nothing listens on host:port (the e2e tests use the same fixture port)."""
    import socket
    deadline = time.monotonic() + timeout
    announced = False
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind((host, port))
                return
            except OSError:
                pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"port {port} is still in use after {timeout:.0f} s")
        if not announced:
            print(f"waiting for port {port} to become free (another fixture is running)",
                  flush=True)
            announced = True
        time.sleep(1.0)
