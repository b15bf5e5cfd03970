#!/usr/bin/env bash
# The agent's "ping" round trip beside a minimal C server with the same framing, in one run.
# Usage: bench/agent_ping.sh [build-dir] [count]
set -euo pipefail
build=${1:-build}
count=${2:-20000}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT

"$build/bench/bench_ping_echo_server" "$dir/echo.sock" &
PANEL_DRYRUN=1 PANEL_RUN=$dir/run PANEL_LOG=$dir/log "$build/zorna" agent 2>/dev/null &
for _ in $(seq 100); do [ -S "$dir/run/agent.sock" ] && [ -S "$dir/echo.sock" ] && break; sleep 0.05; done

"$build/bench/bench_ping_client" "$dir/echo.sock" 1000 >/dev/null # warm up
"$build/bench/bench_ping_client" "$dir/run/agent.sock" 1000 >/dev/null
floor=$("$build/bench/bench_ping_client" "$dir/echo.sock" "$count")
agent=$("$build/bench/bench_ping_client" "$dir/run/agent.sock" "$count")
echo "C echo server: ${floor} µs per round trip"
echo "zorna agent:   ${agent} µs per round trip"
awk -v a="$agent" -v f="$floor" 'BEGIN { printf "ratio:         %.2f\n", a / f }'
