"""Runs the right-click menu's page tests in one engine.

  run.py webkit|chromium GENERATED_SCRIPT HOME [--rounds N] [--only TEXT]

GENERATED_SCRIPT is the build's context_menu.js (the home address filled in),
HOME the home address it was built with."""

import argparse
import sys

import pagetest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engine", choices=["webkit", "chromium"])
    parser.add_argument("script")
    parser.add_argument("home")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--only")
    options = parser.parse_args()
    script = open(options.script, encoding="ascii").read()

    server = pagetest.PageServer()
    try:
        if options.engine == "webkit":
            from webkit_engine import WebKitEngine as Engine
        else:
            from chromium_engine import ChromiumEngine as Engine
        engine = Engine(script, server)
        try:
            failures = pagetest.run(engine, options.home, options.rounds, options.only)
        finally:
            engine.close()
    finally:
        server.close()
    print(f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
