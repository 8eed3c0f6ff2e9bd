#!/usr/bin/env bash
# Fetches the pinned web-view SDK package for the Windows build into DEST
# (the build tree), once, and checks it against the SHA-512 in
# cmake/webview2-sdk.sha512. Prints the package folder.
#
#   scripts/fetch-webview2-sdk.sh DEST
#
# Only build/native is used from it: include/WebView2.h (compiled with
# -isystem) and x64/WebView2Loader.dll, which ships next to the program and
# is loaded at run time (the package's static loader is an MSVC library).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: fetch-webview2-sdk.sh DEST}
pin_file=$here/cmake/webview2-sdk.sha512

read -r expected file_name <"$pin_file"
# microsoft.web.webview2.1.0.4314.35.nupkg -> 1.0.4314.35
version=${file_name#microsoft.web.webview2.}
version=${version%.nupkg}
package=$dest/microsoft.web.webview2/$version
marker=$package/.kestrova-verified

if [[ -f $marker && $(cat "$marker") == "$expected" ]]; then
  echo "$package"
  exit 0
fi

command -v dotnet >/dev/null || {
  echo "fetch-webview2-sdk: the .NET SDK (dotnet) is needed to fetch the package" >&2
  exit 1
}
mkdir -p "$dest"
work=$(mktemp -d "$dest/.fetch-XXXXXX")
trap 'rm -rf "$work"' EXIT
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
if ! dotnet package download "Microsoft.Web.WebView2@$version" -o "$work" >"$work/log" 2>&1; then
  echo "fetch-webview2-sdk: could not fetch Microsoft.Web.WebView2 $version:" >&2
  tail -n 20 "$work/log" >&2
  exit 1
fi
fetched=$work/microsoft.web.webview2/$version
actual=$(sha512sum "$fetched/$file_name" | cut -d' ' -f1)
if [[ $actual != "$expected" ]]; then
  echo "fetch-webview2-sdk: $file_name has SHA-512 $actual, expected $expected" >&2
  exit 1
fi
for needed in build/native/include/WebView2.h build/native/x64/WebView2Loader.dll; do
  [[ -f $fetched/$needed ]] || {
    echo "fetch-webview2-sdk: the package has no $needed" >&2
    exit 1
  }
done
rm -rf "$package"
mkdir -p "$(dirname "$package")"
mv "$fetched" "$package"
echo "$expected" >"$marker"
echo "$package"
