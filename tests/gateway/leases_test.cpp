// Leases: the state machine, idempotent reservations, one lease per device, renewal and expiry
// on the service clock, and configurations that pass both the client's and the host's checks.
#include "gateway_fixture.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QUuid>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kivo::gateway::test {
namespace {

const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kLabel("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");

std::string newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

QDateTime timeOf(const Json& text) {
    return QDateTime::fromString(QString::fromStdString(text.get<std::string>()),
                                 Qt::ISODateWithMs);
}

// ---- the value rules of the client's and the host's lease checks ----

bool canonicalBase64(const std::string& text, int size, bool nonZero) {
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size ||
        decoded.decoded.toBase64().toStdString() != text)
        return false;
    return !nonZero || decoded.decoded.count('\0') != size;
}

bool canonicalBase64Url(const std::string& text, int size) {
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(text),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == size && decoded.decoded.count('\0') != size &&
           decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                   .toStdString() == text;
}

std::optional<in_addr> ipv4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    char rendered[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, rendered, sizeof rendered);
    if (text != rendered)
        return std::nullopt;
    return address;
}

bool isHostName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.find('.') == std::string::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        if (!std::regex_match(name.substr(start, dot - start), kLabel))
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

// The host's public address rule for proxy servers.
bool isPublicIpv4(const std::string& text) {
    const auto address = ipv4(text);
    if (!address)
        return false;
    const uint32_t value = ntohl(address->s_addr);
    const uint32_t first = value >> 24;
    return first != 0 && first != 127 && first < 224 && (value >> 16) != 0xA9FE;
}

struct ChinaList {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // network, mask

    ChinaList() {
        QFile file(KIVO_SOURCE_DIR "/client/assets/routing/china-ipv4.txt");
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        for (const QByteArray& line : file.readAll().split('\n')) {
            const auto parts = line.trimmed().split('/');
            if (parts.size() != 2)
                continue;
            const auto address = ipv4(parts[0].toStdString());
            const int prefix = parts[1].toInt();
            const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
            ranges.emplace_back(ntohl(address->s_addr) & mask, mask);
        }
        EXPECT_GT(ranges.size(), 1000u);
    }

    bool contains(const std::string& text) const {
        const uint32_t value = ntohl(ipv4(text)->s_addr);
        for (const auto& [network, mask] : ranges) {
            if ((value & mask) == network)
                return true;
        }
        return false;
    }
};

bool isIntegerIn(const Json& value, int64_t min, int64_t max) {
    return value.is_number_integer() && value.get<int64_t>() >= min && value.get<int64_t>() <= max;
}

void expectAmneziaTransport(const Json& transport) {
    ASSERT_TRUE(transport.is_object());
    EXPECT_EQ(transport.size(), 3u);
    EXPECT_EQ(transport["type"], "amneziawg");
    EXPECT_EQ(transport["version"], "3.1");
    const Json& p = transport["parameters"];
    ASSERT_EQ(p.size(), 12u);
    EXPECT_TRUE(isIntegerIn(p["jc"], 0, 10));
    EXPECT_TRUE(isIntegerIn(p["jmin"], 0, 1024));
    EXPECT_TRUE(isIntegerIn(p["jmax"], p["jmin"].get<int64_t>(), 1024));
    for (const char* s : {"s1", "s2", "s3", "s4"})
        EXPECT_TRUE(isIntegerIn(p[s], 12, 128)) << s;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const char* h : {"h1", "h2", "h3", "h4"}) {
        const std::string text = p[h];
        ASSERT_TRUE(std::regex_match(text, std::regex("^[1-9][0-9]{0,9}(-[1-9][0-9]{0,9})?$")))
            << text;
        const auto dash = text.find('-');
        const uint64_t low = std::stoull(text.substr(0, dash));
        const uint64_t high = dash == std::string::npos ? low : std::stoull(text.substr(dash + 1));
        EXPECT_GE(low, 5u);
        EXPECT_GE(high, low);
        EXPECT_LE(high, 4294967295u);
        for (const auto& [otherLow, otherHigh] : ranges) {
            EXPECT_TRUE(high < otherLow || otherHigh < low) << text << " overlaps";
        }
        ranges.emplace_back(low, high);
    }
    EXPECT_TRUE(canonicalBase64(p["header_protection_key"], 32, true));
}

void expectWireGuardConfiguration(const Json& c, bool amnezia, const ChinaList& china) {
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c.size(), amnezia ? 6u : 5u) << c;
    ASSERT_EQ(c["addresses"].size(), 1u);
    const std::string address = c["addresses"][0];
    ASSERT_TRUE(address.ends_with("/32")) << address;
    const std::string host = address.substr(0, address.size() - 3);
    EXPECT_TRUE(ipv4(host)) << address;
    ASSERT_EQ(c["dns"].size(), 1u);
    const std::string dns = c["dns"][0];
    ASSERT_TRUE(ipv4(dns)) << dns;
    // A China bypass must never take the resolver or the tunnel address out of the tunnel.
    EXPECT_FALSE(china.contains(dns)) << dns;
    EXPECT_FALSE(china.contains(host)) << host;
    EXPECT_EQ(c["allowed_ips"], Json::array({"0.0.0.0/0", "::/0"}));
    const std::string endpoint = c["endpoint"];
    const auto colon = endpoint.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(endpoint.find(':', colon + 1), std::string::npos);
    EXPECT_TRUE(ipv4(endpoint.substr(0, colon))) << endpoint;
    EXPECT_GT(std::stoi(endpoint.substr(colon + 1)), 0);
    EXPECT_LE(std::stoi(endpoint.substr(colon + 1)), 65535);
    EXPECT_TRUE(canonicalBase64(c["server_public_key"], 32, false));
    if (amnezia) {
        expectAmneziaTransport(c["transport"]);
    } else {
        EXPECT_FALSE(c.contains("transport"));
    }
}

void expectProxyServer(const Json& c) {
    const std::string server = c["server"];
    EXPECT_TRUE(std::regex_match(server, std::regex("^[A-Za-z0-9.:-]{1,255}$")));
    // The host accepts only public address literals (documentation ranges are; loopback is not).
    EXPECT_TRUE(isPublicIpv4(server)) << server;
    EXPECT_TRUE(isIntegerIn(c["server_port"], 1, 65535));
}

void expectProxyConfiguration(const std::string& protocol, const Json& c) {
    ASSERT_TRUE(c.is_object());
    expectProxyServer(c);
    if (protocol == "shadowsocks") {
        EXPECT_EQ(c.size(), 3u);
        EXPECT_EQ(c["method"], "2022-blake3-aes-128-gcm");
        return;
    }
    const std::string name = c["server_name"];
    EXPECT_TRUE(isHostName(name)) << name;
    if (protocol == "hysteria2") {
        EXPECT_EQ(c.size(), 3u) << c;
        return;
    }
    EXPECT_EQ(c.size(), 5u) << c;
    const std::string key = c["reality_public_key"];
    EXPECT_TRUE(std::regex_match(key, std::regex("^[A-Za-z0-9_-]{43}$")));
    EXPECT_TRUE(canonicalBase64Url(key, 32)) << key;
    EXPECT_TRUE(std::regex_match(c["short_id"].get<std::string>(), std::regex("^[0-9a-f]{16}$")));
}

std::optional<std::string> clientKeyFor(const std::string& protocol) {
    if (protocol == "vless_reality")
        return newUuid();
    if (protocol == "hysteria2")
        return QByteArray(32, '\x07').toBase64().toStdString();
    if (protocol == "shadowsocks")
        return QByteArray(16, '\x09').toBase64().toStdString();
    return std::nullopt;
}

class GatewayLeases : public ::testing::Test {
protected:
    GatewayProcess gateway;
    Tokens tokens = gateway.login();
    std::string accountId = gateway.accountIdOf(tokens);

    void SetUp() override {
        // Timing is driven by the service clock, not by waiting.
        gateway.adminPost("/admin/settings",
                          {{"lease_activation_delay_ms", 5000}, {"lease_revoke_delay_ms", 3000}});
    }

    void advance(int ms) {
        ASSERT_EQ(gateway.adminPost("/admin/clock", {{"advance_ms", ms}}).status, 200);
    }

    std::string newDevice(char keyFill = '\x01') {
        const std::string id = newUuid();
        const Answer answer =
            gateway.post("client-devices/register",
                         {{"account_id", accountId},
                          {"device_id", id},
                          {"platform", "macos"},
                          {"public_key", QByteArray(32, keyFill).toBase64().toStdString()}},
                         tokens.access);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return id;
    }

    Json reservation(const std::string& device, const std::string& protocol,
                     const std::string& requestKey,
                     const std::optional<std::string>& clientKey = std::nullopt,
                     const std::string& transport = "wireguard") {
        Json body = {{"account_id", accountId},
                     {"device_id", device},
                     {"protocol", protocol},
                     {"request_key", requestKey}};
        if (clientKey)
            body["client_key"] = *clientKey;
        if (transport != "wireguard")
            body["wireguard_transport"] = transport;
        return body;
    }

    Answer reserve(const Json& body) {
        return gateway.post("client-leases/reserve", body, tokens.access);
    }

    Answer read(const std::string& leaseId) {
        return gateway.get("client-leases?lease_id=" + leaseId, tokens.access);
    }

    Answer action(const std::string& name, const std::string& leaseId) {
        return gateway.post("client-leases/" + name,
                            {{"account_id", accountId}, {"lease_id", leaseId}}, tokens.access);
    }

    Json activeLease(const std::string& device, const std::string& protocol,
                     const std::string& transport = "wireguard") {
        const Answer reserved =
            reserve(reservation(device, protocol, newUuid(), clientKeyFor(protocol), transport));
        EXPECT_EQ(reserved.status, 200) << reserved.body;
        advance(5000);
        const Answer active = read(reserved.json["lease_id"]);
        EXPECT_EQ(active.json["state"], "active") << active.body;
        return active.json;
    }
};

void expectLeaseMembers(const Json& lease, const std::string& device, const std::string& protocol) {
    EXPECT_EQ(lease["schema_version"], 1);
    EXPECT_TRUE(std::regex_match(lease["lease_id"].get<std::string>(), kUuid4));
    EXPECT_EQ(lease["device_id"], device);
    EXPECT_EQ(lease["protocol"], protocol);
    const QDateTime expires = timeOf(lease["expires_at"]);
    const QDateTime now = timeOf(lease["server_time"]);
    ASSERT_TRUE(expires.isValid() && now.isValid());
    // Never granted further than 120 s ahead of the service time.
    EXPECT_LE(now.msecsTo(expires), 120'000);
    if (lease["state"] != "active") {
        EXPECT_TRUE(lease["configuration"].is_null()) << lease;
    }
}

TEST_F(GatewayLeases, LeaseWalksThroughAllFourStates) {
    const std::string device = newDevice();
    const Answer reserved = reserve(reservation(device, "wireguard", newUuid()));
    ASSERT_EQ(reserved.status, 200) << reserved.body;
    EXPECT_EQ(reserved.json["state"], "reserved");
    expectLeaseMembers(reserved.json, device, "wireguard");
    EXPECT_EQ(reserved.json["wireguard_transport"], "wireguard");
    const std::string id = reserved.json["lease_id"];

    advance(4900);
    EXPECT_EQ(read(id).json["state"], "reserved");
    advance(100);
    const Answer active = read(id);
    EXPECT_EQ(active.json["state"], "active");
    EXPECT_TRUE(active.json["configuration"].is_object());
    expectLeaseMembers(active.json, device, "wireguard");

    const Answer revoking = action("revoke", id);
    ASSERT_EQ(revoking.status, 200) << revoking.body;
    EXPECT_EQ(revoking.json["state"], "revoking");
    expectLeaseMembers(revoking.json, device, "wireguard");
    // Revoking again changes nothing.
    EXPECT_EQ(action("revoke", id).json["state"], "revoking");

    advance(3000);
    const Answer closed = read(id);
    EXPECT_EQ(closed.json["state"], "closed");
    expectLeaseMembers(closed.json, device, "wireguard");
    EXPECT_EQ(action("revoke", id).json["state"], "closed");
    EXPECT_EQ(action("renew", id).json["state"], "closed");
}

TEST_F(GatewayLeases, ActivationDelayComesFromTheCommandLine) {
    GatewayProcess quick({"--lease-activation-delay-ms", "0"});
    const Tokens own = quick.login();
    const std::string account = quick.accountIdOf(own);
    const std::string device = newUuid();
    quick.post("client-devices/register",
               {{"account_id", account},
                {"device_id", device},
                {"platform", "macos"},
                {"public_key", QByteArray(32, '\x05').toBase64().toStdString()}},
               own.access);
    const Answer lease = quick.post("client-leases/reserve",
                                    {{"account_id", account},
                                     {"device_id", device},
                                     {"protocol", "wireguard"},
                                     {"request_key", newUuid()}},
                                    own.access);
    EXPECT_EQ(lease.json["state"], "active") << lease.body;
    EXPECT_EQ(quick.adminGet("/admin/status").json["settings"]["lease_activation_delay_ms"], 0);
}

TEST_F(GatewayLeases, SameRequestKeyReturnsTheSameLease) {
    const std::string device = newDevice();
    const std::string key = newUuid();
    const auto clientKey = clientKeyFor("hysteria2");
    const Answer first = reserve(reservation(device, "hysteria2", key, clientKey));
    ASSERT_EQ(first.status, 200) << first.body;
    const Answer repeat = reserve(reservation(device, "hysteria2", key, clientKey));
    ASSERT_EQ(repeat.status, 200) << repeat.body;
    EXPECT_EQ(repeat.json["lease_id"], first.json["lease_id"]);

    // The repeat reports the lease as it is now, not as it was.
    advance(5000);
    const Answer later = reserve(reservation(device, "hysteria2", key, clientKey));
    EXPECT_EQ(later.json["lease_id"], first.json["lease_id"]);
    EXPECT_EQ(later.json["state"], "active");

    // The same key asking for something else is a conflict, not a new lease.
    for (const Json& other :
         {reservation(device, "shadowsocks", key, clientKeyFor("shadowsocks")),
          reservation(device, "hysteria2", key, QByteArray(32, '\x08').toBase64().toStdString()),
          reservation(newDevice('\x02'), "hysteria2", key, clientKey)}) {
        const Answer conflict = reserve(other);
        EXPECT_EQ(conflict.status, 409) << other;
        EXPECT_EQ(conflict.error(), "request_conflict") << other;
    }
    const Json leases = gateway.adminGet("/admin/leases?account_id=" + accountId).json["leases"];
    EXPECT_EQ(leases.size(), 1u);
}

TEST_F(GatewayLeases, ADeviceHoldsOneLeaseAtATime) {
    const std::string device = newDevice();
    const Answer wireguard = reserve(reservation(device, "wireguard", newUuid()));
    ASSERT_EQ(wireguard.status, 200);
    const Answer second =
        reserve(reservation(device, "shadowsocks", newUuid(), clientKeyFor("shadowsocks")));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.error(), "address_or_device_in_use");
    const Answer sameProtocol = reserve(reservation(device, "wireguard", newUuid()));
    EXPECT_EQ(sameProtocol.error(), "address_or_device_in_use");

    action("revoke", wireguard.json["lease_id"]);
    // Still revoking: the device is not free yet.
    EXPECT_EQ(
        reserve(reservation(device, "shadowsocks", newUuid(), clientKeyFor("shadowsocks"))).status,
        409);
    advance(3000);
    EXPECT_EQ(
        reserve(reservation(device, "shadowsocks", newUuid(), clientKeyFor("shadowsocks"))).status,
        200);
}

TEST_F(GatewayLeases, ConnectionLimitCountsDevicesWithOpenLeases) {
    gateway.adminPost("/admin/accounts/access",
                      {{"account_id", accountId}, {"connection_limit", 1}});
    const std::string first = newDevice('\x01'), second = newDevice('\x02');
    const Answer held = reserve(reservation(first, "wireguard", newUuid()));
    ASSERT_EQ(held.status, 200);
    const Answer refused = reserve(reservation(second, "wireguard", newUuid()));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.error(), "connection_limit_reached");
    gateway.adminPost("/admin/leases/close", {{"lease_id", held.json["lease_id"]}});
    EXPECT_EQ(reserve(reservation(second, "wireguard", newUuid())).status, 200);
}

TEST_F(GatewayLeases, RenewalExtendsAndExpiryCloses) {
    const std::string device = newDevice();
    const Json lease = activeLease(device, "vless_reality");
    const std::string id = lease["lease_id"];
    const QDateTime firstEnd = timeOf(lease["expires_at"]);

    advance(60'000);
    const Answer renewed = action("renew", id);
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(renewed.json["state"], "active");
    // A renewal grants the full lease time again, counted from the service time of the renewal.
    EXPECT_EQ(timeOf(renewed.json["server_time"]).msecsTo(timeOf(renewed.json["expires_at"])),
              90'000);
    EXPECT_GT(timeOf(renewed.json["expires_at"]), firstEnd);
    expectLeaseMembers(renewed.json, device, "vless_reality");
    // A renewed lease still describes the same tunnel.
    EXPECT_EQ(renewed.json["configuration"], lease["configuration"]);

    advance(90'000);
    const Answer expired = read(id);
    EXPECT_EQ(expired.json["state"], "closed");
    EXPECT_EQ(timeOf(expired.json["expires_at"]), timeOf(renewed.json["expires_at"]));
}

TEST_F(GatewayLeases, LeaseEndsNoLaterThanTheAccessPeriod) {
    const QDateTime now = timeOf(gateway.adminGet("/admin/status").json["server_time"]);
    gateway.adminPost("/admin/accounts/access",
                      {{"account_id", accountId},
                       {"ends_at", now.addSecs(30).toString(Qt::ISODateWithMs).toStdString()}});
    const Answer lease = reserve(reservation(newDevice(), "wireguard", newUuid()));
    ASSERT_EQ(lease.status, 200) << lease.body;
    EXPECT_EQ(timeOf(lease.json["expires_at"]), now.addSecs(30));
}

TEST_F(GatewayLeases, ConfigurationsPassTheClientAndHostChecks) {
    const ChinaList china;
    gateway.adminPost("/admin/accounts/access",
                      {{"account_id", accountId}, {"connection_limit", 10}});
    std::set<std::string> addresses;
    for (const std::string transport : {"wireguard", "amneziawg_3_1"}) {
        const Json lease = activeLease(newDevice(transport == "wireguard" ? '\x01' : '\x02'),
                                       "wireguard", transport);
        EXPECT_EQ(lease["wireguard_transport"], transport);
        expectWireGuardConfiguration(lease["configuration"], transport == "amneziawg_3_1", china);
        addresses.insert(lease["configuration"]["addresses"][0].get<std::string>());
    }
    // Two devices never share a tunnel address.
    EXPECT_EQ(addresses.size(), 2u);
    char fill = '\x03';
    for (const std::string protocol : {"shadowsocks", "vless_reality", "hysteria2"}) {
        const Json lease = activeLease(newDevice(fill++), protocol);
        EXPECT_FALSE(lease.contains("wireguard_transport") &&
                     !lease["wireguard_transport"].is_null());
        expectProxyConfiguration(protocol, lease["configuration"]);
    }
    // The host's fixed resolver and tunnel addresses for proxies are outside the China list too.
    for (const char* protected_ : {"172.20.0.1", "1.1.1.1"})
        EXPECT_FALSE(china.contains(protected_));
}

TEST_F(GatewayLeases, ReservationRefusals) {
    const std::string device = newDevice();
    const std::string revoked = newDevice('\x09');
    gateway.adminPost("/admin/devices/revoke", {{"device_id", revoked}});
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    Json mismatched = reservation(device, "wireguard", newUuid());
    mismatched["account_id"] = newUuid();
    const std::vector<Case> cases = {
        {reservation(newUuid(), "wireguard", newUuid()), 404, "device_not_found"},
        {reservation(revoked, "wireguard", newUuid()), 403, "device_revoked"},
        {reservation(device, "ikev2", newUuid()), 400, "unsupported_protocol"},
        {reservation(device, "openvpn", newUuid()), 400, "unsupported_protocol"},
        {reservation(device, "wireguard", "not-a-uuid"), 400, "invalid_request_key"},
        {reservation(device, "wireguard", newUuid(), clientKeyFor("hysteria2")), 400,
         "invalid_client_key"},
        {reservation(device, "shadowsocks", newUuid(), clientKeyFor("hysteria2")), 400,
         "invalid_client_key"},
        {reservation(device, "shadowsocks", newUuid(),
                     QByteArray(16, '\0').toBase64().toStdString()),
         400, "invalid_client_key"},
        {reservation(device, "shadowsocks", newUuid()), 400, "invalid_client_key"},
        {reservation(device, "vless_reality", newUuid(), "NOT-A-UUID"), 400, "invalid_client_key"},
        {reservation(device, "shadowsocks", newUuid(), clientKeyFor("shadowsocks"),
                     "amneziawg_3_1"),
         400, "invalid_transport"},
        {reservation(device, "wireguard", newUuid(), std::nullopt, "openvpn"), 400,
         "invalid_transport"},
        {mismatched, 403, "account_mismatch"},
    };
    for (const auto& c : cases) {
        const Answer answer = reserve(c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.error(), c.error) << c.body;
    }
    EXPECT_EQ(
        gateway.post("client-leases/reserve", reservation(device, "wireguard", newUuid())).status,
        401);

    gateway.adminPost(
        "/admin/protocols",
        {{"id", "wireguard"}, {"enabled", true}, {"wireguard_transports", {"wireguard"}}});
    EXPECT_EQ(
        reserve(reservation(device, "wireguard", newUuid(), std::nullopt, "amneziawg_3_1")).error(),
        "protocol_unavailable");
    gateway.adminPost("/admin/protocols", {{"id", "hysteria2"}, {"enabled", false}});
    EXPECT_EQ(
        reserve(reservation(device, "hysteria2", newUuid(), clientKeyFor("hysteria2"))).error(),
        "protocol_unavailable");
    gateway.adminPost("/admin/accounts/access", {{"account_id", accountId},
                                                 {"starts_at", "2020-01-01T00:00:00Z"},
                                                 {"ends_at", "2020-01-02T00:00:00Z"}});
    const Answer noAccess = reserve(reservation(device, "wireguard", newUuid()));
    EXPECT_EQ(noAccess.status, 403);
    EXPECT_EQ(noAccess.error(), "vpn_access_required");
}

TEST_F(GatewayLeases, LosingTheRightToALeaseRevokesIt) {
    gateway.adminPost("/admin/accounts/access",
                      {{"account_id", accountId}, {"connection_limit", 10}});
    const std::string wgDevice = newDevice('\x01'), ssDevice = newDevice('\x02'),
                      hyDevice = newDevice('\x03');
    const std::string wg = activeLease(wgDevice, "wireguard", "amneziawg_3_1")["lease_id"];
    const std::string ss = activeLease(ssDevice, "shadowsocks")["lease_id"];
    const std::string hy = activeLease(hyDevice, "hysteria2")["lease_id"];

    // The AmneziaWG transport withdrawn: its lease goes, plain WireGuard would stay.
    gateway.adminPost(
        "/admin/protocols",
        {{"id", "wireguard"}, {"enabled", true}, {"wireguard_transports", {"wireguard"}}});
    EXPECT_EQ(action("renew", wg).json["state"], "revoking");
    // The device revoked.
    gateway.adminPost("/admin/devices/revoke", {{"device_id", ssDevice}});
    EXPECT_EQ(read(ss).json["state"], "revoking");
    // Access over: a renewal is answered with the lease on its way out.
    EXPECT_EQ(action("renew", hy).json["state"], "active");
    const QDateTime now = timeOf(gateway.adminGet("/admin/status").json["server_time"]);
    gateway.adminPost("/admin/accounts/access",
                      {{"account_id", accountId},
                       {"ends_at", now.addSecs(-1).toString(Qt::ISODateWithMs).toStdString()}});
    EXPECT_EQ(action("renew", hy).json["state"], "revoking");
}

TEST_F(GatewayLeases, LeasesBelongToTheirAccount) {
    const Json lease = activeLease(newDevice(), "wireguard");
    gateway.createAccount({{"email", "other@kivo.test"}, {"password", "other-password"}});
    const Tokens other = gateway.login("other@kivo.test", "other-password");
    const Answer foreign =
        gateway.get("client-leases?lease_id=" + lease["lease_id"].get<std::string>(), other.access);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.error(), "lease_not_found");
    const Answer foreignRevoke =
        gateway.post("client-leases/revoke",
                     {{"account_id", gateway.accountIdOf(other)}, {"lease_id", lease["lease_id"]}},
                     other.access);
    EXPECT_EQ(foreignRevoke.error(), "lease_not_found");
    EXPECT_EQ(read(lease["lease_id"]).json["state"], "active");

    EXPECT_EQ(read(newUuid()).error(), "lease_not_found");
    EXPECT_EQ(read("nonsense").error(), "invalid_lease_id");
    EXPECT_EQ(gateway.get("client-leases", tokens.access).error(), "invalid_lease_id");
}

TEST_F(GatewayLeases, AdminCanRevokeOrCloseALease) {
    gateway.adminPost("/admin/accounts/access",
                      {{"account_id", accountId}, {"connection_limit", 10}});
    const std::string revoked = activeLease(newDevice('\x01'), "wireguard")["lease_id"];
    const std::string closed = activeLease(newDevice('\x02'), "shadowsocks")["lease_id"];
    EXPECT_EQ(gateway.adminPost("/admin/leases/revoke", {{"lease_id", revoked}}).json["state"],
              "revoking");
    EXPECT_EQ(gateway.adminPost("/admin/leases/close", {{"lease_id", closed}}).json["state"],
              "closed");
    EXPECT_EQ(read(revoked).json["state"], "revoking");
    EXPECT_EQ(read(closed).json["state"], "closed");
    EXPECT_EQ(gateway.adminPost("/admin/leases/close", {{"lease_id", newUuid()}}).status, 404);
}

}  // namespace
}  // namespace kivo::gateway::test
