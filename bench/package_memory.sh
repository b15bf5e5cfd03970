#!/usr/bin/env bash
# Peak memory and time of `zorna inspect` on a large package (default 300 MiB of incompressible
# payload), made by zorna-pack with the build folder's throwaway key. Memory should stay flat:
# payload entries are hashed piece by piece, never held whole.
#   bench/package_memory.sh [build-dir] [MiB]
set -euo pipefail
build=${1:-build}
mib=${2:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/payload/bin" "$work/payload/share"
cp "$build/zorna" "$work/payload/bin/zorna-amd64"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/payload/share/blob"
"$build/tools/zorna-pack" build --key "$build/test-update-key.pem" --type full --version 9.0.0 \
    --level 9 --out "$work/big.zip" "$work/payload" > /dev/null
size=$(stat -c %s "$work/big.zip")

measure() {
    /usr/bin/time -f '%M %e' "$@" 2>&1 >/dev/null | tail -1
}
read -r rss seconds < <(measure "$build/zorna" inspect "$work/big.zip")
read -r base_rss _ < <(measure "$build/zorna" version)
echo "package: $((size / 1024 / 1024)) MiB"
echo "inspect: peak RSS $((rss / 1024)) MiB (zorna version alone: $((base_rss / 1024)) MiB), ${seconds} s"
echo "throughput: $(awk -v s="$size" -v t="$seconds" 'BEGIN { printf "%.0f", s / 1048576 / (t > 0 ? t : 0.01) }') MiB/s"
