#!/usr/bin/env python3
"""W1 all the way into the page: 10,000 files created in one watched folder,
from the first create to the page's `message` event for the last one.

The real program (demo build) watches a fresh folder through its test control
socket (the same watcher thread the folder dialog starts); the page counts the
"kestrova:file-changed" messages and checks their order. Compare the rate with
the page-delivery benchmark's ceiling (bench/page-delivery/run.py).

Usage: python3 bench/watch/page_path.py [--build-dir build/demo] [--runs 3] [--files 10000]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

PAGE = Path(__file__).resolve().parent / "page.html"


def one_run(build_dir, files):
    folder = Path(tempfile.mkdtemp(prefix="kestrova-w1-"))
    try:
        with harness.Session(str(build_dir / "kestrova"), str(build_dir), page=str(PAGE)) as s:
            s.wait_records(lambda r: r, kind="bench-ready", timeout=30)
            s.hook({"op": "eval", "script": f"window.expectMessages({files});"})
            s.hook({"op": "watch_folder", "folder": str(folder)})
            s.wait_records(lambda r: r, kind="watch-ready", timeout=10)
            start_ms = time.time() * 1000
            for i in range(files):
                with open(folder / f"file-{i:06d}", "w"):
                    pass
            created_ms = time.time() * 1000
            done = s.wait_records(lambda r: r, kind="watch-done", timeout=120)[0]
            elapsed = (done["lastMs"] - start_ms) / 1000
            return {"rate": done["count"] / elapsed, "elapsed": elapsed,
                    "create_s": (created_ms - start_ms) / 1000,
                    "lag_ms": done["lastMs"] - created_ms,
                    "ok": done["orderOk"] and done["created"] == files}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(REPO / "build" / "demo"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    results = []
    for run in range(args.runs):
        r = one_run(Path(args.build_dir), args.files)
        results.append(r)
        print(f"run {run + 1}: {r['rate']:.0f} msg/s into the page, {r['elapsed']:.2f} s "
              f"(creating took {r['create_s']:.2f} s, last message {r['lag_ms']:.0f} ms after "
              f"the last create), order {'ok' if r['ok'] else 'BROKEN'}")
    print(f"median: {statistics.median(r['rate'] for r in results):.0f} msg/s, "
          f"last-message lag {statistics.median(r['lag_ms'] for r in results):.0f} ms, "
          f"all complete and in order: {all(r['ok'] for r in results)}")
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
