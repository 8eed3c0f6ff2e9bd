#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests under AddressSanitizer
# and UndefinedBehaviorSanitizer, the threaded parts' unit tests under
# ThreadSanitizer, the page tests of the right-click menu script in WebKitGTK
# and headless Chromium, then the end-to-end tests, which start their own Xvfb,
# D-Bus bus, tray host and HTTPS fixture. Then the Windows build, cross-built
# with MinGW-w64, and its tests under Wine (one prefix for the run). The
# packages: the release build's Debian package, linted and checked (the demo
# build's is unpacked and started with the end-to-end tests), and the Windows
# installer, installed, upgraded and removed under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test
for preset in asan tsan demo; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
ctest --preset unit -j "$(nproc)"
ctest --preset tsan
ctest --preset page
ctest --preset e2e

cmake --preset release >/dev/null
cmake --build --preset release --target package
ctest --preset package

windows_start=$SECONDS
bash scripts/deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows --target all package
ctest --preset windows -j "$(nproc)"
ctest --preset windows-e2e
echo "Windows build and tests under Wine: $((SECONDS - windows_start)) s"
