#!/usr/bin/env bash
# Runs the product against the local demo gateway and tunnel. With no display, runs the headless
# tour instead and prints where its screenshots are.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/build/demo"
state="$build/demo-state"
port=8443
admin_port=8444
scripts/install-deps.sh
mkdir -p "$state/gateway"
# The demo build trusts the local gateway's CA (made at the gateway's first start).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_BUILD_BENCH=OFF \
  -DKIVO_BASE_URL="https://127.0.0.1:$port" -DKIVO_EXTRA_CA_FILE="$state/gateway/tls/ca.pem" >/dev/null
cmake --build "$build" --target kivo_vpn kivo-tunnel kivo-gateway kivo-tour
bin="$build/bin"

"$bin/kivo-gateway" --port "$port" --admin-port "$admin_port" --state-dir "$state/gateway" \
  --ready-file "$state/gateway/ready.json" > "$state/gateway.log" 2>&1 &
gateway=$!
trap 'kill $gateway 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$state/gateway/ready.json" ] && break
  kill -0 "$gateway" 2>/dev/null || { cat "$state/gateway.log"; exit 1; }
  sleep 0.1
done
cat "$state/gateway.log"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$bin/kivo_vpn"
  else
    scripts/with-keyring.sh "$bin/kivo_vpn"
  fi
else
  shots="$root/build/demo-screenshots"
  rm -rf "$shots" && mkdir -p "$shots"
  QT_QPA_PLATFORM=offscreen scripts/with-keyring.sh "$bin/kivo-tour" --out "$shots" \
    --base-url "https://127.0.0.1:$port" --ca-file "$state/gateway/tls/ca.pem"
  echo "Screenshots of the tour: $shots"
fi
