#!/usr/bin/env python3
"""A page that floods the bridge, and the user who presses Ctrl+O meanwhile.

One Xvfb + private bus + HTTPS fixture (the tests' own page as /app, and a
page on another origin of the same server). For each scenario the program is
started afresh on the demo build and shown the scenario's page, which starts
a stream of bridge calls: 64 at once, each sending the next as it settles,
each with an argument of the scenario's size, to a command that does not
exist (the cheapest way for a page to make the program read its text):

  foreign-1M   a page on another origin, 1,000,000-character arguments
  home-1M      the home page, 1,000,000-character arguments (over the limit)
  home-4K      the home page, 4,000-character arguments (just under the
               limit: every call is copied out, parsed and answered natively)
  idle         the home page and no stream: the same steps, as the baseline
               that shows what the machine's own load costs

One second into the stream the control socket starts the UI thread's 10 ms
stall timer and, three seconds later, reads the longest gap between its
ticks. Then, the stream still going, Ctrl+O is pressed in the main window
and the time until the folder dialog is on screen is taken; the dialog is
dismissed with Escape. Showing the dialog is UI-thread work the user asked
for (about 80 ms on an idle page here), so, as in the page-delivery
benchmark, the stall is measured apart from it. The page counts the calls
that settled.

Targets (medians over --runs, 5 by default): the dialog within 250 ms of
Ctrl+O and the longest stall under 50 ms, in every scenario. The idle line
is the floor; like the other benchmarks, other load on the machine shows up
in the figures.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "common"))

from benchenv import harness, home_env, stop  # noqa: E402

DIALOG_TARGET_MS = 250.0
STALL_TARGET_MS = 50.0
# (name, page, argument size; 0: no stream, the same steps on an idle page)
SCENARIOS = [("idle", "home", 0), ("foreign-1M", "other", 1_000_000),
             ("home-1M", "home", 1_000_000), ("home-4K", "home", 4_000)]


def wait_record(s, kind, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        recs = s.records(kind)
        if recs:
            return recs[-1]
        time.sleep(0.05)
    raise RuntimeError(f"no {kind} record within {timeout} s:\n" + s.log_text("program"))


def stream_script(size):
    return (
        "(async () => {"
        f" const big = 'x'.repeat({size}); window.streamUntil = Date.now() + 60000;"
        " window.settled = 0;"
        " const one = () => { if (Date.now() < window.streamUntil)"
        "  __KESTROVA__.invoke('no_such_cmd', {big}).finally(() => { window.settled++; one(); }); };"
        " for (let i = 0; i < 64; i++) one();"
        "})();")


def open_dialog(s, wid):
    before = set(s.find_windows("."))
    start = time.monotonic()
    s.key(wid, "ctrl+o")
    while time.monotonic() < start + 30:
        new = [w for w in s.find_windows(".") if w not in before and s._is_top_level(w)]
        if new:
            shown = (time.monotonic() - start) * 1000
            s.key(new[0], "Escape")
            return shown
        time.sleep(0.01)
    return float("inf")


def run_scenario(s, where, size):
    s.clear_records()
    proc = s.launch(env=home_env(s, "bench"))
    try:
        wait_record(s, "load", 60)
        wid = s.main_window()
        if where == "other":
            s.hook({"op": "navigate", "url": f"https://127.0.0.1:{s.port}/other"})
            wait_record(s, "other-load", 30)
        if size:
            s.hook({"op": "eval", "script": stream_script(size)})
        time.sleep(1.0)
        s.hook({"op": "stall_start"}, timeout=60)
        time.sleep(3.0)
        probe = s.hook({"op": "stall_stop"}, timeout=60)["value"]
        stall = probe["longest_ms"]
        dialog_ms = open_dialog(s, wid)
        s.hook({"op": "eval", "script":
                "kestrovaRecord({kind: 'settled', n: window.settled || 0}); window.streamUntil = 0;"},
               timeout=60)
        settled = wait_record(s, "settled", 30)["n"]
    finally:
        s.stop_program()
        stop(s, proc)
    return {"dialog_ms": dialog_ms, "stall_ms": stall, "settled": settled,
            "run_ms": probe.get("longest_run_ms"), "wait_ms": probe.get("longest_wait_ms")}


def split(r):
    """How the UI thread spent its longest stall, as the scheduler saw it."""
    if r["run_ms"] is None:
        return "still open when read"
    slept = r["stall_ms"] - r["run_ms"] - r["wait_ms"]
    return (f"working {r['run_ms']:.1f}, waiting for a CPU {r['wait_ms']:.1f}, "
            f"asleep or blocked {slept:.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build" / "demo"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    build = Path(args.build_dir).resolve()
    program = build / "kestrova"
    results = {name: [] for name, _, _ in SCENARIOS}
    with harness.Session(program, build, start_program=False,
                         port_socket=harness.reserve_port(args.port)) as s:
        for i in range(args.runs):
            print(f"run {i + 1}:", flush=True)
            for name, where, size in SCENARIOS:
                r = run_scenario(s, where, size)
                results[name].append(r)
                print(f"  {name}: folder dialog {r['dialog_ms']:.0f} ms after Ctrl+O; longest "
                      f"stall {r['stall_ms']:.1f} ms ({split(r)}); {r['settled']} calls settled",
                      flush=True)
    ok = True
    print(f"medians of {args.runs}:")
    for name, runs in results.items():
        dialog = statistics.median(r["dialog_ms"] for r in runs)
        stall = statistics.median(r["stall_ms"] for r in runs)
        settled = statistics.median(r["settled"] for r in runs)
        met = dialog <= DIALOG_TARGET_MS and stall < STALL_TARGET_MS
        ok = ok and met
        print(f"  {name}: folder dialog {dialog:.0f} ms (target {DIALOG_TARGET_MS:.0f}), "
              f"longest stall {stall:.1f} ms (target < {STALL_TARGET_MS:.0f}), "
              f"{settled:.0f} calls settled in about 4 s: {'met' if met else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
