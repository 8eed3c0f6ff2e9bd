#!/usr/bin/env bash
# Fetches Debian's source of Brotli into DEST (the build tree), once, for the
# Windows build: Debian's libbrotli is built for Linux only, so the cross
# build compiles the C sources itself. The version is the one whose Linux
# library the native builds use. Prints the folder holding c/.
#
#   scripts/fetch-brotli-source.sh DEST
#
# The archive comes through apt-get from the deb-src twins of this machine's
# own Debian sources, with lists kept under DEST: the system's apt set-up is
# not changed.
set -euo pipefail
dest=${1:?usage: fetch-brotli-source.sh DEST}

package_version=1.0.9-2
upstream=1.0.9
orig=brotli_$upstream.orig.tar.gz
orig_sha256=f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46

tree=$dest/brotli-$upstream
if [[ -f $tree/.kestrova-verified && $(cat "$tree/.kestrova-verified") == "$orig_sha256" ]]; then
  echo "$tree"
  exit 0
fi

mkdir -p "$dest"
work=$(mktemp -d "$dest/.fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources.list.d" "$work/lists/partial" "$work/cache/archives/partial" "$work/out"
: >"$work/sources.list"
if [[ -f /etc/apt/sources.list ]]; then
  sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$work/sources.list"
fi
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  sed 's/^Types:.*$/Types: deb-src/' "$file" >"$work/sources.list.d/${file##*/}"
done
for file in /etc/apt/sources.list.d/*.list; do
  [[ -f $file ]] || continue
  sed -n 's/^deb \(.*\)$/deb-src \1/p' "$file" >"$work/sources.list.d/${file##*/}"
done
apt_options=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/sources.list.d"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o APT::Sandbox::User=root
)
if ! apt-get "${apt_options[@]}" update >"$work/log" 2>&1 ||
  ! (cd "$work/out" && apt-get "${apt_options[@]}" source --download-only \
    "brotli=$package_version" >>"$work/log" 2>&1); then
  echo "fetch-brotli-source: could not fetch Debian's brotli $package_version source:" >&2
  tail -n 20 "$work/log" >&2
  exit 1
fi
actual=$(sha256sum "$work/out/$orig" | cut -d' ' -f1)
if [[ $actual != "$orig_sha256" ]]; then
  echo "fetch-brotli-source: $orig has SHA-256 $actual, expected $orig_sha256" >&2
  exit 1
fi
tar -xzf "$work/out/$orig" -C "$work" "brotli-$upstream/c" "brotli-$upstream/LICENSE"
rm -rf "$tree"
mv "$work/brotli-$upstream" "$tree"
echo "$orig_sha256" >"$tree/.kestrova-verified"
echo "$tree"
