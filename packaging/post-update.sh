#!/bin/bash
# Post-update script of a release package (payload/hooks/post-update.sh), also run by
# install.sh and by the Debian package's postinst (installed as /usr/lib/zorna/post-update.sh):
# brings the configuration directory into the layout that root's processes read panel.env from.
# Earlier installs gave the directory to the panel's user, who could then put variables into
# panel.env for root, or links anywhere in place of its entries. Safe to run again; runs before
# the services restart. Owners change only with chown -h, on entries checked after the directory
# became root's, so nothing the panel's user planted is followed.
#   /etc/zorna            root:zorna 0750
#   /etc/zorna/panel.env  root:zorna 0640
#   /etc/zorna/tls        zorna:zorna 0700, the panel's certificate
set -euo pipefail
slug=${PANEL_SLUG:-zorna}
etc=${PANEL_ETC:-/etc/$slug}
stamp=$(date +%Y%m%d-%H%M%S)

# Whatever is not a plain file or directory where one belongs is set aside, never followed.
set_aside() {
    mv -T -- "$1" "$1.abgelegt-$stamp"
    echo "$1 war kein(e) $2 und liegt jetzt unter $1.abgelegt-$stamp"
}

if [ -L "$etc" ]; then
    echo "$etc ist ein symbolischer Link; bitte durch ein Verzeichnis ersetzen" >&2
    exit 1
fi
mkdir -p -- "$etc"
# Root's first: from here on the panel's user can no longer add, rename or replace entries.
chown -h root:"$slug" -- "$etc"
chmod 0750 -- "$etc"

env_file=$etc/panel.env
if [ -L "$env_file" ] || { [ -e "$env_file" ] && [ ! -f "$env_file" ]; }; then
    set_aside "$env_file" Datei
fi
if [ -f "$env_file" ]; then
    chown -h root:"$slug" -- "$env_file"
    chmod 0640 -- "$env_file"
fi

tls=$etc/tls
if [ -L "$tls" ] || { [ -e "$tls" ] && [ ! -d "$tls" ]; }; then
    set_aside "$tls" Verzeichnis
fi
mkdir -p -- "$tls"
# Only the directory itself: its contents are the panel's own files.
chown -h "$slug:$slug" -- "$tls"
chmod 0700 -- "$tls"
