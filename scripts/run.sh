#!/usr/bin/env bash
# Builds Kestrova Desktop (demo build) and runs it on the bundled demo hosted
# page, served by the repository's own HTTPS server on localhost:47443.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build
cmake --preset demo >/dev/null
cmake --build --preset demo

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Kestrova Desktop needs a display and none is set (DISPLAY is empty); run it from a desktop session, or headless with: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi

build=build/demo
python3 tests/fixture/server.py --cert "$build/fixture-cert.pem" --key "$build/fixture-key.pem" \
  --port 47443 --page demo/app.html &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
"$build/kestrova"
