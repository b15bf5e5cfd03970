#!/usr/bin/env bash
# The agent's second backup of an unchanged site (10,000 files, 1 GiB by default) into a local
# repository: its time and what it adds to the repository, beside the first. Runs as root in a
# private mount namespace whose /etc is an overlay, so the site's user and vhost file stay there.
# Without MariaDB on the agent's PATH the site has no databases to dump.
# Usage: bench/backup_unchanged.sh [build-dir] [files] [MiB]
set -euo pipefail
build=$(realpath "${1:-build}")
files=${2:-10000}
mib=${3:-1024}
[ "$(id -u)" = 0 ] || { echo "needs root: a mount namespace and a user in it" >&2; exit 1; }
dir=$(mktemp -d /var/tmp/zorna-bench-backup-XXXXXX)
etc=$(mktemp -d /run/zorna-bench-etc-XXXXXX)
trap 'rm -rf "$dir" "$etc"' EXIT
chmod 0755 "$dir"

mkdir -m 0700 "$etc/backup"
head -c 24 /dev/urandom | base64 > "$etc/backup/password"
echo "$dir/repo" > "$etc/backup/repository"
chmod 0600 "$etc/backup/"*
restic init -q -r "$dir/repo" --password-file "$etc/backup/password"

export ZORNA_BENCH_BUILD=$build ZORNA_BENCH_DIR=$dir ZORNA_BENCH_ETC=$etc
export ZORNA_BENCH_FILES=$files ZORNA_BENCH_MIB=$mib
unshare --mount --propagation private -- bash -euo pipefail -c '
dir=$ZORNA_BENCH_DIR
mkdir "$dir/etc-upper" "$dir/etc-work" "$dir/bin"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-upper,workdir=$dir/etc-work" /etc
mkdir -p /etc/nginx/sites-available
echo "# Messung" > /etc/nginx/sites-available/zorna-bench.site.conf
www=$dir/www
root=$www/bench.site
useradd --system --user-group --no-create-home --home-dir "$root" --shell /usr/sbin/nologin w_bench_site
mkdir -p "$root/public/data" "$root/private" "$root/logs" "$root/tmp"
chmod 0751 "$root"
echo "Dateien anlegen: $ZORNA_BENCH_FILES, $ZORNA_BENCH_MIB MiB"
head -c "$((ZORNA_BENCH_MIB << 20))" /dev/urandom > "$dir/blob"
split -n "$ZORNA_BENCH_FILES" -d -a 6 "$dir/blob" "$root/public/data/f"
rm "$dir/blob"
chown -R w_bench_site:w_bench_site "$root/public" "$root/private" "$root/logs" "$root/tmp"
printf "#!/bin/sh\n" > "$dir/bin/systemctl"
chmod 0755 "$dir/bin/systemctl"

PANEL_ETC=$ZORNA_BENCH_ETC PANEL_DATA=$dir/data PANEL_RUN=$dir/run PANEL_LOG=$dir/log \
PANEL_WWW=$www PANEL_OPT=$dir/opt PANEL_SSHD_DIR=$dir/sshd PANEL_AGENT_STATE=$dir/state \
PANEL_SYSTEMD_DIR=$dir/systemd PANEL_SSH_KEYS_DIR=$dir/keys PANEL_BACKUP_CACHE=$dir/cache \
PATH=$dir/bin:/usr/bin:/bin "$ZORNA_BENCH_BUILD/zorna" agent 2>"$dir/agent.log" &
agent=$!
trap "kill $agent 2>/dev/null" EXIT
for _ in $(seq 200); do [ -S "$dir/run/agent.sock" ] && break; sleep 0.05; done

call() {
    node -e "
      const s = require(\"net\").createConnection(process.argv[1]);
      let out = \"\";
      s.on(\"connect\", () => s.write(process.argv[2] + \"\\n\"));
      s.on(\"data\", (d) => { out += d; });
      s.on(\"close\", () => process.stdout.write(out));
    " "$dir/run/agent.sock" "$1"
}
backup() {
    local job started ended answer
    started=$(date +%s.%N)
    job=$(call "{\"action\":\"backup.run\"}" | node -pe "JSON.parse(require(\"fs\").readFileSync(0)).data.job")
    while :; do
        answer=$(call "{\"action\":\"job.get\",\"params\":{\"id\":\"$job\"}}")
        status=$(node -pe "JSON.parse(process.argv[1]).data.status" "$answer")
        [ "$status" = running ] || break
        sleep 0.1
    done
    ended=$(date +%s.%N)
    [ "$status" = done ] || { node -pe "JSON.parse(process.argv[1]).data.log" "$answer"; exit 1; }
    node -pe "JSON.parse(process.argv[1]).data.log" "$answer" | grep "^Sicherung [0-9a-f]\{8\}:" | head -1
    awk -v a="$started" -v b="$ended" "BEGIN { printf \"  ganzer Lauf: %.1f s\n\", b - a }"
}
size() { du -sb "$dir/repo" | cut -f1; }

s0=$(size)
echo "erste Sicherung:"
backup
s1=$(size)
printf "  Repository: %+d Bytes\n" "$((s1 - s0))"
echo "zweite Sicherung, nichts geändert:"
backup
s2=$(size)
printf "  Repository: %+d Bytes\n" "$((s2 - s1))"
'
