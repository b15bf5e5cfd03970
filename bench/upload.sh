#!/usr/bin/env bash
# Upload of a ~300 MiB signed package to a real serve over HTTPS (curl -F, HTTP/1.1 and HTTP/2):
# peak resident memory of serve while it receives and inspects the package, and the throughput
# beside dd writing the same bytes into the same folder.
# Usage: bench/upload.sh [build-dir]   (the build needs -DZORNA_TEST_UPDATE_KEY=ON)
set -euo pipefail
build=$(realpath "${1:-build}")
root=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$root"' EXIT
export PANEL_DRYRUN=1 PANEL_ETC=$root/etc PANEL_DATA=$root/data PANEL_RUN=$root/run \
    PANEL_LOG=$root/log PANEL_WWW=$root/www PANEL_OPT=$root/opt PANEL_LISTEN=127.0.0.1:18443
mkdir -p "$PANEL_ETC" "$root/payload/bin"

head -c $((290 * 1024 * 1024)) /dev/urandom >"$root/payload/bin/zorna-amd64"
"$build/tools/zorna-pack" build --key "$build/test-update-key.pem" --type update --version 9.0.0 \
    --level 1 --requires 0 --out "$root/big.zip" "$root/payload" >/dev/null
size=$(stat -c %s "$root/big.zip")

"$build/zorna" admin passwd bench bench-password-1 >/dev/null
"$build/zorna" agent 2>/dev/null &
"$build/zorna" serve 2>/dev/null &
serve=$!
for _ in $(seq 100); do curl -sk https://127.0.0.1:18443/api/health >/dev/null && break; sleep 0.1; done
cookie=$(curl -sk -D - -o /dev/null -H 'X-Requested-With: panel' -H 'Content-Type: application/json' \
    -d '{"user":"bench","password":"bench-password-1"}' https://127.0.0.1:18443/api/login |
    sed -n 's/^[Ss]et-[Cc]ookie: \(zorna_session=[^;]*\).*/\1/p')

mkdir -p "$PANEL_DATA/updates"
dd_start=$(date +%s.%N)
dd if="$root/big.zip" of="$PANEL_DATA/updates/dd-copy.zip" bs=1M conv=fsync status=none
dd_end=$(date +%s.%N)
rm -f "$PANEL_DATA/updates/dd-copy.zip"
dd_rate=$(awk -v s="$size" -v a="$dd_start" -v b="$dd_end" 'BEGIN { printf "%.0f", s / (b - a) / 1e6 }')
echo "package: $((size / 1024 / 1024)) MiB; dd into the upload folder: $dd_rate MB/s"
in_start=$(date +%s.%N)
"$build/zorna" inspect "$root/big.zip" >/dev/null
in_end=$(date +%s.%N)
inspect_secs=$(awk -v a="$in_start" -v b="$in_end" 'BEGIN { printf "%.3f", b - a }')
echo "inspection alone (zorna inspect): ${inspect_secs} s"

for proto in --http1.1 --http2; do
    out=$(curl -sk "$proto" -o /dev/null -w '%{http_code} %{time_total}' -H 'X-Requested-With: panel' \
        -H "Cookie: $cookie" -F "file=@$root/big.zip;filename=big.zip" \
        https://127.0.0.1:18443/api/updates/upload)
    read -r code secs <<<"$out"
    rate=$(awk -v s="$size" -v t="$secs" 'BEGIN { printf "%.0f", s / t / 1e6 }')
    transfer=$(awk -v s="$size" -v t="$secs" -v i="$inspect_secs" 'BEGIN { printf "%.0f", s / (t - i) / 1e6 }')
    ratio=$(awk -v r="$transfer" -v d="$dd_rate" 'BEGIN { printf "%.2f", r / d }')
    hwm=$(awk '/VmHWM/ { print $2 / 1024 }' "/proc/$serve/status")
    echo "upload $proto: status $code in ${secs} s: $rate MB/s with inspection, $transfer MB/s for receiving and storing (ratio to dd $ratio); serve peak RSS so far ${hwm} MB"
done
