#!/usr/bin/env bash
# GET /api/health-like requests over HTTPS against the HTTPS layer and against nginx serving the
# same 41-byte body with the same headers and the same kind of certificate: HTTP/1.1 keep-alive
# with wrk, HTTP/2 with h2load, each server on the same two cores. Then the resident memory of
# the bench server idle and after 10,000 requests.
#
# Usage: [ROUNDS=2] bench/http_vs_nginx.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
. "$(dirname "$0")/nginx_conf.sh"
build=${1:-build}
duration=${2:-10}
server_bin=$build/bench/http_bench_server
[ -x "$server_bin" ] || { echo "build the target http_bench_server in $build first" >&2; exit 1; }
for tool in wrk h2load nginx openssl taskset; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

# Two cores for the servers, the next ones for the clients.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
[ ${#cpus[@]} -ge 4 ] || { echo "need at least 4 CPUs" >&2; exit 1; }
server_cpus="${cpus[0]},${cpus[1]}"
client_cpus=$(IFS=,; echo "${cpus[*]:2:4}")
client_threads=$(( ${#cpus[@]} - 2 < 4 ? ${#cpus[@]} - 2 : 4 ))
connections=64
streams=10

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

body='{"level":"0","ok":true,"version":"0.1.0"}'
nginx_port=$(( 20000 + RANDOM % 20000 ))
nginx_conf "$work/nginx" "$nginx_port" "$work/cert.pem" "$work/key.pem" "$body" \
    "ssl_protocols TLSv1.2 TLSv1.3;"
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)

taskset -c "$server_cpus" "$server_bin" "$work/cert.pem" "$work/key.pem" 127.0.0.1:0 \
    >"$work/port" 2>"$work/server.err" &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
ours_port=$(cat "$work/port")
sleep 0.5

check() {
    local got
    got=$(curl -sk "https://127.0.0.1:$1/api/health")
    [ "$got" = "$body" ] || { echo "unexpected answer on port $1: $got" >&2; exit 1; }
}
check "$nginx_port"
check "$ours_port"

# wrk: prints requests/s and the 99th percentile.
run_wrk() {
    taskset -c "$client_cpus" wrk -t"$client_threads" -c"$connections" -d"${duration}s" --latency \
        "https://127.0.0.1:$1/api/health" >"$work/wrk.out"
    local rps p99
    rps=$(awk '/^Requests\/sec/ { print $2 }' "$work/wrk.out")
    p99=$(awk '$1 == "99%" { print $2 }' "$work/wrk.out")
    echo "$rps $p99"
}

# h2load: requests/s, and the 99th percentile from its per-request log.
run_h2load() {
    rm -f "$work/h2.log"
    taskset -c "$client_cpus" h2load -t"$client_threads" -c"$connections" -m"$streams" \
        -D "$duration" --log-file="$work/h2.log" "https://127.0.0.1:$1/api/health" >"$work/h2.out"
    local rps p99
    rps=$(awk '/^finished in/ { print $4 }' "$work/h2.out")
    p99=$(awk '{ print $3 }' "$work/h2.log" | sort -n |
        awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2fms", v[i] / 1000 }')
    echo "$rps $p99"
}

echo "servers on CPUs $server_cpus, clients on CPUs $client_cpus ($client_threads threads)," \
    "$connections connections, $streams streams per HTTP/2 connection, ${duration}s each," \
    "best of ${ROUNDS:-2} rounds"
# On a shared machine other work lands on the server cores now and then: the servers take
# turns, and each keeps the better of its runs.
rounds=${ROUNDS:-2}
best() { # best "rps p99" "rps p99": the line with more requests per second
    if [ -z "$1" ] || awk -v a="${2%% *}" -v b="${1%% *}" 'BEGIN { exit !(a > b) }'; then
        echo "$2"
    else
        echo "$1"
    fi
}
run_wrk "$ours_port" >/dev/null # warm-up both before measuring
run_wrk "$nginx_port" >/dev/null
o1="" n1="" o2="" n2=""
for _ in $(seq "$rounds"); do
    o1=$(best "$o1" "$(run_wrk "$ours_port")")
    n1=$(best "$n1" "$(run_wrk "$nginx_port")")
    o2=$(best "$o2" "$(run_h2load "$ours_port")")
    n2=$(best "$n2" "$(run_h2load "$nginx_port")")
done
read -r ours_h1 ours_h1_p99 <<<"$o1"
read -r nginx_h1 nginx_h1_p99 <<<"$n1"
read -r ours_h2 ours_h2_p99 <<<"$o2"
read -r nginx_h2 nginx_h2_p99 <<<"$n2"

printf "%-10s %14s %10s %14s %10s %7s\n" protocol "ours req/s" "ours p99" "nginx req/s" "nginx p99" ratio
printf "%-10s %14s %10s %14s %10s %7.2f\n" HTTP/1.1 "$ours_h1" "$ours_h1_p99" "$nginx_h1" \
    "$nginx_h1_p99" "$(awk -v a="$ours_h1" -v b="$nginx_h1" 'BEGIN { print a / b }')"
printf "%-10s %14s %10s %14s %10s %7.2f\n" HTTP/2 "$ours_h2" "$ours_h2_p99" "$nginx_h2" \
    "$nginx_h2_p99" "$(awk -v a="$ours_h2" -v b="$nginx_h2" 'BEGIN { print a / b }')"

# Resident memory of a fresh bench server.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
taskset -c "$server_cpus" "$server_bin" "$work/cert.pem" "$work/key.pem" 127.0.0.1:0 \
    >"$work/port2" 2>>"$work/server.err" &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 50); do [ -s "$work/port2" ] && break; sleep 0.1; done
sleep 1
# RSS counts the shared library pages in full; PSS shares them out among their users.
rss() {
    awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } END { printf "RSS %.1f MB (PSS %.1f MB)", r / 1024, p / 1024 }' \
        "/proc/$1/smaps_rollup"
}
idle=$(rss "$server_pid")
port2=$(cat "$work/port2")
taskset -c "$client_cpus" h2load -n 5000 -c 10 --h1 "https://127.0.0.1:$port2/api/health" >/dev/null
taskset -c "$client_cpus" h2load -n 5000 -c 10 -m 10 "https://127.0.0.1:$port2/api/health" >/dev/null
echo "bench server resident memory: idle $idle, after 10000 requests $(rss "$server_pid")"
