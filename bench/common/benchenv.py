"""Session helpers shared by the benchmark runners.

Importing this module puts the end-to-end test harness (tests/e2e) on the
import path and re-exports it as `harness`, so a runner only has to put
bench/common on the path itself.
"""

import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402
from procmem import tree  # noqa: E402


def home_env(session, name, control_socket=True):
    """Environment giving a program the home directory `name` of its own.

    The directory lives under the session's temporary directory and is kept
    across runs with the same name, so later runs find warm caches.
    control_socket=False turns the test build's control socket off.
    """
    home = Path(session.tmp) / "homes" / name
    home.mkdir(parents=True, exist_ok=True)
    env = {
        "HOME": str(home),
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
        "XDG_CACHE_HOME": str(home / ".cache"),
        "XDG_STATE_HOME": str(home / ".local" / "state"),
    }
    if not control_socket:
        env["KESTROVA_TEST_HOOK"] = ""
    return env


def stop(session, proc):
    """Stop a program started with session.spawn/launch and wait (up to 5 s)
    until every process of its tree has gone, so the next run starts clean."""
    pids = tree(proc.pid)
    harness._stop_process(proc)
    if proc in session._extra_procs:
        session._extra_procs.remove(proc)
    harness._reap_orphans({proc.pid})
    deadline = time.monotonic() + 5
    while any(os.path.exists(f"/proc/{p}") for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
