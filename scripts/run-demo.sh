#!/usr/bin/env bash
# Runs the product against the local demo gateway and tunnel. With no display, runs the headless
# tour and prints where its screenshots are.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
state="$root/build/demo-state"
port=8443
admin_port=8444
scripts/install-deps.sh
mkdir -p "$state/gateway" "$state/vpn"
scripts/build.sh release -DKIVO_BASE_URL="https://127.0.0.1:$port" \
  -DKIVO_EXTRA_CA_FILE="$state/gateway/ca.pem"
bin="$root/build/release/bin"

"$bin/kivo-gateway" --port "$port" --admin-port "$admin_port" --state-dir "$state/gateway" \
  > "$state/gateway.log" 2>&1 &
gateway=$!
trap 'kill $gateway 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -f "$state/gateway/ca.pem" ] && grep -q . "$state/gateway.log" && break
  sleep 0.1
done
cat "$state/gateway.log"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    scripts/with-keyring.sh env KIVO_VPN_STATE="$state/vpn" "$bin/kivo_vpn"
  else
    KIVO_VPN_STATE="$state/vpn" "$bin/kivo_vpn"
  fi
else
  shots="$root/build/demo-screenshots"
  mkdir -p "$shots"
  QT_QPA_PLATFORM=offscreen scripts/with-keyring.sh "$bin/kivo-tour" --out "$shots" \
    --admin-port "$admin_port" --state-dir "$state/vpn"
  echo "Screenshots of the tour: $shots"
fi
