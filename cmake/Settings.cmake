# Build settings: the only configuration the product has. They end up in a generated header
# (kivo_settings.h) and, for the host's feature flags, in the Info.json installed beside kivo_vpn.
set(KIVO_BASE_URL "https://127.0.0.1:8443" CACHE STRING "Gateway service origin (bare https origin)")
set(KIVO_APP_IDENTIFIER "kr.kivo.vpn" CACHE STRING "Application identifier; prefix of the method channels")
set(KIVO_KEYCHAIN_SERVICE "kr.kivo.vpn" CACHE STRING "Keychain service name shared by all stored items")
set(KIVO_EXTRA_CA_FILE "" CACHE FILEPATH "Optional extra CA certificate (PEM) trusted for the gateway")
set(KIVO_TUNNEL_PROGRAM "" CACHE FILEPATH "Tunnel extension program; empty means kivo-tunnel beside the host")
set(KIVO_GOOGLE_AUTH_HOST "accounts.google.com" CACHE STRING "Published authorization host of Google")
set(KIVO_APPLE_AUTH_HOST "appleid.apple.com" CACHE STRING "Published authorization host of Apple")
set(KIVO_WECHAT_AUTH_HOST "open.weixin.qq.com" CACHE STRING "Published authorization host of WeChat")
set(KIVO_ALIPAY_AUTH_HOST "openauth.alipay.com" CACHE STRING "Published authorization host of Alipay")
foreach(flag WireGuard AmneziaWG Proxy Ikev2)
  set(KIVO_${flag}_ENABLED "YES" CACHE STRING "Info dictionary value of KIVO${flag}Enabled")
endforeach()

# The China IPv4 list is checked against these on every use.
# They are the published figures of the shipped list, not computed from the file, so a damaged
# or swapped asset is caught.
set(KIVO_CHINA_LIST_SHA256 "abec10a221eab5f6249e6d15d7ce98c18d26f8b297918e47b9e9cbe5e28d6d88"
    CACHE STRING "SHA-256 of assets/routing/china-ipv4.txt")
set(KIVO_CHINA_LIST_LINES 3912 CACHE STRING "Route count of assets/routing/china-ipv4.txt")

# Desktop features of the Linux host: the app channel with start at login (XDG autostart),
# connect after an automatic start and the tray icon. Off gives a host that serves no app
# channel.
option(KIVO_DESKTOP_FEATURES "Serve the app channel's desktop features from the host" ON)
if(KIVO_DESKTOP_FEATURES)
  set(KIVO_DESKTOP_FEATURES_VALUE true)
else()
  set(KIVO_DESKTOP_FEATURES_VALUE false)
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/kivo_settings.h.in ${CMAKE_BINARY_DIR}/generated/kivo_settings.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.json.in ${CMAKE_BINARY_DIR}/bin/Info.json @ONLY)
add_library(kivo_settings INTERFACE)
target_include_directories(kivo_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
