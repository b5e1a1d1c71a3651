#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: well-formed inputs that lead each target to its
deeper rules, and a few hostile ones that once mattered. Run from anywhere; it rewrites only the
files it names, so inputs added by hand or kept from fuzzing runs stay."""
import base64
import hashlib
import json
import os
import struct
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
LEASE = "3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f"
NONCE = "a1b2c3d4-e5f6-4a7b-9c8d-0e1f2a3b4c5d"
ACCOUNT = "0b7a5f64-3c2e-4d1a-9f00-5e6d7c8b9a01"
DEVICE = "1c8b6e75-4d3f-4e2b-a011-6f7e8d9cab12"
REQUEST = "4fbe91a8-7062-4b5e-9344-92a1b0cfde45"


def key(size, fill):
    return base64.b64encode(bytes([fill]) * size).decode()


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    elif not isinstance(data, bytes):
        data = json.dumps(data, ensure_ascii=False).encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


POLICY = {"schema_version": 1, "excluded_applications": [],
          "excluded_routes": ["192.168.0.0/16", "2001:db8::/32"]}
AMNEZIA = {"type": "amneziawg", "version": "3.1", "parameters": {
    "jc": 4, "jmin": 40, "jmax": 70, "s1": 15, "s2": 68, "s3": 32, "s4": 16,
    "h1": "5-1000", "h2": "2000", "h3": "3000-3999", "h4": "100000-200000",
    "header_protection_key": key(32, 0x33)}}
WG_CONFIGURATION = {"addresses": ["10.64.0.2/32"], "dns": ["10.64.0.1"],
                    "allowed_ips": ["0.0.0.0/0", "::/0"], "endpoint": "203.0.113.5:51820",
                    "server_public_key": key(32, 0x11)}
PROXY_CONFIGURATIONS = {
    "shadowsocks": ({"server": "203.0.113.10", "server_port": 8388,
                     "method": "2022-blake3-aes-128-gcm"}, key(16, 0x44)),
    "vless_reality": ({"server": "edge.example.com", "server_port": 443,
                       "server_name": "www.example.com",
                       "reality_public_key": base64.urlsafe_b64encode(b"\x55" * 32).decode().rstrip("="),
                       "short_id": "0123456789abcdef"}, NONCE),
    "hysteria2": ({"server": "198.51.100.7", "server_port": 443,
                   "server_name": "hy.example.net"}, key(32, 0x66)),
}


def host_lease_check():
    t = "host_lease_check_fuzz"
    wg = {"lease_id": LEASE, "remaining_access_ms": 90000, "configuration": WG_CONFIGURATION,
          "credentials": {"private_key": key(32, 0x22)}}
    write(t, "wireguard.json", wg)
    write(t, "wireguard-policy.json", dict(wg, routing_policy=POLICY))
    write(t, "amneziawg.json", dict(wg, configuration=dict(WG_CONFIGURATION, transport=AMNEZIA)))
    for protocol, (configuration, client_key) in PROXY_CONFIGURATIONS.items():
        write(t, protocol + ".json",
              {"protocol": protocol, "lease_id": LEASE, "remaining_access_ms": 60000,
               "configuration": configuration, "credentials": {"client_key": client_key},
               "routing_policy": POLICY})
    write(t, "repeated-key.json", json.dumps(wg)[:-1] + ',"lease_id":"%s"}' % LEASE)
    write(t, "server-line-break.json",
          {"protocol": "hysteria2", "lease_id": LEASE, "remaining_access_ms": 1,
           "configuration": {"server": "hy.example.net\n", "server_port": 443,
                             "server_name": "hy.example.net"},
           "credentials": {"client_key": key(32, 0x66)}})
    write(t, "deep.json", "[" * 5000 + "]" * 5000)


def client_config():
    t = "client_config_fuzz"
    config = {"schema_version": 1, "account_id": "2f0c7f6e-3b9a-4c1d-8e2f-0123456789ab",
              "access": {"active": True, "expires_at": "2030-01-01T00:10:00Z",
                         "connection_limit": 2},
              "server_time": "2030-01-01T00:00:00Z",
              "protocols": [
                  {"id": "ikev2", "enabled": True, "configuration": {"server": "vpn.example.com"}},
                  {"id": "wireguard", "enabled": True, "configuration": None,
                   "wireguard_transports": ["wireguard", "amneziawg_3_1"]},
                  {"id": "shadowsocks", "enabled": False, "configuration": None}]}
    write(t, "active.json", config)
    inactive = dict(config, access={"active": False, "expires_at": "2029-12-31T23:59:59Z",
                                    "connection_limit": 0}, account_id=None)
    write(t, "inactive.json", inactive)


def client_lease():
    t = "client_lease_fuzz"
    for selector, protocol in ((0, "wireguard"), (1, "shadowsocks"), (2, "vless_reality"),
                               (3, "hysteria2"), (4, "wireguard")):
        if protocol == "wireguard":
            configuration = dict(WG_CONFIGURATION)
            if selector & 4:
                configuration["transport"] = AMNEZIA
        else:
            configuration = PROXY_CONFIGURATIONS[protocol][0]
        answer = {"schema_version": 1, "lease_id": LEASE, "account_id": ACCOUNT,
                  "device_id": DEVICE, "protocol": protocol, "state": "active",
                  "expires_at": "2030-01-01T12:01:30Z", "server_time": "2030-01-01T12:00:00Z",
                  "configuration": configuration}
        if protocol == "wireguard":
            answer["wireguard_transport"] = "amneziawg_3_1" if selector & 4 else "wireguard"
        write(t, "active-%d-%s.json" % (selector, protocol),
              bytes([selector]) + json.dumps(answer).encode())
        reserved = dict(answer, state="reserved", configuration=None)
        write(t, "reserved-%d-%s.json" % (selector, protocol),
              bytes([selector | 8]) + json.dumps(reserved).encode())
    intent = {"account_id": ACCOUNT, "device_id": DEVICE, "protocol": "hysteria2",
              "request_key": REQUEST, "client_key": key(32, 1), "lease_id": None}
    write(t, "intent.json", b"\x03" + json.dumps(intent).encode())


def codec():
    t = "codec_fuzz"

    def string(text):
        data = text.encode()
        return b"\x07" + bytes([len(data)]) + data

    write(t, "call-state.bin", string("state") + b"\x00")
    write(t, "call-bom.bin", string("\ufeffstate") + b"\x00")
    arguments = (b"\x0d\x02" + string("protocol") + string("wireguard") + string("lease_id") +
                 string(LEASE))
    write(t, "call-connect.bin", string("connect") + arguments)
    write(t, "list-mixed.bin", b"\x0c\x04\x01\x03" + struct.pack("<i", 7) + b"\x00" +
          b"\x08\x03abc")
    write(t, "success-envelope.bin", b"\x00" + string("ok"))
    write(t, "error-envelope.bin", b"\x01" + string("engine_busy") + b"\x00\x00")
    write(t, "double.bin", b"\x0c\x02\x03" + struct.pack("<i", 1) + b"\x06" + b"\x00" * 7 +
          struct.pack("<d", 1.5))


def routing():
    for name, text in (("v4", "10.1.2.3/8"), ("v6", "2001:DB8::1/32"), ("host", "192.168.1.1"),
                       ("zero", "0.0.0.0/0"), ("mapped", "::ffff:10.0.0.1/104"),
                       ("spaces", " 172.16.0.0/12 ")):
        write("normalize_route_fuzz", name + ".txt", text)
    t = "routing_policy_fuzz"
    write(t, "routes.json", POLICY)
    write(t, "china.json", {"schema_version": 1, "excluded_applications": [],
                            "excluded_routes": ["10.0.0.0/8"], "china_bypass": True})
    write(t, "applications.json", {
        "schema_version": 1, "excluded_applications": ["com.example.app"],
        "excluded_routes": [],
        "application_signatures": {"com.example.app": "identifier \"com.example.app\""}})


def codec_string(text):
    data = text.encode()
    return b"\x07" + bytes([len(data)]) + data


def codec_map(pairs):
    out = b"\x0d" + bytes([len(pairs)])
    for name, value in pairs:
        out += codec_string(name) + value
    return out


def answers():
    """Service answers, values read back from storage, host answers and the stand-ins' input."""
    t = "token_session_fuzz"
    write(t, "session.json", {"access_token": "a" * 43, "refresh_token": "r" * 43})
    write(t, "empty.json", {"access_token": "", "refresh_token": "r"})
    write(t, "number.json", {"access_token": 1, "refresh_token": "r"})

    t = "api_answer_fuzz"
    write(t, "ok.bin", b"\x00" + json.dumps({"access_token": "a", "refresh_token": "r"}).encode())
    write(t, "error.bin", b"\x01" + b'{"error":"invalid_credentials"}')
    write(t, "odd-code.bin", b"\x01" + b'{"error":"Bad Code!"}')
    write(t, "bom.bin", b"\x00\xef\xbb\xbf{}")
    write(t, "deletion.bin", b"\x0d" + json.dumps({
        "error": "account_deletion_pending", "recovery_token": "t" * 43,
        "deletion_scheduled_at": "2026-12-31T00:00:00Z"}).encode())
    write(t, "array.bin", b"\x00[1,2]")

    t = "registered_device_fuzz"
    write(t, "device.json", {"account_id": ACCOUNT, "device_id": DEVICE, "platform": "macos",
                             "public_key": key(32, 0x11), "state": "registered"})
    write(t, "revoked.json", {"account_id": ACCOUNT, "device_id": DEVICE, "platform": "windows",
                              "public_key": key(32, 0x12), "state": "revoked"})
    write(t, "upper.json", {"account_id": ACCOUNT.upper(), "device_id": DEVICE,
                            "platform": "macos", "public_key": key(32, 0x11),
                            "state": "registered"})

    t = "release_feed_fuzz"
    release = {"version_name": "1.2.10", "version_code": 120, "bytes": 52428800,
               "sha256": "ab" * 32,
               "download_url": "https://api.kivo.test/downloads/windows/kivo-1.2.10.exe"}
    write(t, "release.json", release)
    write(t, "elsewhere.json", dict(release, download_url="https://evil.test/downloads/windows/x"))
    write(t, "big.json", dict(release, bytes=209715201))

    t = "native_vpn_answers_fuzz"
    write(t, "state-connected.bin", codec_map([("state", codec_string("connected")),
                                               ("protocol", codec_string("wireguard"))]))
    write(t, "state-connecting.bin", codec_map([("state", codec_string("connecting")),
                                                ("protocol", codec_string("ikev2")),
                                                ("phase", codec_string("tunnel_starting")),
                                                ("error_code", codec_string("ss_tun_failed"))]))
    write(t, "state-bare.bin", codec_string("disconnected"))
    write(t, "key-pair.bin", codec_map([("private_key", codec_string(key(32, 0x21))),
                                        ("public_key", codec_string(key(32, 0x22)))]))
    app = codec_map([("id", codec_string("com.example.app")), ("name", codec_string("Example")),
                     ("signing_identity", codec_string("identifier \"com.example.app\"")),
                     ("group", b"\x00")])
    write(t, "applications.bin", b"\x0c\x02" + app + app)

    t = "tunnel_options_fuzz"
    write(t, "socket.bin", b"--socket\x00/tmp/kivo-tunnel.sock")
    write(t, "replies.bin", b"--socket\x00@kivo\x00--replies\x00start=fail\x00--test-control")
    write(t, "help.bin", b"--help")

    t = "gateway_body_fuzz"
    write(t, "login.bin", b"\x00" + json.dumps({"email": "demo@kivo.test",
                                                "password": "kivo-demo-pass"}).encode())
    write(t, "refresh.bin", b"\x01" + json.dumps({"refresh_token": "r" * 43}).encode())
    write(t, "register.bin", b"\x03" + json.dumps({
        "account_id": ACCOUNT, "device_id": DEVICE, "platform": "macos",
        "public_key": key(32, 0x11)}).encode())
    write(t, "reserve.bin", b"\x04" + json.dumps({
        "account_id": ACCOUNT, "device_id": DEVICE, "protocol": "wireguard",
        "request_id": REQUEST}).encode())
    write(t, "deep.bin", b"\x00" + b"[" * 20000 + b"]" * 20000)
    write(t, "challenge.bin", b"\x06" + json.dumps({
        "provider": "google", "code_challenge": "c" * 43, "platform": "macos"}).encode())

    t = "vpn_configuration_store_fuzz"
    saved = {"id": "7d1c1d2e-1111-4222-8333-944455556666", "revision": 3,
             "kind": "personal_vpn", "localized_description": "KIVO VPN", "enabled": True,
             "on_demand_enabled": False, "on_demand_rules": [], "protocol": None}
    write(t, "empty.json", {"configurations": []})
    write(t, "personal.json", {"configurations": [saved]})
    write(t, "ikev2.json", {"configurations": [dict(saved, protocol={
        "type": "ikev2", "server_address": "vpn.kivo.test",
        "remote_identifier": "vpn.kivo.test"})]})
    write(t, "provider.json", {"configurations": [dict(saved, kind="tunnel_provider", protocol={
        "type": "tunnel_provider", "server_address": "kivo"})]})
    write(t, "list.json", [])


def codec_value(value):
    """A value in the standard codec (no doubles): the seeds of the channel targets."""
    def size(n):
        if n < 254:
            return bytes([n])
        if n <= 0xFFFF:
            return b"\xfe" + struct.pack("<H", n)
        return b"\xff" + struct.pack("<I", n)
    if value is None:
        return b"\x00"
    if value is True:
        return b"\x01"
    if value is False:
        return b"\x02"
    if isinstance(value, int):
        if -2**31 <= value < 2**31:
            return b"\x03" + struct.pack("<i", value)
        return b"\x04" + struct.pack("<q", value)
    if isinstance(value, str):
        data = value.encode()
        return b"\x07" + size(len(data)) + data
    if isinstance(value, list):
        return b"\x0c" + size(len(value)) + b"".join(codec_value(v) for v in value)
    if isinstance(value, dict):
        return b"\x0d" + size(len(value)) + b"".join(
            codec_value(k) + codec_value(v) for k, v in value.items())
    raise TypeError(value)


def codec_call(method, arguments=None):
    return codec_value(method) + codec_value(arguments)


def success(value):
    return b"\x00" + codec_value(value)


def failure(code, message=None, details=None):
    return b"\x01" + codec_value(code) + codec_value(message) + codec_value(details)


WG_CONNECT = {"protocol": "wireguard",
              "configuration": {"addresses": ["10.7.0.2/32", "fd00:7::2/128"],
                                "dns": ["10.7.0.1"], "allowed_ips": ["0.0.0.0/0", "::/0"],
                                "endpoint": "192.0.2.10:51820",
                                "server_public_key": key(32, 0x11)},
              "credentials": {"private_key": key(32, 0x22)},
              "remaining_access_ms": 60000, "lease_id": LEASE}
SS_CONNECT = {"protocol": "shadowsocks",
              "configuration": {"server": "203.0.113.7", "server_port": 8388,
                                "method": "2022-blake3-aes-128-gcm"},
              "credentials": {"client_key": key(16, 0x05)},
              "remaining_access_ms": 60000, "lease_id": LEASE}
IKEV2_CONNECT = {"protocol": "ikev2",
                 "configuration": {"server": "vpn.example.com",
                                   "remote_identity": {"type": "fqdn",
                                                       "value": "vpn.example.com"},
                                   "authentication": "eap_mschapv2",
                                   "username": "user@example.com"},
                 "credentials": {"password": "correct horse battery"},
                 "remaining_access_ms": 60000}


def host_channels():
    """The host's VPN channel, the storage plug-in and the packet-tunnel client's input."""
    t = "host_vpn_call_fuzz"
    write(t, "connect-wireguard.bin", codec_call("connect", WG_CONNECT))
    write(t, "connect-amneziawg.bin", codec_call("connect", dict(WG_CONNECT, configuration=dict(
        WG_CONNECT["configuration"], transport=AMNEZIA))))
    write(t, "connect-policy.bin", codec_call("connect", dict(WG_CONNECT, routing_policy={
        "schema_version": 1, "excluded_applications": [],
        "excluded_routes": ["192.168.0.0/16"]})))
    write(t, "connect-shadowsocks.bin", codec_call("connect", SS_CONNECT))
    for protocol, (configuration, client_key) in PROXY_CONFIGURATIONS.items():
        if protocol != "shadowsocks":
            write(t, "connect-%s.bin" % protocol, codec_call("connect", {
                "protocol": protocol, "configuration": configuration,
                "credentials": {"client_key": client_key}, "remaining_access_ms": 60000,
                "lease_id": LEASE}))
    write(t, "connect-ikev2.bin", codec_call("connect", IKEV2_CONNECT))
    write(t, "connect-ikev2-long.bin", codec_call("connect", dict(
        IKEV2_CONNECT, remaining_access_ms=2**40)))
    extension = {"lease_id": LEASE, "remaining_access_ms": 120000}
    write(t, "extend-wireguard.bin", codec_call("extend_wireguard_lease", extension))
    write(t, "extend-shadowsocks.bin", codec_call("extend_shadowsocks_lease", extension))
    write(t, "extend-proxy.bin", codec_call("extend_proxy_lease",
                                            dict(extension, protocol="hysteria2")))
    for method in ("state", "disconnect", "protocols", "platform_info", "routing_capabilities"):
        write(t, method + ".bin", codec_call(method))
    write(t, "not-a-call.bin", b"\x07\x03abc\xff")

    t = "secure_storage_plugin_fuzz"
    session_key = "kivo.session.https%3A%2F%2Fapi.kivo.test"
    write(t, "read.bin", codec_call("read", {"key": session_key}))
    write(t, "write.bin", codec_call("write", {"key": session_key, "value": "{}"}))
    write(t, "delete.bin", codec_call("delete", {"key": session_key}))
    write(t, "keys.bin", codec_call("keys"))
    write(t, "number-key.bin", codec_call("read", {"key": 7}))
    write(t, "unknown.bin", codec_call("clear", {}))
    # A key cut at its NUL would name another item; a value would come back cut.
    write(t, "nul-key.bin", codec_call("write", {"key": session_key + "\0x", "value": "v"}))
    write(t, "nul-value.bin", codec_call("write", {"key": session_key, "value": "a\0b"}))

    t = "native_vpn_bridge_fuzz"
    write(t, "protocols.bin", b"\x00" + success(["wireguard", "shadowsocks", "ikev2"]))
    write(t, "protocols-null.bin", b"\x00" + success(None))
    write(t, "platform-info.bin", b"\x01" + success({
        "ikev2_engine": "strongswan_userspace", "system_ipsec": True,
        "wireguard_transports": ["wireguard", "amneziawg_3_1"], "android_sdk": 34}))
    write(t, "routing.bin", b"\x02" + success({
        "wireguard": {"apps": True, "cidr": True, "app_picker": True},
        "ikev2": {"apps": False, "cidr": True, "app_picker": True}}))
    write(t, "pick.bin", b"\x03" + success(True))
    write(t, "disconnect.bin", b"\x04" + success(None))
    write(t, "extend-error.bin", b"\x05" + failure("lease_expired", "gone", {"a": 1}))
    write(t, "not-implemented.bin", b"\x06")
    write(t, "truncated.bin", b"\x07\x00\x0d\x05")

    t = "packet_tunnel_client_fuzz"
    write(t, "note-foreign.bin", b"\x00" + json.dumps({"socket": "@kivo-tunnel-0-1-2"}).encode())
    write(t, "note-broken.bin", b"\x00{\"socket\":")
    write(t, "frames-status.bin", b"\x01" + b'{"type":"status","status":"connecting","pid":1}')
    write(t, "frames-reply.bin", b"\x01" + b'{"type":"status","status":"connected"}\0' +
          b'{"type":"reply","id":1,"data":"cG9uZw=="}')
    write(t, "frames-reply-bad.bin", b"\x01\0" + b'{"type":"reply","id":1,"data":"***"}\n' +
          b'{"type":"reply","id":"1"}')
    write(t, "frames-mixed.bin", b"\x01" + b'[1]\n{"type":"status","status":"reasserting"}\n' +
          b'{"type":"control"}\0{"type":"status","status":"disconnected"}')


def stored_values():
    """Values the client reads back from its secure storage."""
    t = "stored_session_fuzz"
    write(t, "session.json", {"access_token": "a" * 43, "refresh_token": "r" * 43})
    write(t, "extra.json", {"access_token": "a", "refresh_token": "r", "more": 1})
    write(t, "empty-token.json", {"access_token": "", "refresh_token": "r"})
    write(t, "broken.json", '{"access_token":"a",')

    t = "first_run_fuzz"
    for selector in range(8):
        write(t, "step1-%d.bin" % selector, bytes([selector]) + b"1")
    write(t, "done.bin", b"\x00done")
    write(t, "three.bin", b"\x00" + b"3")
    write(t, "spaced.bin", b"\x00" + b" 2")

    t = "device_key_record_fuzz"
    record = {"device_id": DEVICE, "platform": "macos", "private_key": key(32, 0x22),
              "public_key": key(32, 0x11)}
    write(t, "record.json", record)
    write(t, "other-platform.json", dict(record, platform="windows"))
    write(t, "zero-key.json", dict(record, private_key=key(32, 0)))
    write(t, "extra.json", dict(record, note="x"))
    write(t, "upper-device.json", dict(record, device_id=DEVICE.upper()))

    t = "ikev2_record_fuzz"
    configuration = "7d1c1d2e-1111-4222-8333-944455556666"
    for phase, until in (("connecting", 999000), ("connecting", 1001000), ("connected", 0),
                         ("disconnecting", 999000), ("disconnecting", 1001000)):
        write(t, "%s-%d.json" % (phase, until), {"boot": "@BOOT@", "configuration": configuration,
                                                 "phase": phase, "until": until})
    write(t, "other-boot.json", {"boot": "0", "configuration": configuration,
                                 "phase": "connected", "until": 0})
    write(t, "negative-until.json", {"boot": "@BOOT@", "configuration": configuration,
                                     "phase": "connecting", "until": -1})
    write(t, "far-until.json", {"boot": "@BOOT@", "configuration": configuration,
                                "phase": "connecting", "until": 2**63})

    t = "social_attempt_fuzz"
    base = "https://api.kivo.test"
    verifier = "v" * 43
    nonce = "n" * 43
    state = "app_" + "s" * 43
    challenge = base64.urlsafe_b64encode(
        hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
    hosts = {"google": ("accounts.google.com", "/o/oauth2/v2/auth", "client_id"),
             "apple": ("appleid.apple.com", "/auth/authorize", "client_id"),
             "wechat": ("open.weixin.qq.com", "/connect/qrconnect", "appid"),
             "alipay": ("openauth.alipay.com", "/oauth2/publicAppAuthorize.htm", "app_id")}
    for provider, (host, path, client_parameter) in hosts.items():
        query = [("state", state),
                 ("redirect_uri", "%s/auth/social/%s/callback" % (base, provider)),
                 (client_parameter, "kivo-client")]
        if provider in ("google", "apple"):
            query += [("nonce", nonce), ("response_type", "code")]
        if provider == "google":
            query += [("code_challenge", challenge), ("code_challenge_method", "S256")]
        url = "https://%s%s?%s" % (host, path, urllib.parse.urlencode(query))
        if provider == "wechat":
            url += "#wechat_redirect"
        attempt = {"provider": provider, "linking": False, "state": state,
                   "verifier": verifier, "nonce": nonce, "client_id": "kivo-client",
                   "url": url, "expires_at": "2030-01-01T00:04:00.000Z", "account_id": None}
        write(t, "login-%s.bin" % provider, b"\x00" + json.dumps(attempt).encode())
        write(t, "link-%s.bin" % provider, b"\x01" + json.dumps(
            dict(attempt, linking=True, account_id=ACCOUNT)).encode())
    write(t, "expired.bin", b"\x00" + json.dumps(
        dict(attempt, expires_at="2029-12-31T23:59:59Z")).encode())
    write(t, "no-zone.bin", b"\x00" + json.dumps(
        dict(attempt, expires_at="2030-01-01T00:04:00")).encode())
    write(t, "credential-in-url.bin", b"\x00" + json.dumps(
        dict(attempt, url=attempt["url"] + "&code=1")).encode())


def social_answers():
    t = "social_answers_fuzz"
    providers = [{"provider": "google", "browser_enabled": True},
                 {"provider": "apple", "browser_enabled": False}, {"provider": "line"}]
    write(t, "providers.bin", b"\x00" + json.dumps(
        {"schema_version": 1, "platform": "macos", "providers": providers}).encode())
    write(t, "providers-twice.bin", b"\x00" + json.dumps(
        {"schema_version": 1, "platform": "macos",
         "providers": [{"provider": "google"}, {"provider": "google"}]}).encode())
    write(t, "links.bin", b"\x01" + json.dumps(
        {"links": [{"provider": "wechat", "linked": True},
                   {"provider": "alipay", "linked": False}]}).encode())
    write(t, "links-missing-flag.bin", b"\x01" + json.dumps(
        {"links": [{"provider": "wechat"}]}).encode())
    write(t, "pending.bin", b"\x02" + json.dumps({"pending": True, "retry_after": 5}).encode())
    write(t, "linked.bin", b"\x03" + json.dumps({"provider": "google", "linked": True}).encode())
    write(t, "unlinked.bin", b"\x04" + json.dumps(
        {"provider": "google", "linked": False}).encode())
    write(t, "tokens.bin", b"\x05" + json.dumps(
        {"access_token": "a" * 43, "refresh_token": "r" * 43}).encode())
    write(t, "tokens-empty.bin", b"\x05" + json.dumps(
        {"access_token": "", "refresh_token": "r"}).encode())


if __name__ == "__main__":
    host_lease_check()
    client_config()
    client_lease()
    codec()
    routing()
    answers()
    host_channels()
    stored_values()
    social_answers()
