#!/usr/bin/env bash
# A real `zorna serve` in test mode against nginx serving the same body of GET /api/health with
# the same headers and the same ECDSA P-256 certificate (the one serve created), TLS 1.3, both
# pinned to the same two cores, on loopback:
#   keep-alive    HTTP/1.1, wrk -t2 -c32
#   h2            HTTP/2, h2load -c32 -m10
#   resumed       one connection per request, TLS resumed: wrk -H 'Connection: close' (wrk keeps
#                 the session of its previous connection)
#   full          one connection per request, full handshake: bench_tls_connect_client with 32
#                 threads (wrk and h2load both resume; this client offers no session)
# Each round runs every path against both servers in turn; the ratio printed is the median of
# the per-round ratios (ours / nginx), the rates and p99s those of the median round. Then the
# memory of both: RSS idle, RSS 1 s after the load, PSS idle (nginx: master and workers added;
# zorna: serve alone). Each run also takes the server's CPU time per request ("CPU", us; the
# "CPU ratio" is nginx's over ours, median of the rounds): on a shared machine it moves far less
# than the rates, which follow whatever else runs on the clients' and the server's cores. Where
# perf can count them, also the instructions per request ("instr ratio": nginx's over ours), a
# figure the machine's other load does not move at all.
# "client cores" is how many of the client CPUs were busy during the runs of the median round
# (zorna's run / nginx's), out of as many as the client has threads there: a client that uses all
# it may is the limit of both servers' rates, and their ratio then says little about the servers.
# WRK_THREADS sets wrk's threads (2 by default, so that wrk alone uses only two of the four client
# CPUs).
#
# Usage: [ROUNDS=3] [PATHS='keep-alive h2 resumed full'] [SERVER_CPUS=13,14] [CLIENT_CPUS=9-12]
#        [SAME_SUITES=1] [WRK_THREADS=2] bench/vs_nginx.sh [BUILD_DIR] [SECONDS]
# Never part of the test run.
set -euo pipefail
. "$(dirname "$0")/nginx_conf.sh"
build=${1:-build}
duration=${2:-10}
rounds=${ROUNDS:-3}
server_cpus=${SERVER_CPUS:-13,14}
client_cpus=${CLIENT_CPUS:-9-12}
wrk_threads=${WRK_THREADS:-2}
h2load_threads=4
connect_threads=32
zorna=$build/zorna
connect_client=$build/bench/bench_tls_connect_client
for bin in "$zorna" "$connect_client"; do
    [ -x "$bin" ] || { echo "build $bin first" >&2; exit 1; }
done
for tool in wrk h2load nginx openssl taskset curl; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zorna-vs-nginx.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    local p
    for _ in $(seq 100); do
        p=$(( 20000 + RANDOM % 12000 )) # below the ephemeral range
        ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
    done
    echo "no free port" >&2
    exit 1
}

# zorna serve in test mode, in its own tree, with its agent beside it as in the tests and on a
# real server (the two share the program's pages, which PSS divides between them).
for d in etc data run log www opt; do mkdir -p "$work/tree/$d"; done
zorna_port=$(free_port)
export PANEL_ETC=$work/tree/etc PANEL_DATA=$work/tree/data PANEL_RUN=$work/tree/run \
    PANEL_LOG=$work/tree/log PANEL_WWW=$work/tree/www PANEL_OPT=$work/tree/opt \
    PANEL_DRYRUN=1 PANEL_LISTEN=127.0.0.1:$zorna_port
"$zorna" agent >"$work/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'lauscht auf' "$work/agent.log" && break; sleep 0.1; done
taskset -c "$server_cpus" "$zorna" serve >"$work/serve.log" 2>&1 &
zorna_pid=$!
pids+=("$zorna_pid")
for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$zorna_port/api/health" && break
    kill -0 "$zorna_pid" 2>/dev/null || { cat "$work/serve.log" >&2; exit 1; }
    sleep 0.1
done
cert=$work/tree/etc/tls/cert.pem
key=$work/tree/etc/tls/key.pem
openssl x509 -in "$cert" -noout -text | grep -q 'NIST CURVE: P-256' ||
    { echo "serve's certificate is not ECDSA P-256" >&2; exit 1; }

body=$(curl -sk "https://127.0.0.1:$zorna_port/api/health") # without its closing newline
nginx_port=$(free_port)
# zorna chooses the TLS 1.3 suite itself (AES-128-GCM first); nginx by default takes the
# client's first choice. SAME_SUITES=1 gives nginx zorna's choice, to see what the choice alone
# is worth.
nginx_suites=
if [ "${SAME_SUITES:-0}" = 1 ]; then
    nginx_suites="
        ssl_prefer_server_ciphers on;
        ssl_conf_command Options PrioritizeChaCha;
        ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256;"
fi
nginx_conf "$work/nginx" "$nginx_port" "$cert" "$key" "$body\\n" "ssl_protocols TLSv1.3;$nginx_suites"
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 50); do
    curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/api/health" && break
    sleep 0.1
done
for port in "$zorna_port" "$nginx_port"; do
    curl -sk --tlsv1.3 "https://127.0.0.1:$port/api/health" >"$work/answer.$port" ||
        { echo "no TLS 1.3 on port $port" >&2; exit 1; }
done
suite() { # the TLS 1.3 suite a client with OpenSSL's default order gets
    openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null | awk '/Cipher is/ { print $NF; exit }'
}
echo "TLS 1.3 suite for OpenSSL's default client: zorna $(suite "$zorna_port"), nginx $(suite "$nginx_port")"
cmp -s "$work/answer.$zorna_port" "$work/answer.$nginx_port" ||
    { echo "nginx answers $(cat "$work/answer.$nginx_port"), serve $body" >&2; exit 1; }

# Memory of a server's processes (nginx: the master and its workers), in MB.
procs() { echo "$1"; pgrep -P "$1" || true; }
mem() { # mem PID FIELD: FIELD (Rss or Pss) summed over the processes
    local total=0 v
    for p in $(procs "$1"); do
        v=$(awk -v f="$2:" '$1 == f { print $2 }' "/proc/$p/smaps_rollup")
        total=$(( total + v ))
    done
    awk -v k="$total" 'BEGIN { printf "%.1f", k / 1024 }'
}
sleep 1
zorna_rss_idle=$(mem "$zorna_pid" Rss) zorna_pss_idle=$(mem "$zorna_pid" Pss)
nginx_rss_idle=$(mem "$nginx_pid" Rss) nginx_pss_idle=$(mem "$nginx_pid" Pss)
# The PSS of the libraries' pages depends on how many other processes on the machine map them;
# the anonymous part (heap, stacks, relocated tables) is the processes' own.
zorna_anon_idle=$(mem "$zorna_pid" Pss_Anon) nginx_anon_idle=$(mem "$nginx_pid" Pss_Anon)

url() { echo "https://127.0.0.1:$1/api/health"; }
# Each prints "requests/s p99-in-ms".
wrk_run() { # wrk_run PORT [extra wrk args]
    local port=$1
    shift
    taskset -c "$client_cpus" wrk -t"$wrk_threads" -c32 -d"${duration}s" --latency "$@" \
        "$(url "$port")" >"$work/wrk.out"
    awk '/^Requests\/sec/ { rps = $2 }
         $1 == "99%" { v = $2; ms = v + 0
                       if (v ~ /us$/) ms /= 1000; else if (v ~ /[^m]s$/) ms *= 1000 }
         END { printf "%.0f %.2f\n", rps, ms }' "$work/wrk.out"
}
h2load_run() { # h2load_run PORT [extra h2load args]: p99 of the per-request times
    local port=$1
    shift
    rm -f "$work/h2.log"
    taskset -c "$client_cpus" h2load -t"$h2load_threads" -c32 -D "$duration" \
        --log-file="$work/h2.log" "$@" "$(url "$port")" >"$work/h2.out"
    grep -q '^status codes: .* 0 4xx, 0 5xx' "$work/h2.out" ||
        { cat "$work/h2.out" >&2; exit 1; }
    local rps p99
    rps=$(awk '/^finished in/ { print $4 }' "$work/h2.out")
    p99=$(awk '{ print $3 }' "$work/h2.log" | sort -n |
        awk '{ v[NR] = $1 } END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
    echo "${rps%.*} $p99"
}
connect_run() { # connect_run PORT full|resume
    local out
    out=$(taskset -c "$client_cpus" "$connect_client" 127.0.0.1 "$1" /api/health "$connect_threads" \
        "$duration" "$2")
    read -r rps p99 _ errors resumed <<<"$out"
    [ "$errors" = 0 ] || { echo "$errors failed connections on port $1" >&2; exit 1; }
    [ "$2" = resume ] || [ "$resumed" = 0 ] || { echo "resumed sessions in a full run" >&2; exit 1; }
    echo "$rps $p99"
}
# CPU time of a server's processes (user and system), in clock ticks.
cpu_ticks() {
    local total=0 p
    for p in $(procs "$1"); do
        total=$(( total + $(awk '{ print $14 + $15 }' "/proc/$p/stat") ))
    done
    echo "$total"
}
ticks_per_s=$(getconf CLK_TCK)
# Instructions the server's processes retire (user and kernel), where perf can count them: unlike
# time, the count does not follow what else the machine's cores do.
counting=0
# (A machine without hardware counters has perf succeed with "<not supported>" in place of a
# count.)
if command -v perf >/dev/null && perf stat -x, -e instructions -o "$work/probe" true 2>/dev/null &&
    awk -F, '$3 ~ /^instructions/ && $1 ~ /^[0-9]+$/ { found = 1 } END { exit !found }' \
        "$work/probe"; then
    counting=1
fi
# The client CPUs as /proc/stat names them ("9-12,14" gives cpu9 cpu10 cpu11 cpu12 cpu14).
client_cpu_names=$(echo "$client_cpus" | tr , '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) printf "cpu%d ", c }')
n_client_cpus=$(wc -w <<<"$client_cpu_names")
client_stat() { # "busy total" clock ticks of the client CPUs, summed
    awk -v names="$client_cpu_names" '
        BEGIN { split(names, n, " "); for (i in n) want[n[i]] = 1 }
        $1 in want { busy += $2 + $3 + $4 + $7 + $8; for (i = 2; i <= 9; i++) total += $i }
        END { print busy, total }' /proc/stat
}
client_threads() { # client_threads PATH: how many CPUs the path's client can keep busy
    local t
    case $1 in
    keep-alive | resumed) t=$wrk_threads ;;
    h2) t=$h2load_threads ;;
    full) t=$connect_threads ;;
    esac
    echo $(( t < n_client_cpus ? t : n_client_cpus ))
}
path_run() { # path_run PATH PORT PID: "requests/s p99-in-ms CPU-us/request instructions/request
    #                                    client-cores"
    local before after out counter="" client_before client_after
    if (( counting )); then
        perf stat -x, -e instructions -o "$work/perf.out" -p "$(procs "$3" | paste -sd,)" &
        counter=$!
    fi
    before=$(cpu_ticks "$3")
    client_before=$(client_stat)
    case $1 in
    keep-alive) out=$(wrk_run "$2") ;;
    h2) out=$(h2load_run "$2" -m10) ;;
    resumed) out=$(wrk_run "$2" -H 'Connection: close') ;;
    full) out=$(connect_run "$2" full) ;;
    esac
    after=$(cpu_ticks "$3")
    client_after=$(client_stat)
    local instructions=0
    if [ -n "$counter" ]; then
        kill -INT "$counter"
        wait "$counter" || true
        instructions=$(awk -F, '$3 ~ /^instructions/ { print $1 }' "$work/perf.out")
    fi
    read -r rps p99 <<<"$out"
    # The server's CPU time per answered request: unlike the rate, it barely moves when other
    # work on the machine takes turns on the clients' or the server's cores. The client's busy
    # cores: the client CPUs' busy ticks over one CPU's ticks in all states.
    awk -v r="$rps" -v p="$p99" -v t=$(( after - before )) -v hz="$ticks_per_s" -v d="$duration" \
        -v i="${instructions:-0}" -v cb="$client_before" -v ca="$client_after" -v n="$n_client_cpus" \
        'BEGIN { split(cb, b, " "); split(ca, a, " ")
                 printf "%s %s %.1f %.0f %.2f\n", r, p, (r > 0 ? t / hz * 1e6 / (r * d) : 0),
                 (r > 0 ? i / (r * d) : 0), (a[2] > b[2] ? (a[1] - b[1]) * n / (a[2] - b[2]) : 0) }'
}
read -r -a paths <<<"${PATHS:-keep-alive h2 resumed full}"

echo "zorna serve (test mode) and nginx $(nginx -v 2>&1 | sed 's/.*\///'), both on CPUs $server_cpus;" \
    "clients on CPUs $client_cpus; ${duration}s per run, $rounds rounds, TLS 1.3, ECDSA P-256"
for p in "${paths[@]}"; do # warm-up
    path_run "$p" "$zorna_port" "$zorna_pid" >/dev/null
    path_run "$p" "$nginx_port" "$nginx_pid" >/dev/null
done
declare -A results
for r in $(seq "$rounds"); do
    for p in "${paths[@]}"; do
        # Who goes first alternates, so that a change in the machine's other load between the
        # two runs of a pair does not always fall on the same server.
        if (( r % 2 )); then
            results[$p,$r,zorna]=$(path_run "$p" "$zorna_port" "$zorna_pid")
            results[$p,$r,nginx]=$(path_run "$p" "$nginx_port" "$nginx_pid")
        else
            results[$p,$r,nginx]=$(path_run "$p" "$nginx_port" "$nginx_pid")
            results[$p,$r,zorna]=$(path_run "$p" "$zorna_port" "$zorna_pid")
        fi
        read -r zr zp zc zi zk <<<"${results[$p,$r,zorna]}"
        read -r nr np nc ni nk <<<"${results[$p,$r,nginx]}"
        echo "  round $r $p: zorna $zr req/s p99 $zp ms ${zc} us CPU/req $zi instructions/req" \
            "client $zk cores, nginx $nr req/s p99 $np ms ${nc} us CPU/req $ni instructions/req" \
            "client $nk cores" >&2
    done
done
sleep 1
zorna_rss_after=$(mem "$zorna_pid" Rss)
nginx_rss_after=$(mem "$nginx_pid" Rss)

printf "%-11s %11s %9s %11s %9s %7s %9s %9s %9s %9s %11s %17s\n" path "zorna req/s" "p99 ms" \
    "nginx req/s" "p99 ms" ratio "p99 ratio" "zorna CPU" "nginx CPU" "CPU ratio" "instr ratio" \
    "client cores"
median() { sort -n | awk -v n="$rounds" 'NR == int((n + 1) / 2) { print $NF }'; }
for p in "${paths[@]}"; do
    # Rounds sorted by their ratio; the middle one is reported.
    mid=$(for r in $(seq "$rounds"); do
        read -r zr zp _ <<<"${results[$p,$r,zorna]}"
        read -r nr np _ <<<"${results[$p,$r,nginx]}"
        awk -v r="$r" -v a="$zr" -v b="$nr" 'BEGIN { printf "%.4f %d\n", a / b, r }'
    done | median)
    # CPU per request (us), nginx's over ours: above 1 when zorna spends less; median of rounds.
    cpu_ratio=$(for r in $(seq "$rounds"); do
        read -r _ _ zc _ <<<"${results[$p,$r,zorna]}"
        read -r _ _ nc _ <<<"${results[$p,$r,nginx]}"
        awk -v a="$zc" -v b="$nc" 'BEGIN { printf "%.4f\n", (a > 0 ? b / a : 0) }'
    done | median)
    # Instructions per request, nginx's over ours, where perf can count them.
    instr_ratio=n/a
    if (( counting )); then
        instr_ratio=$(for r in $(seq "$rounds"); do
            read -r _ _ _ zi <<<"${results[$p,$r,zorna]}"
            read -r _ _ _ ni <<<"${results[$p,$r,nginx]}"
            awk -v a="$zi" -v b="$ni" 'BEGIN { printf "%.2f\n", (a > 0 ? b / a : 0) }'
        done | median)
    fi
    read -r zr zp zc _ zk <<<"${results[$p,$mid,zorna]}"
    read -r nr np nc _ nk <<<"${results[$p,$mid,nginx]}"
    printf "%-11s %11s %9s %11s %9s %7.2f %9.2f %9s %9s %9.2f %11s %17s\n" "$p" "$zr" "$zp" "$nr" \
        "$np" "$(awk -v a="$zr" -v b="$nr" 'BEGIN { print a / b }')" \
        "$(awk -v a="$zp" -v b="$np" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$zc" "$nc" \
        "$cpu_ratio" "$instr_ratio" "$zk / $nk of $(client_threads "$p")"
done
echo "memory MB     RSS idle  RSS 1 s after  PSS idle  of it anonymous"
printf "zorna      %11s %14s %9s %17s\n" "$zorna_rss_idle" "$zorna_rss_after" "$zorna_pss_idle" \
    "$zorna_anon_idle"
printf "nginx (%d)  %11s %14s %9s %17s\n" "$(procs "$nginx_pid" | wc -l)" "$nginx_rss_idle" \
    "$nginx_rss_after" "$nginx_pss_idle" "$nginx_anon_idle"
