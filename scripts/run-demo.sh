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

# The stand-in IKEv2 server accepts what the demo service issues: a VPN password for the demo
# account, set at the gateway's admin port and kept by the server as a salted digest.
python3 - "$admin_port" "$state/ikev2-server.json" <<'PY'
import base64, hashlib, json, os, sys, urllib.request
admin_port, server_file = sys.argv[1], sys.argv[2]
password = base64.urlsafe_b64encode(os.urandom(18)).decode("ascii")
request = urllib.request.Request(
    f"http://127.0.0.1:{admin_port}/admin/accounts/vpn-password",
    data=json.dumps({"email": "demo@kivo.test", "vpn_password": password}).encode("utf-8"),
    headers={"Content-Type": "application/json"}, method="POST")
urllib.request.urlopen(request, timeout=15).read()
salt = os.urandom(16)
account = {"server": "ikev2.example.net", "username": "demo@kivo.test",
           "salt": base64.b64encode(salt).decode("ascii"),
           "password_sha256": base64.b64encode(
               hashlib.sha256(salt + password.encode("utf-8")).digest()).decode("ascii")}
descriptor = os.open(server_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
    json.dump({"accounts": [account]}, handle, indent=2)
PY
export KIVO_STANDIN_IKEV2_SERVER="$state/ikev2-server.json"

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
