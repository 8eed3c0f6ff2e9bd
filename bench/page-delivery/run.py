#!/usr/bin/env python3
"""Page-message delivery: Kestrova Desktop against a bare GTK + WebKitGTK poster.

One Xvfb + private bus + HTTPS fixture serves bench/page-delivery/page.html
as /app. The page counts `message` events, checks that message n carries
seq n, and reports the Date.now() of the first and last message once all
have arrived. Each run starts each program afresh (alternating which goes
first), waits for the page to load, then:

  ours  stall_start through the control socket, then the messages as "post"
        requests of --chunk messages each (threads 1), written back to back
        on one connection; timed from just before the first request
  bare  SIGUSR1 starts its stall timer and its worker thread, which posts the
        same scripts through a mutex FIFO drained on the UI thread (--batch:
        0 = everything queued per idle dispatch, N = at most N), one
        evaluation per message; timed from just before the signal
  joined  the same bare poster, joining the scripts taken at a dispatch into
        evaluations of at most --join statements

  dialog  ours again, and once half the post requests are answered Ctrl+O is
        pressed in the main window; the time until the folder dialog is on
        screen is taken, then the dialog is dismissed with Escape. Opening a
        dialog is UI-thread work the user asked for, so this burst's stall is
        shown apart and the stall target is checked on the plain burst.

  messages/s   messages / (page's last message - start)
  stall        longest gap between ticks of a 10 ms UI-thread timer during the
               burst (ours: stall_stop; bare: SIGUSR2 report)
  peak memory  VmHWM of the UI process plus all its descendants, read once
               when the page has everything

Usage (after cmake --build --preset demo):
  python3 bench/page-delivery/run.py [--build-dir build/demo] [--runs 3]

Targets: ours >= 3 x bare messages/s; our longest stall <= 50 ms (median);
our peak memory <= bare; the folder dialog within 250 ms of Ctrl+O.
"""

import argparse
import json
import os
import signal
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "common"))

from benchenv import harness, home_env, stop  # noqa: E402
from procmem import median, tree_hwm, wait_port_free  # noqa: E402

PAGE = Path(__file__).resolve().parent / "page.html"
RATE_TARGET = 3.0
STALL_TARGET_MS = 50.0
DIALOG_TARGET_MS = 250.0


def message(i):
    return {"type": "kestrova:file-changed", "kind": "Create(Any)",
            "paths": [f"/tmp/w/file-{i + 1:06d}.txt"], "seq": i}


def post_requests(count, chunk):
    lines = []
    for start in range(0, count, chunk):
        batch = [message(i) for i in range(start, min(count, start + chunk))]
        lines.append(json.dumps({"op": "post", "messages": batch, "threads": 1},
                                separators=(",", ":")).encode() + b"\n")
    return lines


def pipelined_hook(path, lines, timeout, halfway=None):
    """Write all request lines on one connection while reading the replies.

    Returns the wall-clock time the last reply arrived (all messages handed
    over to the program's UI-thread queue).
    """
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        failure = []

        def send():
            try:
                for line in lines:
                    sock.sendall(line)
            except OSError as e:
                failure.append(e)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        data = b""
        replies = 0
        while replies < len(lines):
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError(f"control socket closed after {replies} replies")
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                reply = json.loads(line)
                if not reply.get("ok"):
                    raise RuntimeError(f"post failed: {reply}")
                replies += 1
                if halfway and replies == len(lines) // 2:
                    halfway()
        done = time.time()
        sender.join()
        if failure:
            raise failure[0]
        return done


def wait_kind(session, proc, kind, timeout, tag, poll=0.25):
    """First record of `kind`; fails if the program dies or progress stops."""
    deadline = time.monotonic() + timeout
    while True:
        recs = session.records(kind)
        if recs:
            return recs[0]
        if proc.poll() is not None:
            raise RuntimeError(f"{tag} exited ({proc.returncode}):\n" + session.log_text(tag))
        if time.monotonic() > deadline:
            progress = session.records("bench-progress")
            raise RuntimeError(f"{tag}: no {kind} record within {timeout} s; last progress "
                               f"{progress[-1] if progress else None}")
        time.sleep(poll)


def dialog_probe(s, wid, result):
    """Ctrl+O in the main window; how long until a new top-level window shows."""
    before = set(s.find_windows("."))
    start = time.monotonic()
    s.key(wid, "ctrl+o")
    deadline = start + 20
    while time.monotonic() < deadline:
        new = [w for w in s.find_windows(".") if w not in before and s._is_top_level(w)]
        if new:
            result["dialog_ms"] = (time.monotonic() - start) * 1000
            s.key(new[0], "Escape")
            return
        time.sleep(0.01)
    result["dialog_ms"] = float("inf")


def run_ours(s, lines, args, dialog):
    s.clear_records()
    proc = s.launch(env=home_env(s, "ours"))
    probe = {}
    try:
        wait_kind(s, proc, "bench-ready", 60, "program")
        wid = s.main_window()
        s.hook({"op": "stall_start"})
        time.sleep(0.3)
        prober = None

        def halfway():
            nonlocal prober
            prober = threading.Thread(target=dialog_probe, args=(s, wid, probe), daemon=True)
            prober.start()

        t0 = time.time()
        handed_over = pipelined_hook(s.hook_path, lines, args.timeout,
                                     halfway if dialog else None)
        done = wait_kind(s, proc, "bench-done", args.timeout, "program")
        stall = s.hook({"op": "stall_stop"})["value"]["longest_ms"]
        peak = tree_hwm(proc.pid)
        if prober:
            prober.join(30)
    finally:
        s.stop_program()
        stop(s, proc)
    r = summarize(done, t0, stall, peak, args.messages,
                  {"handed over": handed_over * 1000 - t0 * 1000})
    if dialog:
        r["dialog_ms"] = probe.get("dialog_ms", float("nan"))
    return r


def run_bare(s, argv, tag, args):
    s.clear_records()
    proc = s.spawn(argv, env=home_env(s, "bare"), name=tag)
    try:
        wait_kind(s, proc, "bench-ready", 60, tag)
        time.sleep(0.3)
        t0 = time.time()
        os.kill(proc.pid, signal.SIGUSR1)
        done = wait_kind(s, proc, "bench-done", args.timeout, tag)
        peak = tree_hwm(proc.pid)
        os.kill(proc.pid, signal.SIGUSR2)
        deadline = time.monotonic() + 10
        report = {}
        while "stall" not in report:
            if time.monotonic() > deadline:
                raise RuntimeError(f"{tag} did not report its stall:\n" + s.log_text(tag))
            time.sleep(0.05)
            report = dict(line.split(" ", 1) for line in s.log_text(tag).splitlines()
                          if " " in line)
    finally:
        stop(s, proc)
    go = int(report["go"]) / 1000
    extra = {"pushed": int(report["pushed"]) / 1000 - go,
             "drained": int(report["drained"]) / 1000 - go}
    return summarize(done, t0, float(report["stall"]), peak, args.messages, extra)


def summarize(done, t0, stall, peak, n, extra):
    if done["count"] != n or not done["order_ok"]:
        raise RuntimeError(f"page saw {done['count']} messages, order ok {done['order_ok']}, "
                           f"first out of order {done['first_bad']}")
    total_ms = done["last_ms"] - t0 * 1000
    return {
        "rate": n / (total_ms / 1000),
        "total_ms": total_ms,
        "first_ms": done["first_ms"] - t0 * 1000,
        "page_rate": (n - 1) / max(1e-3, (done["last_ms"] - done["first_ms"]) / 1000),
        "stall_ms": stall,
        "peak_mib": sum(peak.values()) / 1024,
        "parts": {k: v / 1024 for k, v in sorted(peak.items())},
        "extra": extra,
    }


def describe(name, r):
    extra = ", ".join(f"{k} at {v:.0f} ms" for k, v in r["extra"].items())
    if "dialog_ms" in r:
        extra += f"; folder dialog {r['dialog_ms']:.0f} ms after Ctrl+O"
    parts = ", ".join(f"{k} {v:.1f}" for k, v in r["parts"].items())
    return (f"  {name}: {r['rate']:8.0f} msg/s (all in {r['total_ms']:.0f} ms, first at "
            f"{r['first_ms']:.0f} ms, {extra}); page-side {r['page_rate']:.0f} msg/s; "
            f"longest stall {r['stall_ms']:.1f} ms; peak RSS {r['peak_mib']:.1f} MiB [{parts}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build" / "demo"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--chunk", type=int, default=1000,
                        help="messages per control-socket post request (ours)")
    parser.add_argument("--batch", type=int, default=0,
                        help="bare drain: scripts per idle dispatch, 0 = all queued")
    parser.add_argument("--join", type=int, default=1000,
                        help="joined baseline: statements per evaluation")
    parser.add_argument("--no-dialog", action="store_true",
                        help="leave out the Ctrl+O probe (its dialog costs the UI thread too)")
    parser.add_argument("--only", choices=["ours", "bare", "joined"], action="append",
                        help="run only these contenders (repeatable; the checks then "
                             "report only what was measured)")
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--port", type=int, default=0,
                        help="fixture port (default: a free one, held for the whole run)")
    args = parser.parse_args()
    if args.runs < 1 or args.messages < 1 or args.chunk < 1 or args.batch < 0:
        parser.error("--runs, --messages and --chunk must be positive, --batch >= 0")

    build = Path(args.build_dir).resolve()
    ours = build / "kestrova"
    bare = build / "bench" / "page-delivery" / "bench_page_delivery_bare"
    for exe in (ours, bare):
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is missing; build with: cmake --build --preset demo")

    with tempfile.TemporaryDirectory(prefix="kestrova-bench-") as tmp:
        page = Path(tmp) / "page.html"
        text = PAGE.read_text()
        page.write_text(text.replace("var EXPECTED = 100000;", f"var EXPECTED = {args.messages};"))
        lines = post_requests(args.messages, args.chunk)
        print(f"{args.messages} messages; ours: {len(lines)} post requests of up to "
              f"{args.chunk} ({sum(map(len, lines)) / 1e6:.1f} MB); bare drain: "
              f"{'all queued' if args.batch == 0 else args.batch} per dispatch", flush=True)

        contenders = ["ours", "bare", "joined"] + ([] if args.no_dialog else ["dialog"])
        names = [n for n in contenders if not args.only or n in args.only]
        results = {name: [] for name in names}
        if args.port:
            wait_port_free(args.port)
        port_socket = harness.reserve_port(args.port)
        with harness.Session(ours, build, page=page, start_program=False,
                             port_socket=port_socket) as s:
            # Ours is told the port through its test-build environment.
            bare_argv = [str(bare), f"https://localhost:{s.port}/app",
                         str(build / "fixture-cert.pem"), str(args.messages), str(args.batch), "0"]
            joined_argv = bare_argv[:-1] + [str(args.join)]
            for i in range(args.runs):
                print(f"run {i + 1}:", flush=True)
                # Each contender goes first, second and third in turn.
                k = i % len(names)
                for name in names[k:] + names[:k]:
                    if name in ("ours", "dialog"):
                        r = run_ours(s, lines, args, dialog=name == "dialog")
                    else:
                        r = run_bare(s, bare_argv if name == "bare" else joined_argv,
                                     f"{name}-{i}", args)
                    results[name].append(r)
                    print(describe(name, r), flush=True)
                    time.sleep(0.5)

    def med(name, key):
        return median([r[key] for r in results[name]])

    if any(n not in names for n in ("ours", "bare", "joined")):
        # No baseline to compare with: the medians of what ran, no verdict.
        print(f"\nmedians over {args.runs} runs")
        for name in names:
            print(f"  {name}: {med(name, 'rate'):.0f} msg/s, longest stall "
                  f"{med(name, 'stall_ms'):.1f} ms, peak {med(name, 'peak_mib'):.0f} MiB" +
                  (f", folder dialog {med(name, 'dialog_ms'):.0f} ms" if name == "dialog" else ""))
        return 0

    print(f"\nmedians over {args.runs} runs")
    print(f"  {'':28s} {'ours':>9s} {'bare':>9s} {'joined':>9s} {'ours/bare':>9s}")
    for title, key in [("messages/s", "rate"), ("page-side messages/s", "page_rate"),
                       ("longest UI stall (ms)", "stall_ms"),
                       ("peak RSS, all processes (MiB)", "peak_mib")]:
        o, b, j = med("ours", key), med("bare", key), med("joined", key)
        print(f"  {title:28s} {o:9.1f} {b:9.1f} {j:9.1f} {o / b if b else float('nan'):9.3f}")
    rate_ratio = med("ours", "rate") / med("bare", "rate")
    stall = med("ours", "stall_ms")
    memory_ok = med("ours", "peak_mib") <= med("bare", "peak_mib")
    dialog = float("nan") if args.no_dialog else med("dialog", "dialog_ms")
    checks = [c for c in [
        (f"throughput ratio {rate_ratio:.2f} (target >= {RATE_TARGET})", rate_ratio >= RATE_TARGET),
        (f"our longest stall {stall:.1f} ms median (target <= {STALL_TARGET_MS:.0f})",
         stall <= STALL_TARGET_MS),
        (f"our peak memory {med('ours', 'peak_mib'):.0f} MiB against bare "
         f"{med('bare', 'peak_mib'):.0f} MiB (target <=)", memory_ok),
        (f"folder dialog {dialog:.0f} ms after Ctrl+O mid-burst (target <= {DIALOG_TARGET_MS:.0f})",
         dialog <= DIALOG_TARGET_MS) if not args.no_dialog else None,
    ] if c]
    if not args.no_dialog:
        # Opening the dialog is UI-thread work the user asked for; its burst's
        # figures are shown apart from the delivery's own.
        print(f"\n  with Ctrl+O mid-burst: {med('dialog', 'rate'):.0f} msg/s, longest stall "
              f"{med('dialog', 'stall_ms'):.1f} ms (the dialog's opening included)")
    print()
    for text, ok in checks:
        print(f"{text}: {'met' if ok else 'MISSED'}")
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
