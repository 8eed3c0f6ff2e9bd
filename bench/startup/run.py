#!/usr/bin/env python3
"""Start-up time and peak memory of Kestrova Desktop against a bare GTK + WebKitGTK window.

One Xvfb + private bus + HTTPS fixture serves bench/startup/page.html as /app.
The program and bench_startup_bare are started alternately in that session,
each with a home directory of its own (kept across its runs, so the warm-up
run fills the font and shader caches; --fresh-home for cold starts); both
load https://localhost:<port>/app.

  start-up  wall-clock time from just before exec to the page's load event
            (the page reports Date.now() at `load` to the fixture; both
            programs are measured the same way)
  memory    peak of the PSS summed over the UI process and all its
            descendants (web, network, GPU processes), sampled every 20 ms
            from exec until --settle seconds after the load event

With --rtt MS both programs reach the fixture through a link with that
round-trip delay (bench/common/delaylink.py, a process of the runner's own that
it stops with the rest), so a TLS connection costs what it does over the
internet. --trace also has the program print its start-up trace
(KESTROVA_TRACE_STARTUP) and shows the median of each step.

Usage (after cmake --build --preset demo):
  python3 bench/startup/run.py [--build-dir build/demo] [--runs 7] [--rtt 60] [--trace]

Targets: start-up <= 0.95 x bare (0.90 x bare with --rtt), memory <= 1.0 x bare.
"""

import argparse
import os
import socket
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "common"))

from benchenv import harness, home_env, stop  # noqa: E402
from procmem import PeakSampler, median, wait_port_free  # noqa: E402

PAGE = Path(__file__).resolve().parent / "page.html"
DELAY_LINK = REPO / "bench" / "common" / "delaylink.py"
START_TARGET = 0.95
START_TARGET_DELAYED = 0.90
MEMORY_TARGET = 1.0


def start_delay_link(session, rtt_ms):
    """A port whose connections reach the session's fixture over a link with
    a round trip of rtt_ms; the relay is stopped with the session."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    # Listening before the relay runs: an early connection waits, it is not refused.
    sock.listen(128)
    sock.set_inheritable(True)
    fd = sock.fileno()
    proc = session._spawn("delay-link", [sys.executable, DELAY_LINK, "--listen-fd", fd,
                                         "--to", session.port, "--rtt", rtt_ms],
                          pass_fds=(fd,))
    session._extra_procs.append(proc)
    port = sock.getsockname()[1]
    sock.close()  # the relay holds its own copy
    return port


def trace_steps(log, t_mono):
    """{step: (ms since just before exec, UI-thread CPU ms)} from the program's
    start-up trace."""
    steps = {}
    for line in log.splitlines():
        fields = line.split(" ", 4)
        if len(fields) == 5 and fields[0] == "startup-trace":
            steps.setdefault(fields[4], (int(fields[2]) / 1000 - t_mono * 1000,
                                         int(fields[3]) / 1000))
    return steps


def one_run(session, name, argv, tag, home, settle, timeout, port, trace):
    session.clear_records()
    # The control socket is a test-build extra; start-up is measured without it.
    env = home_env(session, home, control_socket=False)
    # Where the hosted page is served from: the fixture, or the delayed link to it.
    env["KESTROVA_TEST_PORT"] = str(port)
    if trace:
        env["KESTROVA_TRACE_STARTUP"] = "1"
    t_wall = time.time()
    t_mono = time.monotonic()
    proc = session.spawn(argv, env=env, name=tag)
    try:
        with PeakSampler(proc.pid) as sampler:
            deadline = time.monotonic() + timeout
            while True:
                recs = session.records("bench-load")
                if recs:
                    break
                if proc.poll() is not None:
                    raise RuntimeError(f"{name} exited ({proc.returncode}):\n"
                                       + session.log_text(tag))
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{name}: no load record within {timeout} s:\n"
                                       + session.log_text(tag))
                time.sleep(0.1)
            rec = recs[0]
            time.sleep(settle)
    finally:
        stop(session, proc)
    result = {
        "start_ms": rec["load_ms"] - t_wall * 1000,
        "pre_nav_ms": rec["navigation_start"] - t_wall * 1000,
        "network_ms": rec["response_end"] - rec["navigation_start"],
        "page_ms": rec["load_ms"] - rec["response_end"],
        "peak_mib": sampler.peak_kib / 1024,
        "parts": {k: v / 1024 for k, v in sorted(sampler.peak_parts.items())},
    }
    # The bare window also reports load-changed FINISHED on its own clock.
    for line in session.log_text(tag).splitlines():
        if line.startswith("loaded "):
            result["finished_ms"] = (int(line.split()[1]) / 1e6 - t_mono) * 1000
    result["trace"] = trace_steps(session.log_text(tag), t_mono) if trace else {}
    return result


def describe(name, r):
    parts = ", ".join(f"{k} {v:.1f}" for k, v in r["parts"].items())
    extra = f"  (FINISHED {r['finished_ms']:.0f} ms)" if "finished_ms" in r else ""
    return (f"  {name:5s} start {r['start_ms']:7.1f} ms = before navigation "
            f"{r['pre_nav_ms']:6.1f} + network {r['network_ms']:5.1f} + page "
            f"{r['page_ms']:5.1f}{extra}; peak PSS {r['peak_mib']:6.1f} MiB [{parts}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build" / "demo"))
    parser.add_argument("--runs", type=int, default=7, help="measured runs of each program")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured runs of each first")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds to keep sampling memory after the load event")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--fresh-home", action="store_true",
                        help="a new empty home for every run (cold caches)")
    parser.add_argument("--port", type=int, default=0,
                        help="fixture port (default: a free one, held for the whole run)")
    parser.add_argument("--rtt", type=float, default=0.0,
                        help="reach the fixture over a link with this round-trip delay (ms)")
    parser.add_argument("--trace", action="store_true",
                        help="collect the program's start-up trace and print its step medians")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if args.rtt < 0:
        parser.error("--rtt must not be negative")

    build = Path(args.build_dir).resolve()
    programs = {
        "ours": [str(build / "kestrova")],
        "bare": [str(build / "bench" / "startup" / "bench_startup_bare")],
    }
    for argv in programs.values():
        if not os.access(argv[0], os.X_OK):
            sys.exit(f"{argv[0]} is missing; build with: cmake --build --preset demo")

    results = {name: [] for name in programs}
    if args.port:
        wait_port_free(args.port)
    port_socket = harness.reserve_port(args.port)
    with harness.Session(None, build, page=PAGE, start_program=False,
                         port_socket=port_socket) as s:
        port = start_delay_link(s, args.rtt) if args.rtt > 0 else s.port
        if args.rtt > 0:
            print(f"fixture on port {s.port}, reached through a {args.rtt:g} ms round-trip "
                  f"link on port {port}", flush=True)
        # Ours is told the port through its test-build environment.
        programs["bare"] += [f"https://localhost:{port}/app", str(build / "fixture-cert.pem")]
        total = args.warmup + args.runs
        for i in range(total):
            # Alternate which program goes first so neither always follows the other.
            order = ["ours", "bare"] if i % 2 == 0 else ["bare", "ours"]
            measured = i >= args.warmup
            label = f"run {i - args.warmup + 1}" if measured else "warm-up"
            print(f"{label}:", flush=True)
            for name in order:
                # Each program keeps one home (font, shader and WebKit caches warmed by the
                # warm-up run) unless --fresh-home asks for a cold one every time.
                home = f"{name}-{i}" if args.fresh_home else name
                r = one_run(s, name, programs[name], f"{name}-{i}", home, args.settle,
                            args.timeout, port, args.trace)
                print(describe(name, r), flush=True)
                if measured:
                    results[name].append(r)
                time.sleep(0.5)

    def med(name, key):
        return median([r[key] for r in results[name]])

    print(f"\nmedians over {args.runs} runs each")
    print(f"  {'':28s} {'ours':>9s} {'bare':>9s} {'ours/bare':>9s}")
    rows = [("start-up to load event (ms)", "start_ms"),
            ("  before navigation (ms)", "pre_nav_ms"),
            ("  network (ms)", "network_ms"),
            ("  parse and load (ms)", "page_ms"),
            ("peak PSS, all processes (MiB)", "peak_mib")]
    for title, key in rows:
        ours, bare = med("ours", key), med("bare", key)
        ratio = ours / bare if bare else float("nan")
        print(f"  {title:28s} {ours:9.1f} {bare:9.1f} {ratio:9.3f}")
    if args.trace:
        # Steps in the order of their medians; a step some run never reached
        # (the tray's bus answer may come after the load) counts where it did.
        # The bare window reports the steps it shares with ours.
        steps = {name: {} for name in results}
        for name in results:
            for r in results[name]:
                for step, at in r["trace"].items():
                    steps[name].setdefault(step, []).append(at)

        def cols(values):
            if not values:
                return f"{'':8s} {'':8s}"
            return (f"{median([v[0] for v in values]):8.1f} "
                    f"{median([v[1] for v in values]):8.1f}")

        print("\nstart-up trace: ms since just before exec, and CPU ms of the UI thread by then "
              "(medians of the runs that reached each step)")
        print(f"  {'step':40s} {'ours':>8s} {'ours CPU':>8s} {'bare':>8s} {'bare CPU':>8s}")
        for step, values in sorted(steps["ours"].items(),
                                   key=lambda kv: median([v[0] for v in kv[1]])):
            runs = f"  ({len(values)} of {args.runs} runs)" if len(values) < args.runs else ""
            print(f"  {step:40s} {cols(values)} {cols(steps['bare'].get(step))}{runs}")
        print(f"  {'page load event':40s} {med('ours', 'start_ms'):8.1f} {'':8s} "
              f"{med('bare', 'start_ms'):8.1f}")
    start_target = START_TARGET_DELAYED if args.rtt > 0 else START_TARGET
    start_ratio = med("ours", "start_ms") / med("bare", "start_ms")
    mem_ratio = med("ours", "peak_mib") / med("bare", "peak_mib")
    link = f", {args.rtt:g} ms round trip" if args.rtt > 0 else ", loopback"
    print(f"\nstart-up ratio {start_ratio:.3f} (target <= {start_target:.2f}{link}): "
          f"{'met' if start_ratio <= start_target else 'MISSED'}")
    print(f"memory ratio   {mem_ratio:.3f} (target <= {MEMORY_TARGET:.2f}): "
          f"{'met' if mem_ratio <= MEMORY_TARGET else 'MISSED'}")
    return 0 if start_ratio <= start_target and mem_ratio <= MEMORY_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
