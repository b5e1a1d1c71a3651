// Reading lease answers against their intent, the configuration shapes of every lease-based
// protocol, the AmneziaWG transport object, the renewal comparisons and the key-text rules.
#include <gtest/gtest.h>

#include <QByteArray>
#include <functional>
#include <string>
#include <vector>

#include "client/errors.h"
#include "client/wireguard_transport.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

const QString kAccount = QStringLiteral("0b7a5f64-3c2e-4d1a-9f00-5e6d7c8b9a01");
const QString kDevice = QStringLiteral("1c8b6e75-4d3f-4e2b-a011-6f7e8d9cab12");
const QString kLease = QStringLiteral("2d9c7f86-5e40-4f3c-b122-708f9eadbc23");
const QString kOtherLease = QStringLiteral("3ead8097-6f51-4a4d-8233-8190afbecd34");
const std::string kServerKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kHeaderKey = "+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8=";
const std::string kRealityKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

LeaseIntent intentFor(VpnProtocol protocol, const char* transport = "wireguard",
                      std::optional<QString> leaseId = std::nullopt) {
    LeaseIntent intent;
    intent.accountId = kAccount;
    intent.deviceId = kDevice;
    intent.protocol = protocol;
    intent.requestKey = QStringLiteral("4fbe91a8-7062-4b5e-9344-92a1b0cfde45");
    if (usesClientKey(protocol))
        intent.clientKey = _newClientKey(protocol);
    intent.wireguardTransport = QString::fromLatin1(transport);
    intent.leaseId = std::move(leaseId);
    return intent;
}

Json amneziaTransport() {
    return Json::parse(R"({"type": "amneziawg", "version": "3.1", "parameters": {
        "jc": 4, "jmin": 40, "jmax": 70, "s1": 12, "s2": 128, "s3": 20, "s4": 30,
        "h1": "5-9", "h2": "10-20", "h3": "100", "h4": "200-4294967295",
        "header_protection_key": ")" +
                       kHeaderKey + R"("}})");
}

Json wireGuardConfiguration(bool amnezia = false) {
    Json configuration = {{"addresses", {"10.64.0.2/32"}},
                          {"dns", {"10.64.0.1"}},
                          {"allowed_ips", {"0.0.0.0/0", "::/0"}},
                          {"endpoint", "203.0.113.10:51820"},
                          {"server_public_key", kServerKey}};
    if (amnezia)
        configuration["transport"] = amneziaTransport();
    return configuration;
}

Json configurationFor(VpnProtocol protocol, bool amnezia = false) {
    switch (protocol) {
        case VpnProtocol::shadowsocks:
            return {{"server", "203.0.113.20"},
                    {"server_port", 8388},
                    {"method", "2022-blake3-aes-128-gcm"}};
        case VpnProtocol::hysteria2:
            return {{"server", "203.0.113.30"},
                    {"server_port", 443},
                    {"server_name", "hy.example.com"}};
        case VpnProtocol::vlessReality:
            return {{"server", "vless.example.com"},
                    {"server_port", 443},
                    {"server_name", "www.example.com"},
                    {"reality_public_key", kRealityKey},
                    {"short_id", "0123456789abcdef"}};
        default:
            return wireGuardConfiguration(amnezia);
    }
}

Json leaseAnswer(VpnProtocol protocol, const char* state = "active", bool amnezia = false) {
    Json lease = {{"schema_version", 1},
                  {"lease_id", kLease.toStdString()},
                  {"device_id", kDevice.toStdString()},
                  {"protocol", apiId(protocol).toStdString()},
                  {"state", state},
                  {"expires_at", "2030-01-01T12:00:00Z"}};
    if (std::string(state) == "active")
        lease["configuration"] = configurationFor(protocol, amnezia);
    if (amnezia)
        lease["wireguard_transport"] = "amneziawg_3_1";
    return lease;
}

// The code of the ApiException `read` raises, or "accepted".
std::string outcome(const std::function<void()>& read) {
    try {
        read();
        return "accepted";
    } catch (const ApiException& error) {
        return error.code().toStdString();
    }
}

std::string readAgainst(const Json& answer, const LeaseIntent& intent) {
    return outcome([&] { ClientLease::_fromJson(answer, intent); });
}

constexpr VpnProtocol kLeaseProtocols[] = {VpnProtocol::wireguard, VpnProtocol::shadowsocks,
                                           VpnProtocol::vlessReality, VpnProtocol::hysteria2};

// ---- the lease object ----

TEST(LeaseAnswer, ActiveLeaseOfEveryProtocolIsReadWithItsConfiguration) {
    for (VpnProtocol protocol : kLeaseProtocols) {
        SCOPED_TRACE(apiId(protocol).toStdString());
        const ClientLease lease =
            ClientLease::_fromJson(leaseAnswer(protocol), intentFor(protocol));
        EXPECT_EQ(lease.leaseId, kLease);
        EXPECT_EQ(lease.deviceId, kDevice);
        EXPECT_EQ(lease.protocol, protocol);
        EXPECT_EQ(lease.state, LeaseState::active);
        EXPECT_EQ(lease.expiresAt, QDateTime(QDate(2030, 1, 1), QTime(12, 0), Qt::UTC));
        ASSERT_TRUE(lease.configuration.has_value());
        EXPECT_EQ(*lease.configuration, configurationFor(protocol));
        EXPECT_TRUE(lease.isUsable());
    }
}

TEST(LeaseAnswer, AmneziaLeaseNeedsAnAmneziaIntent) {
    const Json answer = leaseAnswer(VpnProtocol::wireguard, "active", true);
    EXPECT_EQ(readAgainst(answer, intentFor(VpnProtocol::wireguard, "amneziawg_3_1")), "accepted");
    // The answer names the other transport than the one asked for.
    EXPECT_EQ(readAgainst(answer, intentFor(VpnProtocol::wireguard)), "invalid_response");

    // A transport object must come exactly with the AmneziaWG intent.
    Json plainWithObject = leaseAnswer(VpnProtocol::wireguard);
    plainWithObject["configuration"]["transport"] = amneziaTransport();
    EXPECT_EQ(readAgainst(plainWithObject, intentFor(VpnProtocol::wireguard)), "invalid_response");
    Json amneziaWithout = answer;
    amneziaWithout["configuration"].erase("transport");
    EXPECT_EQ(readAgainst(amneziaWithout, intentFor(VpnProtocol::wireguard, "amneziawg_3_1")),
              "invalid_response");
    Json nullTransport = answer;
    nullTransport["configuration"]["transport"] = nullptr;
    EXPECT_EQ(readAgainst(nullTransport, intentFor(VpnProtocol::wireguard, "amneziawg_3_1")),
              "invalid_response");
}

TEST(LeaseAnswer, StatesWithoutConfigurationAreAccepted) {
    for (const char* state : {"reserved", "active", "revoking", "closed"}) {
        SCOPED_TRACE(state);
        Json answer = leaseAnswer(VpnProtocol::hysteria2, state);
        answer.erase("configuration");
        const ClientLease lease = ClientLease::_fromJson(answer, intentFor(VpnProtocol::hysteria2));
        EXPECT_EQ(leaseStateName(lease.state), QString::fromLatin1(state));
        EXPECT_FALSE(lease.configuration.has_value());
        EXPECT_FALSE(lease.isUsable());
        answer["configuration"] = nullptr;
        EXPECT_EQ(readAgainst(answer, intentFor(VpnProtocol::hysteria2)), "accepted");
    }
}

struct EnvelopeCase {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;
};

TEST(LeaseAnswer, EnvelopeRules) {
    const std::vector<EnvelopeCase> cases = {
        {"extra member ignored", [](Json& a) { a["region"] = "kr"; }, "accepted"},
        {"connection mode app", [](Json& a) { a["connection_mode"] = "app"; }, "accepted"},
        {"connection mode null", [](Json& a) { a["connection_mode"] = nullptr; }, "accepted"},
        {"connection mode other", [](Json& a) { a["connection_mode"] = "system"; },
         "invalid_response"},
        {"connection mode number", [](Json& a) { a["connection_mode"] = 1; }, "invalid_response"},
        {"schema 2", [](Json& a) { a["schema_version"] = 2; }, "invalid_response"},
        {"schema as text", [](Json& a) { a["schema_version"] = "1"; }, "invalid_response"},
        {"schema as float", [](Json& a) { a["schema_version"] = 1.0; }, "invalid_response"},
        {"schema missing", [](Json& a) { a.erase("schema_version"); }, "invalid_response"},
        {"upper-case lease id", [](Json& a) { a["lease_id"] = kLease.toUpper().toStdString(); },
         "invalid_response"},
        {"lease id version 1",
         [](Json& a) { a["lease_id"] = "2d9c7f86-5e40-1f3c-b122-708f9eadbc23"; },
         "invalid_response"},
        {"lease id number", [](Json& a) { a["lease_id"] = 7; }, "invalid_response"},
        {"lease id missing", [](Json& a) { a.erase("lease_id"); }, "invalid_response"},
        {"foreign device", [](Json& a) { a["device_id"] = "5fcfa2b9-8173-4c6f-a455-a3b2c1d0ef56"; },
         "invalid_response"},
        {"other protocol", [](Json& a) { a["protocol"] = "hysteria2"; }, "invalid_response"},
        {"unknown protocol", [](Json& a) { a["protocol"] = "openvpn"; }, "invalid_response"},
        {"ikev2 protocol", [](Json& a) { a["protocol"] = "ikev2"; }, "invalid_response"},
        {"unknown state", [](Json& a) { a["state"] = "expired"; }, "invalid_response"},
        {"state in capitals", [](Json& a) { a["state"] = "ACTIVE"; }, "invalid_response"},
        {"unreadable end time", [](Json& a) { a["expires_at"] = "tomorrow"; }, "invalid_response"},
        {"end time number", [](Json& a) { a["expires_at"] = 1893499200; }, "invalid_response"},
        {"configuration list", [](Json& a) { a["configuration"] = Json::array(); },
         "invalid_response"},
        {"configuration while reserved", [](Json& a) { a["state"] = "reserved"; },
         "invalid_response"},
        {"configuration while revoking", [](Json& a) { a["state"] = "revoking"; },
         "invalid_response"},
        {"transport named", [](Json& a) { a["wireguard_transport"] = "wireguard"; }, "accepted"},
        {"transport null", [](Json& a) { a["wireguard_transport"] = nullptr; }, "accepted"},
        {"transport amnezia for plain intent",
         [](Json& a) { a["wireguard_transport"] = "amneziawg_3_1"; }, "invalid_response"},
        {"transport number", [](Json& a) { a["wireguard_transport"] = 3; }, "invalid_response"},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json answer = leaseAnswer(VpnProtocol::wireguard);
        c.change(answer);
        EXPECT_EQ(readAgainst(answer, intentFor(VpnProtocol::wireguard)), c.expected);
    }
}

TEST(LeaseAnswer, KnownLeaseIdMustMatch) {
    const Json answer = leaseAnswer(VpnProtocol::shadowsocks);
    EXPECT_EQ(readAgainst(answer, intentFor(VpnProtocol::shadowsocks, "wireguard", kLease)),
              "accepted");
    // A later answer that names another lease than the one the intent already holds.
    EXPECT_EQ(readAgainst(answer, intentFor(VpnProtocol::shadowsocks, "wireguard", kOtherLease)),
              "invalid_response");
}

TEST(LeaseAnswer, TransportMemberOnlyMattersForWireGuard) {
    Json answer = leaseAnswer(VpnProtocol::shadowsocks);
    answer["wireguard_transport"] = "amneziawg_3_1";
    EXPECT_EQ(readAgainst(answer, intentFor(VpnProtocol::shadowsocks)), "accepted");
}

// ---- configurations ----

struct ConfigurationCase {
    VpnProtocol protocol;
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
};

bool configurationValid(VpnProtocol protocol, const Json& configuration) {
    ClientLease lease;
    lease.protocol = protocol;
    lease.state = LeaseState::active;
    lease.configuration = configuration;
    return lease._validConfiguration();
}

TEST(LeaseConfiguration, ShapesAndRangesOfEveryProtocol) {
    using P = VpnProtocol;
    const std::vector<ConfigurationCase> cases = {
        // WireGuard
        {P::wireguard, "as issued", [](Json&) {}, true},
        {P::wireguard, "address /24", [](Json& c) { c["addresses"] = {"10.64.0.2/24"}; }, false},
        {P::wireguard, "two addresses",
         [](Json& c) {
             c["addresses"] = {"10.64.0.2/32", "10.64.0.3/32"};
         },
         false},
        {P::wireguard, "address not text", [](Json& c) { c["addresses"] = {7}; }, false},
        {P::wireguard, "address as text", [](Json& c) { c["addresses"] = "10.64.0.2/32"; }, false},
        {P::wireguard, "no dns", [](Json& c) { c["dns"] = Json::array(); }, false},
        {P::wireguard, "two dns",
         [](Json& c) {
             c["dns"] = {"1.1.1.1", "8.8.8.8"};
         },
         false},
        {P::wireguard, "allowed in wrong order",
         [](Json& c) {
             c["allowed_ips"] = {"::/0", "0.0.0.0/0"};
         },
         false},
        {P::wireguard, "third allowed range",
         [](Json& c) {
             c["allowed_ips"] = {"0.0.0.0/0", "::/0", "10.0.0.0/8"};
         },
         false},
        {P::wireguard, "ipv4 only", [](Json& c) { c["allowed_ips"] = {"0.0.0.0/0"}; }, false},
        {P::wireguard, "empty endpoint", [](Json& c) { c["endpoint"] = ""; }, false},
        {P::wireguard, "endpoint number", [](Json& c) { c["endpoint"] = 51820; }, false},
        {P::wireguard, "url-safe server key",
         [](Json& c) { c["server_public_key"] = "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8="; },
         false},
        {P::wireguard, "server key without padding",
         [](Json& c) { c["server_public_key"] = kServerKey.substr(0, 43); }, false},
        {P::wireguard, "server key with stray bits",
         [](Json& c) { c["server_public_key"] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF="; },
         false},
        {P::wireguard, "server key of 16 bytes",
         [](Json& c) { c["server_public_key"] = "AQEBAQEBAQEBAQEBAQEBAQ=="; }, false},
        {P::wireguard, "server key missing", [](Json& c) { c.erase("server_public_key"); }, false},
        {P::wireguard, "extra member", [](Json& c) { c["mtu"] = 1280; }, false},
        {P::wireguard, "member swapped for another",
         [](Json& c) {
             c.erase("dns");
             c["mtu"] = 1280;
         },
         false},
        {P::wireguard, "valid transport", [](Json& c) { c["transport"] = amneziaTransport(); },
         true},
        {P::wireguard, "null transport", [](Json& c) { c["transport"] = nullptr; }, false},
        {P::wireguard, "broken transport",
         [](Json& c) {
             c["transport"] = amneziaTransport();
             c["transport"]["version"] = "3.0";
         },
         false},
        // Shadowsocks
        {P::shadowsocks, "as issued", [](Json&) {}, true},
        {P::shadowsocks, "256-bit method", [](Json& c) { c["method"] = "2022-blake3-aes-256-gcm"; },
         false},
        {P::shadowsocks, "port 0", [](Json& c) { c["server_port"] = 0; }, false},
        {P::shadowsocks, "port 65535", [](Json& c) { c["server_port"] = 65535; }, true},
        {P::shadowsocks, "port 65536", [](Json& c) { c["server_port"] = 65536; }, false},
        {P::shadowsocks, "port as text", [](Json& c) { c["server_port"] = "8388"; }, false},
        {P::shadowsocks, "port as float", [](Json& c) { c["server_port"] = 8388.0; }, false},
        {P::shadowsocks, "empty server", [](Json& c) { c["server"] = ""; }, false},
        {P::shadowsocks, "extra member", [](Json& c) { c["plugin"] = "obfs"; }, false},
        {P::shadowsocks, "method missing", [](Json& c) { c.erase("method"); }, false},
        // Hysteria 2
        {P::hysteria2, "as issued", [](Json&) {}, true},
        {P::hysteria2, "server with space", [](Json& c) { c["server"] = "203.0.113.30 "; }, false},
        {P::hysteria2, "ipv6 server", [](Json& c) { c["server"] = "2001:db8::30"; }, true},
        {P::hysteria2, "server of 256 characters",
         [](Json& c) { c["server"] = std::string(256, 'a'); }, false},
        {P::hysteria2, "server name of 253",
         [](Json& c) {
             c["server_name"] = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
         },
         true},
        {P::hysteria2, "server name of 254",
         [](Json& c) {
             c["server_name"] = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');
         },
         false},
        {P::hysteria2, "server name without dot", [](Json& c) { c["server_name"] = "localhost"; },
         false},
        {P::hysteria2, "server name upper case",
         [](Json& c) { c["server_name"] = "Hy.example.com"; }, false},
        {P::hysteria2, "label starts with dash",
         [](Json& c) { c["server_name"] = "-hy.example.com"; }, false},
        {P::hysteria2, "label ends with dash",
         [](Json& c) { c["server_name"] = "hy-.example.com"; }, false},
        {P::hysteria2, "empty label", [](Json& c) { c["server_name"] = "hy..example.com"; }, false},
        {P::hysteria2, "label of 64",
         [](Json& c) { c["server_name"] = std::string(64, 'a') + ".com"; }, false},
        {P::hysteria2, "reality members on hysteria",
         [](Json& c) { c["short_id"] = "0123456789abcdef"; }, false},
        // VLESS-REALITY
        {P::vlessReality, "as issued", [](Json&) {}, true},
        {P::vlessReality, "zero reality key",
         [](Json& c) { c["reality_public_key"] = std::string(43, 'A'); }, false},
        {P::vlessReality, "reality key with stray bits",
         [](Json& c) { c["reality_public_key"] = kRealityKey.substr(0, 42) + "F"; }, false},
        {P::vlessReality, "reality key padded",
         [](Json& c) { c["reality_public_key"] = kRealityKey + "="; }, false},
        {P::vlessReality, "reality key standard alphabet",
         [](Json& c) { c["reality_public_key"] = "+__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8"; },
         false},
        {P::vlessReality, "reality key url alphabet",
         [](Json& c) { c["reality_public_key"] = "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8"; },
         true},
        {P::vlessReality, "short id upper case",
         [](Json& c) { c["short_id"] = "0123456789ABCDEF"; }, false},
        {P::vlessReality, "short id of 8", [](Json& c) { c["short_id"] = "01234567"; }, false},
        {P::vlessReality, "short id missing", [](Json& c) { c.erase("short_id"); }, false},
        {P::vlessReality, "extra member", [](Json& c) { c["flow"] = "xtls-rprx-vision"; }, false},
    };
    for (const ConfigurationCase& c : cases) {
        SCOPED_TRACE(apiId(c.protocol).toStdString() + ": " + c.name);
        Json configuration = configurationFor(c.protocol);
        c.change(configuration);
        EXPECT_EQ(configurationValid(c.protocol, configuration), c.valid);

        // The same rule decides the whole answer.
        Json answer = leaseAnswer(c.protocol);
        answer["configuration"] = configuration;
        const bool amnezia = configuration.contains("transport");
        if (amnezia)
            answer["wireguard_transport"] = "amneziawg_3_1";
        const LeaseIntent intent = intentFor(c.protocol, amnezia ? "amneziawg_3_1" : "wireguard");
        EXPECT_EQ(readAgainst(answer, intent), c.valid ? "accepted" : "invalid_response");
    }
}

TEST(LeaseConfiguration, NoConfigurationIsNotAValidOne) {
    ClientLease lease;
    lease.protocol = VpnProtocol::wireguard;
    EXPECT_FALSE(lease._validConfiguration());
    lease.configuration = Json::array();
    EXPECT_FALSE(lease._validConfiguration());
}

// ---- AmneziaWG transport ----

struct TransportCase {
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
};

TEST(WireGuardTransport, ParameterRangesAndHeaderOverlaps) {
    const auto set = [](const char* name, Json value) {
        return [name, value](Json& t) { t["parameters"][name] = value; };
    };
    const std::vector<TransportCase> cases = {
        {"as issued", [](Json&) {}, true},
        {"members reordered",
         [](Json& t) {
             Json copy = Json::object();
             copy["parameters"] = t["parameters"];
             copy["version"] = "3.1";
             copy["type"] = "amneziawg";
             t = copy;
         },
         true},
        {"type", [](Json& t) { t["type"] = "wireguard"; }, false},
        {"version 3.2", [](Json& t) { t["version"] = "3.2"; }, false},
        {"version as number", [](Json& t) { t["version"] = 3.1; }, false},
        {"extra member", [](Json& t) { t["mtu"] = 1280; }, false},
        {"parameters missing", [](Json& t) { t.erase("parameters"); }, false},
        {"extra parameter", set("i1", "x"), false},
        {"parameter missing", [](Json& t) { t["parameters"].erase("s4"); }, false},
        {"jc 10", set("jc", 10), true},
        {"jc 11", set("jc", 11), false},
        {"jc negative", set("jc", -1), false},
        {"jc as text", set("jc", "4"), false},
        {"jc as float", set("jc", 4.0), false},
        {"jc as bool", set("jc", true), false},
        {"jmax 1024", set("jmax", 1024), true},
        {"jmax 1025", set("jmax", 1025), false},
        {"jmin above jmax",
         [](Json& t) {
             t["parameters"]["jmin"] = 100;
             t["parameters"]["jmax"] = 50;
         },
         false},
        {"jmin equals jmax", set("jmax", 40), true},
        {"s1 11", set("s1", 11), false},
        {"s1 12", set("s1", 12), true},
        {"s2 128", set("s2", 128), true},
        {"s2 129", set("s2", 129), false},
        {"h3 of 4", set("h3", "4"), false},
        {"h3 of 5 overlaps h1", set("h3", "5"), false},
        {"h1 touching h2",
         [](Json& t) {
             t["parameters"]["h1"] = "5-10";
             t["parameters"]["h2"] = "10-20";
         },
         false},
        {"h2 inside h4", set("h2", "300-400"), false},
        {"leading zero", set("h3", "0100"), false},
        {"range with leading zero", set("h3", "100-0200"), false},
        {"upper limit", set("h4", "200-4294967295"), true},
        {"one above the limit", set("h4", "200-4294967296"), false},
        {"eleven digits", set("h4", "200-10000000000"), false},
        {"reversed range", set("h3", "150-120"), false},
        {"three parts", set("h3", "100-110-120"), false},
        {"header as number", set("h3", 100), false},
        {"zero header key", set("header_protection_key", std::string(43, 'A') + "="), false},
        {"header key without padding", set("header_protection_key", kHeaderKey.substr(0, 43)),
         false},
        {"url-safe header key",
         set("header_protection_key", "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8="), false},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json transport = amneziaTransport();
        c.change(transport);
        EXPECT_EQ(validWireGuardTransport(transport), c.valid);
    }
    EXPECT_TRUE(validWireGuardTransport(std::nullopt));
    EXPECT_FALSE(validWireGuardTransport(Json(nullptr)));
}

TEST(WireGuardTransport, SameMeansSameParametersInAnyOrder) {
    const Json transport = amneziaTransport();
    Json reordered = Json::object();
    reordered["version"] = "3.1";
    reordered["type"] = "amneziawg";
    reordered["parameters"] = Json::object();
    const Json& parameters = transport["parameters"];
    for (auto it = parameters.rbegin(); it != parameters.rend(); ++it) {
        reordered["parameters"][it.key()] = it.value();
    }
    EXPECT_TRUE(sameWireGuardTransport(transport, reordered));
    EXPECT_TRUE(sameWireGuardTransport(std::nullopt, std::nullopt));
    EXPECT_FALSE(sameWireGuardTransport(transport, std::nullopt));
    EXPECT_FALSE(sameWireGuardTransport(std::nullopt, transport));

    Json changed = transport;
    changed["parameters"]["s3"] = 21;
    EXPECT_FALSE(sameWireGuardTransport(transport, changed));
    Json invalid = transport;
    invalid["parameters"]["jc"] = 11;
    EXPECT_FALSE(sameWireGuardTransport(invalid, invalid));
}

// ---- a value followed by a line end or a NUL ----

// Every pattern decides on the whole text: a value that is valid up to a final "\n" (which `$`
// alone would let through), "\r" or NUL is refused, and so is the whole lease answer.
TEST(LeaseConfiguration, ValueEndingInALineBreakOrNulIsRefused) {
    using P = VpnProtocol;
    struct Field {
        VpnProtocol protocol;
        const char* name;
        std::function<void(Json&, const std::string&)> append;
    };
    const auto member = [](const char* name) {
        return
            [name](Json& c, const std::string& end) { c[name] = c[name].get<std::string>() + end; };
    };
    const auto header = [](const char* name) {
        return [name](Json& c, const std::string& end) {
            Json& value = c["transport"]["parameters"][name];
            value = value.get<std::string>() + end;
        };
    };
    const std::vector<Field> fields = {
        {P::hysteria2, "server", member("server")},
        {P::vlessReality, "server", member("server")},
        {P::hysteria2, "last label of server_name", member("server_name")},
        {P::vlessReality, "last label of server_name", member("server_name")},
        {P::vlessReality, "first label of server_name",
         [](Json& c, const std::string& end) { c["server_name"] = "www" + end + ".example.com"; }},
        {P::vlessReality, "short_id", member("short_id")},
        {P::vlessReality, "reality_public_key", member("reality_public_key")},
        {P::wireguard, "h1 range", header("h1")},
        {P::wireguard, "h3 single value", header("h3")},
        {P::wireguard, "h4 range", header("h4")},
    };
    for (const std::string& end : {std::string("\n"), std::string("\r"), std::string(1, '\0')}) {
        for (const Field& field : fields) {
            SCOPED_TRACE(apiId(field.protocol).toStdString() + " " + field.name + " ending in " +
                         std::to_string(static_cast<int>(end[0])));
            const bool amnezia = field.protocol == P::wireguard;
            Json answer = leaseAnswer(field.protocol, "active", amnezia);
            field.append(answer["configuration"], end);
            EXPECT_FALSE(configurationValid(field.protocol, answer["configuration"]));
            const LeaseIntent intent =
                intentFor(field.protocol, amnezia ? "amneziawg_3_1" : "wireguard");
            EXPECT_EQ(readAgainst(answer, intent), "invalid_response");
        }
    }
}

// ---- renewal comparisons ----

TEST(RenewalComparison, WireGuardConfigurationDescribesTheSameTunnel) {
    const Json old = wireGuardConfiguration(true);
    EXPECT_TRUE(_sameWgConfiguration(old, old));

    Json reordered = Json::object();
    for (auto it = old.rbegin(); it != old.rend(); ++it)
        reordered[it.key()] = it.value();
    EXPECT_TRUE(_sameWgConfiguration(old, reordered));

    const std::vector<std::pair<const char*, std::function<void(Json&)>>> changes = {
        {"endpoint", [](Json& c) { c["endpoint"] = "203.0.113.11:51820"; }},
        {"server key", [](Json& c) { c["server_public_key"] = kHeaderKey; }},
        {"address", [](Json& c) { c["addresses"] = {"10.64.0.3/32"}; }},
        {"dns", [](Json& c) { c["dns"] = {"10.64.0.53"}; }},
        {"allowed ranges",
         [](Json& c) {
             c["allowed_ips"] = {"::/0", "0.0.0.0/0"};
         }},
        {"transport dropped", [](Json& c) { c.erase("transport"); }},
        {"transport parameter", [](Json& c) { c["transport"]["parameters"]["jc"] = 5; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        Json fresh = old;
        change(fresh);
        EXPECT_FALSE(_sameWgConfiguration(old, fresh));
    }
    EXPECT_TRUE(_sameWgConfiguration(wireGuardConfiguration(), wireGuardConfiguration()));
    EXPECT_FALSE(_sameWgConfiguration(old, Json::array()));
}

TEST(RenewalComparison, ClientKeyConfigurationComparesMembersByValue) {
    for (VpnProtocol protocol :
         {VpnProtocol::shadowsocks, VpnProtocol::vlessReality, VpnProtocol::hysteria2}) {
        SCOPED_TRACE(apiId(protocol).toStdString());
        const Json old = configurationFor(protocol);
        Json reordered = Json::object();
        for (auto it = old.rbegin(); it != old.rend(); ++it)
            reordered[it.key()] = it.value();
        EXPECT_TRUE(_sameClientKeyConfiguration(old, reordered));

        Json moved = old;
        moved["server"] = "198.51.100.1";
        EXPECT_FALSE(_sameClientKeyConfiguration(old, moved));
        Json portAsText = old;
        portAsText["server_port"] = std::to_string(old["server_port"].get<int>());
        EXPECT_FALSE(_sameClientKeyConfiguration(old, portAsText));
        Json extra = old;
        extra["note"] = "x";
        EXPECT_FALSE(_sameClientKeyConfiguration(old, extra));
        EXPECT_FALSE(_sameClientKeyConfiguration(extra, old));
    }
}

// ---- key texts, identifiers, client keys ----

TEST(KeyText, OnlyTheExactStandardSpellingOfNonZeroBytes) {
    EXPECT_TRUE(validKeyText(QString::fromStdString(kServerKey)));
    EXPECT_TRUE(validKeyText(QString::fromStdString(kHeaderKey)));
    const std::vector<std::string> refused = {
        "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8=",  // URL-safe alphabet
        kServerKey.substr(0, 43),                        // no padding
        "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=",  // stray bits after the last byte
        std::string(43, 'A') + "=",                      // 32 zero bytes
        "AQEBAQEBAQEBAQEBAQEBAQ==",                      // 16 bytes
        " " + kServerKey.substr(1),                      // white space
        kServerKey + "\n",
        "",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(validKeyText(QString::fromStdString(text)));
    }
    EXPECT_FALSE(validKeyText(QString::fromStdString(kServerKey).replace(0, 1, QChar(0x00C1))));
}

TEST(Identifiers, NewUuidsHaveVersionAndVariantBits) {
    const RandomBytes ones = [](int count) { return QByteArray(count, '\xFF'); };
    const RandomBytes zeros = [](int count) { return QByteArray(count, '\0'); };
    EXPECT_EQ(newUuid4(ones), QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff"));
    EXPECT_EQ(newUuid4(zeros), QStringLiteral("00000000-0000-4000-8000-000000000000"));
    for (int i = 0; i < 64; ++i) {
        const QString id = newUuid4();
        ASSERT_TRUE(isLowerUuidV4(id)) << id.toStdString();
    }
    EXPECT_NE(newUuid4(), newUuid4());
    EXPECT_FALSE(isLowerUuidV4(QStringLiteral("FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF")));
    EXPECT_FALSE(isLowerUuidV4(QStringLiteral("ffffffff-ffff-5fff-bfff-ffffffffffff")));
    EXPECT_FALSE(isLowerUuidV4(QStringLiteral("ffffffff-ffff-4fff-cfff-ffffffffffff")));
    EXPECT_FALSE(isLowerUuidV4(QStringLiteral("ffffffffffff-4fff-bfff-ffffffffffff")));
}

TEST(ClientKeys, MadeAndCheckedPerProtocol) {
    // A source that first yields all-zero bytes: the key is drawn again.
    int draws = 0;
    const RandomBytes zeroFirst = [&draws](int count) {
        return QByteArray(count, ++draws == 1 ? '\0' : '\x01');
    };
    EXPECT_EQ(_newClientKey(VpnProtocol::hysteria2, zeroFirst), QString::fromStdString(kServerKey));
    EXPECT_EQ(draws, 2);
    draws = 0;
    EXPECT_EQ(_newClientKey(VpnProtocol::shadowsocks, zeroFirst),
              QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ=="));
    EXPECT_EQ(draws, 2);

    for (VpnProtocol protocol :
         {VpnProtocol::shadowsocks, VpnProtocol::vlessReality, VpnProtocol::hysteria2}) {
        const QString key = _newClientKey(protocol);
        EXPECT_TRUE(_validClientKey(protocol, key)) << key.toStdString();
    }
    EXPECT_THROW(_newClientKey(VpnProtocol::wireguard), std::invalid_argument);

    // Shadowsocks accepts sixteen zero bytes (never made, but valid); Hysteria 2 does not.
    EXPECT_TRUE(
        _validClientKey(VpnProtocol::shadowsocks, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA==")));
    EXPECT_FALSE(_validClientKey(VpnProtocol::hysteria2, QString(43, u'A') + u'='));
    EXPECT_FALSE(_validClientKey(VpnProtocol::shadowsocks, QString::fromStdString(kServerKey)));
    EXPECT_FALSE(
        _validClientKey(VpnProtocol::hysteria2, QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ==")));
    EXPECT_FALSE(_validClientKey(VpnProtocol::vlessReality, kLease.toUpper()));
    EXPECT_FALSE(_validClientKey(VpnProtocol::wireguard, QString::fromStdString(kServerKey)));
}

// ---- intents ----

TEST(LeaseIntentForm, StoredFormRoundTrips) {
    LeaseIntent wireguard = intentFor(VpnProtocol::wireguard);
    EXPECT_EQ(
        wireguard.toJson().dump(),
        R"({"account_id":")" + kAccount.toStdString() + R"(","device_id":")" +
            kDevice.toStdString() +
            R"(","protocol":"wireguard","request_key":"4fbe91a8-7062-4b5e-9344-92a1b0cfde45","client_key":null,"lease_id":null})");
    EXPECT_EQ(LeaseIntent::fromJson(wireguard.toJson()), wireguard);

    const LeaseIntent amnezia = intentFor(VpnProtocol::wireguard, "amneziawg_3_1", kLease);
    EXPECT_EQ(amnezia.toJson()["wireguard_transport"], "amneziawg_3_1");
    EXPECT_EQ(LeaseIntent::fromJson(amnezia.toJson()), amnezia);

    const LeaseIntent reality = intentFor(VpnProtocol::vlessReality, "wireguard", kLease);
    EXPECT_EQ(LeaseIntent::fromJson(reality.toJson()), reality);
}

}  // namespace
}  // namespace kivo
