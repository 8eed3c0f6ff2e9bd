#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, if
# any are missing. Usage: scripts/deps.sh [build|test|windows|bench]
#   windows: what the cross build for Windows and its tests under Wine need
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev nlohmann-json3-dev
  libdbusmenu-glib-dev libgtest-dev googletest openssl python3
)
case "${1:-build}" in
  test)
    packages+=(xvfb xauth x11-utils xdotool xclip trayer imagemagick dbus dbus-x11 at-spi2-core
               procps gdb desktop-file-utils python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0
               gir1.2-webkit2-4.1 chromium chromium-driver
               dpkg-dev fakeroot lintian appstream)
    ;;
  bench)
    # bench_watch's big-tree workload runs inotifywait beside the watcher.
    packages+=(inotify-tools)
    ;;
  windows)
    # The -posix compiler: the -win32 one has no std::thread.
    packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 xvfb nsis)
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
