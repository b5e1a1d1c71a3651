#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, in a throw-away
# HOME, so the Secret Service is real but nothing touches the user's own keyring.
set -euo pipefail
if [ "${KIVO_IN_KEYRING:-}" != "1" ]; then
  home="$(mktemp -d)"
  mkdir -p "$home/runtime" && chmod 0700 "$home/runtime"
  export HOME="$home" XDG_RUNTIME_DIR="$home/runtime" KIVO_IN_KEYRING=1
  export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
  exec dbus-run-session -- "$0" "$@"
fi
# The throw-away keyring's password is random: nobody needs to unlock it again.
password="$(head -c 18 /dev/urandom | base64)"
eval "$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
exec "$@"
