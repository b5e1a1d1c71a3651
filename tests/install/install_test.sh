#!/usr/bin/env bash
# The installed product: `cmake --install` into a temporary prefix, the validators on the
# desktop entry and the metainfo, the files in their places, the program's libraries resolved
# inside the prefix, and the installed kivo_vpn started offscreen until its client library is
# loaded from there. Then the .deb (cpack into a temporary folder): its dependencies, and the
# same checks on `dpkg -x` of it.
#   install_test.sh <build folder>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

check_tree() {
  local root=$1
  local app=$root/lib/kivo-vpn
  for f in "$app/kivo_vpn" "$app/libApp.so" "$app/libkivo_embedding.so" "$app/Info.json" \
           "$app/kivo-tunnel" "$root/bin/kivo_vpn" \
           "$root/share/applications/kr.kivo.vpn.desktop" \
           "$root/share/metainfo/kr.kivo.vpn.metainfo.xml" \
           "$root/share/icons/hicolor/scalable/apps/kr.kivo.vpn.svg" \
           "$root/share/kivo-vpn/assets/routing/china-ipv4.txt" \
           "$root/share/doc/kivo-vpn/licenses/chnroutes2.txt"; do
    [ -e "$f" ] || fail "missing $f"
  done
  for s in 16 22 24 32 48 64 128 256 512; do
    local png=$root/share/icons/hicolor/${s}x${s}/apps/kr.kivo.vpn.png
    [ -s "$png" ] || fail "missing $png"
    # The PNG header's width field holds the size.
    local width
    width=$(od -An -tu1 -j16 -N4 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
    [ "$width" = "$s" ] || fail "$png is $width wide"
  done
  [ "$(readlink "$root/bin/kivo_vpn")" = "../lib/kivo-vpn/kivo_vpn" ] || fail "bin/kivo_vpn link"
  desktop-file-validate "$root/share/applications/kr.kivo.vpn.desktop" || fail "desktop entry"
  appstreamcli validate --no-net "$root/share/metainfo/kr.kivo.vpn.metainfo.xml" || fail "metainfo"
  # Every library of ours comes from the prefix, none from the build tree.
  local deps
  deps=$(ldd "$app/kivo_vpn" "$app/libApp.so")
  if grep -q "not found" <<<"$deps"; then fail "unresolved libraries: $deps"; fi
  if grep -q "$build" <<<"$deps"; then fail "libraries from the build tree: $deps"; fi
  grep -q "$app/libkivo_embedding.so" <<<"$deps" || fail "libkivo_embedding.so not from the prefix"
}

# Starts the installed program through its bin/ link and waits until the client library is
# mapped from the prefix: the window was made and the client loaded into it.
check_start() {
  local root=$1
  local home=$work/home-$RANDOM
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=offscreen \
    "$root/bin/kivo_vpn" >"$work/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    if grep -q "$root/lib/kivo-vpn/libApp.so" "/proc/$pid/maps" 2>/dev/null; then
      sleep 0.5
      kill -0 "$pid" 2>/dev/null || fail "kivo_vpn ended after loading: $(cat "$work/out.txt")"
      kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || fail "kivo_vpn ended: $(cat "$work/out.txt")"
    sleep 0.1
  done
  fail "libApp.so was not loaded from $root"
}

cmake --install "$build" --prefix "$work/usr" >/dev/null
check_tree "$work/usr"
check_start "$work/usr"

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null || fail "cpack"
deb=$(ls "$work"/package/kivo-vpn_*.deb)
depends=$(dpkg-deb --field "$deb" Depends)
# Worked out from the linked libraries, plus what is loaded, not linked: the platform plugins
# and the libraries opened at their first use.
for d in libqt6widgets6 libqt6network6 libsecret-1-0 libssl3 libcurl4 qt6-qpa-plugins; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
dpkg -x "$deb" "$work/deb"
check_tree "$work/deb/usr"
check_start "$work/deb/usr"
echo "checked $(basename "$deb")"
echo "install checks passed"
