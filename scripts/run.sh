#!/usr/bin/env bash
# Builds Kestrova Desktop (demo build: the program only) and runs it on the
# bundled demo hosted page, served by the repository's own HTTPS server on
# localhost:47443. Ctrl+C here stops the program and the server.
set -euo pipefail
cd "$(dirname "$0")/.."

port=47443 # the demo build's service host is localhost:47443
build=build/demo
say() { echo "run.sh: $*"; }

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: Kestrova Desktop needs a display and none is set (DISPLAY is empty); run it from a desktop session, or headless with: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

say "checking the packages the build needs"
bash scripts/deps.sh build
say "configuring the demo build in $build"
cmake --preset demo >/dev/null
say "building the program (first time: a few minutes)"
cmake --build --preset demo --target kestrova

# Background jobs get process groups of their own, so that Ctrl+C reaches
# this script alone and it can stop each group in turn.
set -m
state=$(mktemp -d)
server=""
program=""
stop() {
  trap - EXIT INT TERM
  if [[ -n "$program" ]]; then
    kill -TERM -- "-$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    # WebKit's helper processes share the program's group.
    kill -KILL -- "-$program" 2>/dev/null || true
  fi
  if [[ -n "$server" ]]; then
    kill -TERM -- "-$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM

say "starting the demo server on port $port"
python3 tests/fixture/server.py --cert "$build/fixture-cert.pem" --key "$build/fixture-key.pem" \
  --port "$port" --page demo/app.html --ready-file "$state/ready" >"$state/server.log" 2>&1 &
server=$!
until [[ -e "$state/ready" ]]; do
  if ! kill -0 "$server" 2>/dev/null; then
    if grep -q "in use" "$state/server.log"; then
      echo "run.sh: port $port is already in use, so the demo server cannot start; stop whatever holds it (ss -ltnp 'sport = :$port' shows it) and run again" >&2
    else
      echo "run.sh: the demo server on port $port did not start: $(tail -n 1 "$state/server.log")" >&2
    fi
    exit 1
  fi
  sleep 0.05
done

echo "Kestrova Desktop is showing the demo hosted page https://localhost:$port/app; quit with File ▸ Quit Kestrova, Ctrl+Q in its window, or Ctrl+C here"
"$build/kestrova" &
program=$!
status=0
wait "$program" || status=$?
program_done=$program
program=""
# The program's helpers are gone with it; make sure of it.
kill -KILL -- "-$program_done" 2>/dev/null || true
exit "$status"
