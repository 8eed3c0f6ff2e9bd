#!/bin/sh
# Creates the self-signed certificate the HTTPS test fixture serves.
# The test build of the program pins exactly this certificate for
# "localhost" and "127.0.0.1", so an existing pair is never replaced:
# regenerating it would silently break a build that already embedded it.
#
# Usage: gen-cert.sh OUT_DIR
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 OUT_DIR" >&2
    exit 2
fi

out_dir=$1
cert="$out_dir/fixture-cert.pem"
key="$out_dir/fixture-key.pem"

if [ -s "$cert" ] && [ -s "$key" ]; then
    exit 0
fi

if ! command -v openssl >/dev/null 2>&1; then
    echo "gen-cert.sh: openssl not found; install it (apt-get install openssl)" >&2
    exit 1
fi

mkdir -p "$out_dir" 2>/dev/null || { echo "gen-cert.sh: cannot create $out_dir" >&2; exit 1; }

# Write to temporary names first so an interrupted run never leaves a
# half-written pair that the existence check above would then accept.
tmp_cert="$cert.tmp.$$"
tmp_key="$key.tmp.$$"
trap 'rm -f "$tmp_cert" "$tmp_key"' EXIT

if ! err=$(openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
        -nodes -sha256 -days 3650 \
        -keyout "$tmp_key" -out "$tmp_cert" \
        -subj "/CN=localhost" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -addext "basicConstraints=critical,CA:FALSE" \
        -addext "keyUsage=critical,digitalSignature" \
        -addext "extendedKeyUsage=serverAuth" 2>&1 >/dev/null); then
    echo "gen-cert.sh: openssl failed to create the fixture certificate:" >&2
    printf '%s\n' "$err" >&2
    exit 1
fi

chmod 600 "$tmp_key"
mv "$tmp_key" "$key"
mv "$tmp_cert" "$cert"
