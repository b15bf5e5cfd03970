#!/usr/bin/env bash
# Installs a built zorna as the two services. Run as root: packaging/install.sh build/zorna
set -euo pipefail
bin=${1:?usage: install.sh PATH-TO-ZORNA}
here=$(dirname "$0")
getent group zorna >/dev/null || groupadd --system zorna
getent passwd zorna >/dev/null || useradd --system --gid zorna --home-dir /var/lib/zorna --shell /usr/sbin/nologin zorna
install -d -m 0755 /opt/zorna/bin
install -m 0755 "$bin" /opt/zorna/bin/zorna
install -d -m 0750 -o zorna -g zorna /var/lib/zorna
# /etc/zorna and panel.env belong to root (root's processes read it), tls/ to the panel.
PANEL_SLUG=zorna PANEL_ETC=/etc/zorna /bin/bash "$here/post-update.sh"
install -m 0644 "$here/zorna-agent.service" "$here/zorna.service" /etc/systemd/system/
systemctl daemon-reload
systemctl enable zorna-agent zorna
# A running older agent would keep going with the old program: both start anew.
systemctl restart zorna-agent zorna
echo "Login anlegen: /opt/zorna/bin/zorna admin passwd <name>"
