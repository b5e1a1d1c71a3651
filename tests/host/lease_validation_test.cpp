#include <gtest/gtest.h>

#include <QByteArray>
#include <functional>
#include <string>
#include <vector>

#include "host/lease_validation.h"

using kivo::host::LeaseError;
using Json = nlohmann::ordered_json;

namespace kivo::host {
namespace {

enum class Outcome { accepted, invalidConfiguration, invalidRoutingPolicy };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    switch (outcome) {
        case Outcome::accepted:
            return out << "accepted";
        case Outcome::invalidConfiguration:
            return out << "invalidConfiguration";
        case Outcome::invalidRoutingPolicy:
            return out << "invalidRoutingPolicy";
    }
    return out;
}

template <typename T>
Outcome outcomeOf(const LeaseCheck<T>& check) {
    if (check.ok()) {
        return Outcome::accepted;
    }
    return check.error() == LeaseError::invalidRoutingPolicy ? Outcome::invalidRoutingPolicy
                                                             : Outcome::invalidConfiguration;
}

constexpr Outcome kOk = Outcome::accepted;
constexpr Outcome kBad = Outcome::invalidConfiguration;
constexpr Outcome kPolicy = Outcome::invalidRoutingPolicy;

std::string base64Of(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}
std::string keyOf(int size, char fill) {
    return base64Of(QByteArray(size, fill));
}
std::string realityKeyOf(char fill) {
    return QByteArray(32, fill)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

const std::string kLeaseId = "3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f";
const std::string kNonce = "a1b2c3d4-e5f6-4a7b-9c8d-0e1f2a3b4c5d";
const std::string kWireGuardKey = keyOf(32, '\x11');
const std::string kPrivateKey = keyOf(32, '\x22');
const std::string kHeaderKey = keyOf(32, '\x33');

// A self-signed Ed25519 certificate, as a service would pin for a Hysteria 2 server.
const std::string kCertificateBody =
    "MIIBRDCB96ADAgECAhQnCR+lx0L/9D8GyQ8VKQqXcKD/VTAFBgMrZXAwFzEVMBMG\n"
    "A1UEAwwMa2l2by10ZXN0LWNhMCAXDTI2MTIxNjIyMTAwNFoYDzIxMjYxMTIyMjIx\n"
    "MDA0WjAXMRUwEwYDVQQDDAxraXZvLXRlc3QtY2EwKjAFBgMrZXADIQCcvh5TNxu1\n"
    "Wl5zoSfqxVDlJx9rlDbLmlVVw4orXHL4/6NTMFEwHQYDVR0OBBYEFNnIA0h6lbtR\n"
    "+Ky6IHsyrKVTfhujMB8GA1UdIwQYMBaAFNnIA0h6lbtR+Ky6IHsyrKVTfhujMA8G\n"
    "A1UdEwEB/wQFMAMBAf8wBQYDK2VwA0EAatREiB+7zhXD1r8B0PbF6rhsbXrqWcZg\n"
    "9122Ouqrjc+5uFaGkJwp1r7gnwFhshDG1zzMjmAI+Pf5iPJAYmLADQ==\n";
const std::string kCertificatePem =
    "-----BEGIN CERTIFICATE-----\n" + kCertificateBody + "-----END CERTIFICATE-----\n";

std::string pemAround(const std::string& body) {
    return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----";
}

Json policyWithRoutes(std::vector<std::string> routes) {
    return {{"schema_version", 1},
            {"excluded_applications", Json::array()},
            {"excluded_routes", routes}};
}

Json amneziaTransport() {
    return {{"type", "amneziawg"},
            {"version", "3.1"},
            {"parameters",
             {{"jc", 4},
              {"jmin", 40},
              {"jmax", 70},
              {"s1", 15},
              {"s2", 68},
              {"s3", 32},
              {"s4", 16},
              {"h1", "5-1000"},
              {"h2", "2000"},
              {"h3", "3000-3999"},
              {"h4", "100000-200000"},
              {"header_protection_key", kHeaderKey}}}};
}

Json wireGuardLease() {
    return {{"lease_id", kLeaseId},
            {"remaining_access_ms", 90000},
            {"configuration",
             {{"addresses", {"10.64.0.2/32"}},
              {"dns", {"10.64.0.1"}},
              {"allowed_ips", {"0.0.0.0/0", "::/0"}},
              {"endpoint", "203.0.113.5:51820"},
              {"server_public_key", kWireGuardKey}}},
            {"credentials", {{"private_key", kPrivateKey}}}};
}

Json shadowsocksLease() {
    return {{"protocol", "shadowsocks"},
            {"lease_id", kLeaseId},
            {"remaining_access_ms", 120000},
            {"configuration",
             {{"server", "203.0.113.10"},
              {"server_port", 8388},
              {"method", "2022-blake3-aes-128-gcm"}}},
            {"credentials", {{"client_key", keyOf(16, '\x44')}}}};
}

Json vlessLease() {
    return {{"protocol", "vless_reality"},
            {"lease_id", kLeaseId},
            {"remaining_access_ms", 60000},
            {"configuration",
             {{"server", "edge.example.com"},
              {"server_port", 443},
              {"server_name", "www.example.com"},
              {"reality_public_key", realityKeyOf('\x55')},
              {"short_id", "0123456789abcdef"}}},
            {"credentials", {{"client_key", kNonce}}}};
}

Json hysteriaLease() {
    return {{"protocol", "hysteria2"},
            {"lease_id", kLeaseId},
            {"remaining_access_ms", 1},
            {"configuration",
             {{"server", "198.51.100.7"}, {"server_port", 443}, {"server_name", "hy.example.net"}}},
            {"credentials", {{"client_key", keyOf(32, '\x66')}}}};
}

struct Row {
    const char* name;
    std::function<void(Json&)> change;
    Outcome expected;
};

// ---- WireGuard lease

Outcome wireGuardOutcome(const Json& document) {
    return outcomeOf(checkWireGuardLease(document.dump()));
}

TEST(WireGuardLeaseCheck, AcceptsAWellFormedLeaseAndReportsItsValues) {
    Json document = wireGuardLease();
    document["configuration"]["addresses"] = {"10.64.0.2/32", "fd00:64::2/128"};
    document["routing_policy"] = policyWithRoutes({"192.168.0.0/16", "2001:db8::/32"});
    const auto check = checkWireGuardLease(document.dump());
    ASSERT_TRUE(check.ok());
    const WireGuardLease& lease = check.value();
    EXPECT_EQ(lease.id, kLeaseId);
    EXPECT_EQ(lease.milliseconds, 90000u);
    EXPECT_EQ(lease.addresses, (std::vector<std::string>{"10.64.0.2/32", "fd00:64::2/128"}));
    EXPECT_EQ(lease.dns, std::vector<std::string>{"10.64.0.1"});
    EXPECT_EQ(lease.endpoint, "203.0.113.5:51820");
    EXPECT_EQ(lease.serverKey, kWireGuardKey);
    EXPECT_EQ(lease.privateKey, kPrivateKey);
    EXPECT_EQ(lease.excludedRoutes, (std::vector<std::string>{"192.168.0.0/16", "2001:db8::/32"}));
    EXPECT_FALSE(lease.amneziaWG.has_value());
}

TEST(WireGuardLeaseCheck, MarksALeaseThatAsksForAmneziaWG) {
    Json document = wireGuardLease();
    document["configuration"]["transport"] = amneziaTransport();
    const auto check = checkWireGuardLease(document.dump());
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check.value().amneziaWG, std::string(kAmneziaWGTransport));
}

TEST(WireGuardLeaseCheck, DocumentRules) {
    const std::vector<Row> rows = {
        {"unchanged", [](Json&) {}, kOk},
        {"extra top-level key", [](Json& d) { d["protocol"] = "wireguard"; }, kBad},
        {"credentials missing", [](Json& d) { d.erase("credentials"); }, kBad},
        {"lease id in upper case",
         [](Json& d) { d["lease_id"] = "3F2B8C1E-9D4A-4B6F-8E21-7C5D9A0B1E2F"; }, kOk},
        {"lease id of version 1",
         [](Json& d) { d["lease_id"] = "3f2b8c1e-9d4a-1b6f-8e21-7c5d9a0b1e2f"; }, kOk},
        {"lease id in braces",
         [](Json& d) { d["lease_id"] = "{3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f}"; }, kBad},
        {"lease id without dashes",
         [](Json& d) { d["lease_id"] = "3f2b8c1e9d4a4b6f8e217c5d9a0b1e2f"; }, kBad},
        {"lease id with a non-hex digit",
         [](Json& d) { d["lease_id"] = "3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2g"; }, kBad},
        {"lease id a number", [](Json& d) { d["lease_id"] = 7; }, kBad},
        {"time 1", [](Json& d) { d["remaining_access_ms"] = 1; }, kOk},
        {"time 120000", [](Json& d) { d["remaining_access_ms"] = 120000; }, kOk},
        {"time 120000.0", [](Json& d) { d["remaining_access_ms"] = 120000.0; }, kOk},
        {"time 1e5", [](Json& d) { d["remaining_access_ms"] = 1e5; }, kOk},
        {"time 120001", [](Json& d) { d["remaining_access_ms"] = 120001; }, kBad},
        {"time 120000.5", [](Json& d) { d["remaining_access_ms"] = 120000.5; }, kBad},
        {"time 0.5", [](Json& d) { d["remaining_access_ms"] = 0.5; }, kBad},
        {"time 60000.5", [](Json& d) { d["remaining_access_ms"] = 60000.5; }, kBad},
        {"time 0", [](Json& d) { d["remaining_access_ms"] = 0; }, kBad},
        {"time -1", [](Json& d) { d["remaining_access_ms"] = -1; }, kBad},
        {"time true", [](Json& d) { d["remaining_access_ms"] = true; }, kBad},
        {"time as text", [](Json& d) { d["remaining_access_ms"] = "1000"; }, kBad},
        {"time null", [](Json& d) { d["remaining_access_ms"] = nullptr; }, kBad},
        {"configuration a list", [](Json& d) { d["configuration"] = Json::array(); }, kBad},
        {"configuration extra key", [](Json& d) { d["configuration"]["mtu"] = 1280; }, kBad},
        {"configuration without dns", [](Json& d) { d["configuration"].erase("dns"); }, kBad},
        {"credentials extra key", [](Json& d) { d["credentials"]["preshared_key"] = kPrivateKey; },
         kBad},
        {"credentials a list", [](Json& d) { d["credentials"] = Json::array({kPrivateKey}); },
         kBad},
        {"private key a number", [](Json& d) { d["credentials"]["private_key"] = 1; }, kBad},
        {"private key without fill",
         [](Json& d) { d["credentials"]["private_key"] = kPrivateKey.substr(0, 43); }, kBad},
        {"private key all zero", [](Json& d) { d["credentials"]["private_key"] = keyOf(32, 0); },
         kOk},
    };
    for (const Row& row : rows) {
        Json document = wireGuardLease();
        row.change(document);
        EXPECT_EQ(wireGuardOutcome(document), row.expected) << row.name;
    }
}

TEST(WireGuardLeaseCheck, ConfigurationValueRules) {
    auto set = [](const char* key, Json value) {
        return [key, value](Json& d) { d["configuration"][key] = value; };
    };
    std::vector<std::string> sixteen, seventeen;
    for (int i = 0; i < 17; ++i) {
        (i < 16 ? sixteen : seventeen).push_back("10.64.0." + std::to_string(i + 2) + "/32");
    }
    seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
    const std::vector<Row> rows = {
        {"16 addresses", set("addresses", sixteen), kOk},
        {"17 addresses", set("addresses", seventeen), kBad},
        {"no address", set("addresses", Json::array()), kBad},
        {"addresses not a list", set("addresses", "10.64.0.2/32"), kBad},
        {"address without prefix", set("addresses", {"10.64.0.2"}), kBad},
        {"address with two slashes", set("addresses", {"10.64.0.2/32/1"}), kBad},
        {"IPv4 address prefix 33", set("addresses", {"10.64.0.2/33"}), kBad},
        {"IPv4 address prefix 0", set("addresses", {"10.64.0.2/0"}), kOk},
        {"address prefix with a leading zero", set("addresses", {"10.64.0.2/032"}), kOk},
        {"address prefix 256", set("addresses", {"fd00::2/256"}), kBad},
        {"address prefix with a sign", set("addresses", {"10.64.0.2/+32"}), kBad},
        {"address prefix empty", set("addresses", {"10.64.0.2/"}), kBad},
        {"IPv6 address prefix 128", set("addresses", {"fd00::2/128"}), kOk},
        {"IPv6 address prefix 129", set("addresses", {"fd00::2/129"}), kBad},
        {"address that is a name", set("addresses", {"host.example/32"}), kBad},
        {"address entry a number", set("addresses", {10}), kBad},
        {"4 dns servers", set("dns", {"10.64.0.1", "1.1.1.1", "fd00::1", "9.9.9.9"}), kOk},
        {"5 dns servers", set("dns", {"10.64.0.1", "1.1.1.1", "fd00::1", "9.9.9.9", "8.8.8.8"}),
         kBad},
        {"no dns server", set("dns", Json::array()), kBad},
        {"dns server by name", set("dns", {"dns.example.com"}), kBad},
        {"dns server with zone", set("dns", {"fe80::1%en0"}), kBad},
        {"dns server with a port", set("dns", {"10.64.0.1:53"}), kBad},
        {"allowed ips reversed", set("allowed_ips", {"::/0", "0.0.0.0/0"}), kOk},
        {"allowed ips IPv4 only", set("allowed_ips", {"0.0.0.0/0"}), kBad},
        {"allowed ips repeated", set("allowed_ips", {"0.0.0.0/0", "0.0.0.0/0"}), kBad},
        {"allowed ips three", set("allowed_ips", {"0.0.0.0/0", "::/0", "::/0"}), kBad},
        {"allowed ips narrower", set("allowed_ips", {"0.0.0.0/1", "::/0"}), kBad},
        {"endpoint IPv4 highest port", set("endpoint", "203.0.113.5:65535"), kOk},
        {"endpoint bracketed IPv6", set("endpoint", "[2001:db8::1]:51820"), kOk},
        {"endpoint by name", set("endpoint", "vpn.example.com:51820"), kBad},
        {"endpoint port 0", set("endpoint", "203.0.113.5:0"), kBad},
        {"endpoint port 65536", set("endpoint", "203.0.113.5:65536"), kBad},
        {"endpoint without port", set("endpoint", "203.0.113.5"), kBad},
        {"endpoint empty port", set("endpoint", "203.0.113.5:"), kBad},
        {"endpoint without address", set("endpoint", ":51820"), kBad},
        {"endpoint IPv6 without brackets", set("endpoint", "2001:db8::1:51820"), kBad},
        {"endpoint bracketed IPv4", set("endpoint", "[203.0.113.5]:51820"), kBad},
        {"endpoint brackets without colon", set("endpoint", "[2001:db8::1]51820"), kBad},
        {"endpoint two ports", set("endpoint", "203.0.113.5:1:2"), kBad},
        {"endpoint port with sign", set("endpoint", "203.0.113.5:+80"), kBad},
        {"endpoint with NUL after the address",
         set("endpoint", std::string("203.0.113.5\0x:1", 15)), kBad},
        {"server key all zero", set("server_public_key", keyOf(32, 0)), kOk},
        {"server key of 16 bytes", set("server_public_key", keyOf(16, 1)), kBad},
        {"server key of 33 bytes", set("server_public_key", keyOf(33, 1)), kBad},
        {"server key without fill", set("server_public_key", kWireGuardKey.substr(0, 43)), kBad},
        {"server key with stray low bits",
         set("server_public_key", "ERERERERERERERERERERERERERERERERERERERERERF="), kBad},
        {"server key with + and /", set("server_public_key", base64Of(QByteArray(32, '\xfb'))),
         kOk},
        {"server key url alphabet",
         set("server_public_key",
             QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding).toStdString()),
         kBad},
        {"server key with a line break",
         set("server_public_key", kWireGuardKey.substr(0, 40) + "\n" + kWireGuardKey.substr(41)),
         kBad},
    };
    for (const Row& row : rows) {
        Json document = wireGuardLease();
        row.change(document);
        EXPECT_EQ(wireGuardOutcome(document), row.expected) << row.name;
    }
}

TEST(WireGuardLeaseCheck, RefusesBytesThatAreNotOneJsonObject) {
    const std::string valid = wireGuardLease().dump();
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"a list", "[" + valid + "]"},
        {"cut short", valid.substr(0, valid.size() - 1)},
        {"trailing text", valid + "x"},
        {"empty", ""},
        {"invalid UTF-8 in a value", R"({"lease_id": ")" + std::string("\xff\xfe") + R"("})"},
        // A reader that keeps the first of two equal keys would see another lease.
        {"repeated key",
         valid.substr(0, valid.size() - 1) + R"(,"lease_id":")" + kLeaseId + R"("})"},
        {"repeated key in the configuration",
         [] {
             Json d = wireGuardLease();
             std::string text = d.dump();
             const auto at = text.find(R"("endpoint")");
             return text.insert(at, R"("endpoint":"203.0.113.9:1",)");
         }()},
    };
    for (const auto& [name, bytes] : rows) {
        EXPECT_EQ(outcomeOf(checkWireGuardLease(bytes)), kBad) << name;
    }
    EXPECT_EQ(outcomeOf(checkWireGuardLease(valid)), kOk);
}

// Text of a lease whose routing policy gains `extra` members "p0"… before its own, the last of
// them holding the object {"a":1}, followed by `tail`.
std::string leaseWithWidePolicy(int extra, const std::string& tail) {
    Json document = wireGuardLease();
    document["routing_policy"] = policyWithRoutes({});
    std::string text = document.dump();
    std::string members;
    for (int i = 0; i < extra; ++i)
        members += "\"p" + std::to_string(i) + "\":" + (i + 1 == extra ? R"({"a":1})" : "0") + ",";
    return text.insert(text.find(R"("schema_version")"), members + tail);
}

TEST(WireGuardLeaseCheck, WideObjectsFailTheirOwnCheckAndRepeatsAreStillSeen) {
    // A wide policy is the policy's own failure, as a narrow one with a stray member is.
    EXPECT_EQ(outcomeOf(checkWireGuardLease(leaseWithWidePolicy(1, ""))), kPolicy);
    EXPECT_EQ(outcomeOf(checkWireGuardLease(leaseWithWidePolicy(40000, ""))), kPolicy);
    // Members past those kept are still checked for repeats, also after a nested object...
    EXPECT_EQ(outcomeOf(checkWireGuardLease(leaseWithWidePolicy(100, R"("p98":0,)"))), kBad);
    EXPECT_EQ(outcomeOf(checkWireGuardLease(leaseWithWidePolicy(100, R"("p99":0,)"))), kBad);
    // ...and a key of the nested object is not taken for a repeat in the policy.
    EXPECT_EQ(outcomeOf(checkWireGuardLease(leaseWithWidePolicy(100, R"("a":0,)"))), kPolicy);
}

TEST(WireGuardLeaseCheck, RoutingPolicyFailuresAreReportedApart) {
    const std::vector<Row> rows = {
        {"policy null", [](Json& d) { d["routing_policy"] = nullptr; }, kPolicy},
        {"route with host bits",
         [](Json& d) { d["routing_policy"] = policyWithRoutes({"10.0.0.1/8"}); }, kPolicy},
        {"route over the DNS server",
         [](Json& d) { d["routing_policy"] = policyWithRoutes({"10.64.0.0/24"}); }, kPolicy},
        {"route over the interface address",
         [](Json& d) {
             d["configuration"]["dns"] = {"1.1.1.1"};
             d["routing_policy"] = policyWithRoutes({"10.64.0.2/32"});
         },
         kPolicy},
        {"route over an IPv6 interface address",
         [](Json& d) {
             d["configuration"]["addresses"] = {"10.64.0.2/32", "fd00:64::2/128"};
             d["routing_policy"] = policyWithRoutes({"fd00::/16"});
         },
         kPolicy},
        {"route beside the tunnel addresses",
         [](Json& d) { d["routing_policy"] = policyWithRoutes({"10.65.0.0/16"}); }, kOk},
        // Earlier fields are checked first; the transport only after the policy.
        {"bad endpoint and bad policy",
         [](Json& d) {
             d["configuration"]["endpoint"] = "x";
             d["routing_policy"] = nullptr;
         },
         kBad},
        {"bad transport and bad policy",
         [](Json& d) {
             d["configuration"]["transport"] = nullptr;
             d["routing_policy"] = nullptr;
         },
         kPolicy},
    };
    for (const Row& row : rows) {
        Json document = wireGuardLease();
        row.change(document);
        EXPECT_EQ(wireGuardOutcome(document), row.expected) << row.name;
    }
}

TEST(WireGuardLeaseCheck, TransportFirstOrderLetsABadTransportWin) {
    Json document = wireGuardLease();
    document["configuration"]["transport"] = {{"type", "amneziawg"}};
    document["routing_policy"] = nullptr;
    EXPECT_EQ(outcomeOf(checkWireGuardLease(document.dump())), kPolicy);
    EXPECT_EQ(outcomeOf(checkWireGuardLeaseTransportFirst(document.dump())), kBad);

    document["configuration"]["transport"] = amneziaTransport();
    EXPECT_EQ(outcomeOf(checkWireGuardLeaseTransportFirst(document.dump())), kPolicy);
    document.erase("routing_policy");
    const auto check = checkWireGuardLeaseTransportFirst(document.dump());
    ASSERT_TRUE(check.ok());
    EXPECT_TRUE(check.value().amneziaWG.has_value());
    EXPECT_EQ(outcomeOf(checkWireGuardLeaseTransportFirst("not json")), kBad);
}

// ---- AmneziaWG transport

TEST(TransportCheck, AbsentMeansPlainWireGuard) {
    const auto check = checkTransport(nullptr);
    ASSERT_TRUE(check.ok());
    EXPECT_FALSE(check.value().has_value());
}

TEST(TransportCheck, Rules) {
    auto param = [](const char* key, Json value) {
        return [key, value](Json& t) { t["parameters"][key] = value; };
    };
    auto headers = [](const char* h1, const char* h2, const char* h3, const char* h4) {
        return [=](Json& t) {
            t["parameters"]["h1"] = h1;
            t["parameters"]["h2"] = h2;
            t["parameters"]["h3"] = h3;
            t["parameters"]["h4"] = h4;
        };
    };
    const std::vector<Row> rows = {
        {"unchanged", [](Json&) {}, kOk},
        {"null", [](Json& t) { t = nullptr; }, kBad},
        {"empty object", [](Json& t) { t = Json::object(); }, kBad},
        {"other type", [](Json& t) { t["type"] = "wireguard"; }, kBad},
        {"type in upper case", [](Json& t) { t["type"] = "AmneziaWG"; }, kBad},
        {"version 3.10", [](Json& t) { t["version"] = "3.10"; }, kBad},
        {"version as number", [](Json& t) { t["version"] = 3.1; }, kBad},
        {"extra key", [](Json& t) { t["mtu"] = 1280; }, kBad},
        {"parameters missing", [](Json& t) { t.erase("parameters"); }, kBad},
        {"parameter missing", [](Json& t) { t["parameters"].erase("s4"); }, kBad},
        {"parameter extra", [](Json& t) { t["parameters"]["i1"] = "x"; }, kBad},
        {"jc 0", param("jc", 0), kOk},
        {"jc 10", param("jc", 10), kOk},
        {"jc 11", param("jc", 11), kBad},
        {"jc -1", param("jc", -1), kBad},
        {"jc as float", param("jc", 4.0), kBad},
        {"jc as boolean", param("jc", true), kBad},
        {"jmin 0 jmax 1024",
         [](Json& t) {
             t["parameters"]["jmin"] = 0;
             t["parameters"]["jmax"] = 1024;
         },
         kOk},
        {"jmax 1025", param("jmax", 1025), kBad},
        {"jmax equal to jmin", param("jmax", 40), kOk},
        {"jmax below jmin", param("jmax", 39), kBad},
        {"s1 12", param("s1", 12), kOk},
        {"s1 11", param("s1", 11), kBad},
        {"s4 128", param("s4", 128), kOk},
        {"s4 129", param("s4", 129), kBad},
        {"s2 as text", param("s2", "68"), kBad},
        {"h1 of 4", param("h1", "4"), kBad},
        {"h1 of 5", param("h1", "5"), kOk},
        {"ranges touching", headers("5-10", "10-20", "30", "40"), kBad},
        {"ranges adjacent", headers("5-10", "11-20", "21", "22"), kOk},
        {"h4 inside h1", headers("5-100", "200", "300", "50"), kBad},
        {"equal single values", headers("7", "8", "9", "7"), kBad},
        {"range high below low", param("h1", "10-5"), kBad},
        {"range one value", param("h1", "6-6"), kOk},
        {"leading zero", param("h1", "05"), kBad},
        {"highest value", param("h2", "4294967295"), kOk},
        {"above 32 bits", param("h2", "4294967296"), kBad},
        {"eleven digits", param("h2", "10000000000"), kBad},
        {"blank around dash", param("h1", "5 - 1000"), kBad},
        {"open range", param("h1", "5-"), kBad},
        {"header as number", param("h2", 2000), kBad},
        {"protection key all zero", param("header_protection_key", keyOf(32, 0)), kBad},
        {"protection key of 31 bytes", param("header_protection_key", keyOf(31, 1)), kBad},
    };
    for (const Row& row : rows) {
        Json transport = amneziaTransport();
        row.change(transport);
        EXPECT_EQ(outcomeOf(checkTransport(&transport)), row.expected) << row.name;
    }
}

// ---- routing policy

TEST(RoutingPolicyCheck, AbsentMeansNoExclusions) {
    const std::vector<std::string> none;
    const auto check = checkRoutingPolicy(nullptr, none);
    ASSERT_TRUE(check.ok());
    EXPECT_TRUE(check.value().empty());
}

TEST(RoutingPolicyCheck, ShapeRules) {
    const std::vector<Row> rows = {
        {"unchanged", [](Json&) {}, kOk},
        {"null", [](Json& p) { p = nullptr; }, kPolicy},
        {"a list", [](Json& p) { p = Json::array(); }, kPolicy},
        {"schema version 1.0", [](Json& p) { p["schema_version"] = 1.0; }, kOk},
        {"schema version 2", [](Json& p) { p["schema_version"] = 2; }, kPolicy},
        {"schema version true", [](Json& p) { p["schema_version"] = true; }, kPolicy},
        {"schema version as text", [](Json& p) { p["schema_version"] = "1"; }, kPolicy},
        {"schema version missing", [](Json& p) { p.erase("schema_version"); }, kPolicy},
        {"excluded application", [](Json& p) { p["excluded_applications"] = {"com.example.App"}; },
         kPolicy},
        {"applications missing", [](Json& p) { p.erase("excluded_applications"); }, kPolicy},
        {"applications not a list", [](Json& p) { p["excluded_applications"] = Json::object(); },
         kPolicy},
        {"empty signatures", [](Json& p) { p["application_signatures"] = Json::object(); }, kOk},
        {"a signature",
         [](Json& p) {
             p["application_signatures"] = {{"com.example.App", std::string(64, 'a')}};
         },
         kPolicy},
        {"signatures null", [](Json& p) { p["application_signatures"] = nullptr; }, kPolicy},
        {"china switch left in", [](Json& p) { p["china_bypass"] = true; }, kPolicy},
        {"routes missing", [](Json& p) { p.erase("excluded_routes"); }, kPolicy},
        {"routes not a list", [](Json& p) { p["excluded_routes"] = "10.0.0.0/8"; }, kPolicy},
        {"route a number", [](Json& p) { p["excluded_routes"] = {8}; }, kPolicy},
        {"repeated route",
         [](Json& p) {
             p["excluded_routes"] = {"10.0.0.0/8", "10.0.0.0/8"};
         },
         kPolicy},
    };
    const std::vector<std::string> none;
    for (const Row& row : rows) {
        Json policy = policyWithRoutes({"10.0.0.0/8"});
        row.change(policy);
        EXPECT_EQ(outcomeOf(checkRoutingPolicy(&policy, none)), row.expected) << row.name;
    }
}

TEST(RoutingPolicyCheck, RouteRules) {
    const std::vector<std::string> guarded = {"1.1.1.1", "172.16.0.2", "fd00::2"};
    const std::vector<std::pair<std::string, Outcome>> rows = {
        {"10.0.0.0/8", kOk},
        {"10.0.0.1/8", kPolicy},
        {"192.168.1.77/32", kOk},
        {"0.0.0.0/0", kPolicy},
        {"192.0.0.0/2", kOk},
        {"10.0.0.0/08", kPolicy},
        {"10.0.0.0/+8", kPolicy},
        {"10.0.0.0/33", kPolicy},
        {"010.0.0.0/8", kPolicy},
        {"10.0.0/8", kPolicy},
        {"10.0.0.0", kPolicy},
        {"10.0.0.0/", kPolicy},
        {"10.0.0.0/8/1", kPolicy},
        {" 10.0.0.0/8", kPolicy},
        {"10.0.0.0/8 ", kPolicy},
        {std::string("10.0.0.0\0/8", 11), kPolicy},
        {"example.com/8", kPolicy},
        {"2001:db8::/32", kOk},
        {"2001:DB8::/32", kPolicy},
        {"2001:0db8::/32", kPolicy},
        {"2001:db8:0:0::/64", kPolicy},
        {"2001:db8::/129", kPolicy},
        {"2001:db8::1/32", kPolicy},
        {"fe80::%en0/64", kPolicy},
        {"::/0", kPolicy},
        {"::/1", kOk},
        // One zero group is written out; of two equal runs the first is compressed.
        {"2001:db8:0:1:1:1:1:1/128", kOk},
        {"2001:db8::1:1:1:1:1/128", kPolicy},
        {"2001:db8::1:0:0:1/128", kOk},
        {"2001:db8:0:0:1::1/128", kPolicy},
        // Hexadecimal form only, as the client writes it: never a dotted IPv4 tail.
        {"::102:304/128", kOk},
        {"::1.2.3.4/128", kPolicy},
        {"::ffff:10.0.0.0/104", kPolicy},
        {"::ffff:a00:0/104", kOk},
        // Protected addresses must stay inside the tunnel.
        {"1.1.1.0/24", kPolicy},
        {"1.1.1.1/32", kPolicy},
        {"1.1.1.2/32", kOk},
        {"172.16.0.0/12", kPolicy},
        {"172.32.0.0/12", kOk},
        {"fd00::/8", kPolicy},
        {"fd00::1/128", kOk},
        {"fd01::/16", kOk},
    };
    for (const auto& [route, expected] : rows) {
        const Json policy = policyWithRoutes({route});
        EXPECT_EQ(outcomeOf(checkRoutingPolicy(&policy, guarded)), expected) << route;
    }
}

TEST(RoutingPolicyCheck, AcceptsUpTo8192RoutesAndKeepsThemInOrder) {
    std::vector<std::string> routes;
    for (int i = 0; i < 8192; ++i) {
        routes.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    }
    Json policy = policyWithRoutes(routes);
    const std::vector<std::string> none;
    const auto check = checkRoutingPolicy(&policy, none);
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check.value(), routes);

    policy["excluded_routes"].push_back("11.0.0.0/8");
    EXPECT_EQ(outcomeOf(checkRoutingPolicy(&policy, none)), kPolicy);
}

// ---- proxy lease

struct ProxyRow {
    const char* name;
    std::function<Json()> base;
    std::function<void(Json&)> change;
    Outcome expected;
};

std::function<void(Json&)> setConfiguration(const char* key, Json value) {
    return [key, value](Json& d) { d["configuration"][key] = value; };
}
std::function<void(Json&)> setClientKey(Json value) {
    return [value](Json& d) { d["credentials"]["client_key"] = value; };
}
std::function<void(Json&)> setPolicy(std::vector<std::string> routes) {
    return [routes](Json& d) { d["routing_policy"] = policyWithRoutes(routes); };
}

void expectProxyRows(const std::vector<ProxyRow>& rows) {
    for (const ProxyRow& row : rows) {
        Json document = row.base();
        row.change(document);
        EXPECT_EQ(outcomeOf(checkProxyLease(document)), row.expected) << row.name;
    }
}

TEST(ProxyLeaseCheck, AcceptsEachProtocolAndReportsItsProfile) {
    const auto shadowsocks = checkProxyLease(shadowsocksLease());
    ASSERT_TRUE(shadowsocks.ok());
    EXPECT_EQ(shadowsocks.value().id, kLeaseId);
    EXPECT_EQ(shadowsocks.value().protocolID, "shadowsocks");
    EXPECT_EQ(shadowsocks.value().milliseconds, 120000u);
    EXPECT_EQ(shadowsocks.value().server, "203.0.113.10");
    EXPECT_EQ(shadowsocks.value().port, 8388);
    EXPECT_EQ(shadowsocks.value().secret, keyOf(16, '\x44'));
    EXPECT_TRUE(shadowsocks.value().excludedRoutes.empty());
    EXPECT_EQ(shadowsocks.value().profile, Json({{"protocol", "shadowsocks"},
                                                 {"server_port", 8388},
                                                 {"method", "2022-blake3-aes-128-gcm"}}));

    const auto vless = checkProxyLease(vlessLease());
    ASSERT_TRUE(vless.ok());
    EXPECT_EQ(vless.value().secret, kNonce);
    EXPECT_EQ(vless.value().profile, Json({{"protocol", "vless_reality"},
                                           {"server_port", 443},
                                           {"server_name", "www.example.com"},
                                           {"reality_public_key", realityKeyOf('\x55')},
                                           {"short_id", "0123456789abcdef"}}));

    Json hysteriaDocument = hysteriaLease();
    hysteriaDocument["configuration"]["certificate_authority_pem"] = kCertificatePem;
    hysteriaDocument["routing_policy"] = policyWithRoutes({"10.0.0.0/8"});
    const auto hysteria = checkProxyLease(hysteriaDocument);
    ASSERT_TRUE(hysteria.ok());
    EXPECT_EQ(hysteria.value().milliseconds, 1u);
    EXPECT_EQ(hysteria.value().excludedRoutes, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_EQ(hysteria.value().profile, Json({{"protocol", "hysteria2"},
                                              {"server_port", 443},
                                              {"server_name", "hy.example.net"},
                                              {"certificate_authority_pem", kCertificatePem}}));
}

TEST(ProxyLeaseCheck, DocumentRules) {
    const std::vector<ProxyRow> rows = {
        {"not an object", shadowsocksLease, [](Json& d) { d = Json::array(); }, kBad},
        {"extra key", shadowsocksLease, [](Json& d) { d["nonce"] = kNonce; }, kBad},
        {"protocol missing", shadowsocksLease, [](Json& d) { d.erase("protocol"); }, kBad},
        {"protocol wireguard", shadowsocksLease, [](Json& d) { d["protocol"] = "wireguard"; },
         kBad},
        {"protocol ikev2", shadowsocksLease, [](Json& d) { d["protocol"] = "ikev2"; }, kBad},
        {"lease id upper case", shadowsocksLease,
         [](Json& d) { d["lease_id"] = "3F2B8C1E-9D4A-4B6F-8E21-7C5D9A0B1E2F"; }, kBad},
        {"lease id version 1", shadowsocksLease,
         [](Json& d) { d["lease_id"] = "3f2b8c1e-9d4a-1b6f-8e21-7c5d9a0b1e2f"; }, kBad},
        {"lease id wrong variant", shadowsocksLease,
         [](Json& d) { d["lease_id"] = "3f2b8c1e-9d4a-4b6f-7e21-7c5d9a0b1e2f"; }, kBad},
        {"time 120000.0", shadowsocksLease, [](Json& d) { d["remaining_access_ms"] = 120000.0; },
         kBad},
        {"time 120001", shadowsocksLease, [](Json& d) { d["remaining_access_ms"] = 120001; }, kBad},
        {"time 0", shadowsocksLease, [](Json& d) { d["remaining_access_ms"] = 0; }, kBad},
        {"time true", shadowsocksLease, [](Json& d) { d["remaining_access_ms"] = true; }, kBad},
        {"configuration a list", shadowsocksLease,
         [](Json& d) { d["configuration"] = Json::array(); }, kBad},
        {"credentials extra key", shadowsocksLease,
         [](Json& d) { d["credentials"]["password"] = "x"; }, kBad},
        {"client key a number", shadowsocksLease, setClientKey(5), kBad},
        {"server port 65535", shadowsocksLease, setConfiguration("server_port", 65535), kOk},
        {"server port 0", shadowsocksLease, setConfiguration("server_port", 0), kBad},
        {"server port 65536", shadowsocksLease, setConfiguration("server_port", 65536), kBad},
        {"server port as float", shadowsocksLease, setConfiguration("server_port", 443.0), kBad},
        {"server port as text", shadowsocksLease, setConfiguration("server_port", "443"), kBad},
        {"server missing", shadowsocksLease, [](Json& d) { d["configuration"].erase("server"); },
         kBad},
    };
    expectProxyRows(rows);
}

TEST(ProxyLeaseCheck, ServerRules) {
    const std::vector<std::pair<std::string, Outcome>> rows = {
        {"203.0.113.10", kOk},
        {"10.1.2.3", kOk},
        {"223.255.255.255", kOk},
        {"127.0.0.1", kBad},
        {"169.254.1.1", kBad},
        {"169.253.1.1", kOk},
        {"0.1.2.3", kBad},
        {"224.0.0.1", kBad},
        {"255.255.255.255", kBad},
        {"1.2.3", kBad},
        {"1.2.3.04", kBad},
        {"300.1.1.1", kBad},
        {"...", kBad},
        {"2001:db8::1", kOk},
        {"fec0::1", kOk},
        {"2001:DB8::1", kBad},
        {"2001:db8:0:0::1", kBad},
        {"::", kBad},
        {"::1", kBad},
        {"fe80::1", kBad},
        {"febf::1", kBad},
        {"ff02::1", kBad},
        {"::ffff:1.2.3.4", kBad},
        {"::ffff:102:304", kBad},
        {"fe80::1%en0", kBad},
        {"vpn.example.com", kOk},
        {"xn--bcher-kva.example", kOk},
        {"VPN.example.com", kBad},
        {"localhost", kBad},
        {"vpn..example.com", kBad},
        {"vpn.example.com.", kBad},
        {"-vpn.example.com", kBad},
        {"vpn-.example.com", kBad},
        {"vpn_1.example.com", kBad},
        {"", kBad},
    };
    for (const auto& [server, expected] : rows) {
        Json document = hysteriaLease();
        document["configuration"]["server"] = server;
        EXPECT_EQ(outcomeOf(checkProxyLease(document)), expected) << server;
    }
}

TEST(ProxyLeaseCheck, ProtocolRules) {
    const std::string pemCrlf = [] {
        std::string text = kCertificatePem;
        for (std::size_t at = text.find('\n'); at != std::string::npos;
             at = text.find('\n', at + 2)) {
            text.insert(at, "\r");
        }
        return text;
    }();
    std::string body = kCertificateBody;
    std::erase(body, '\n');
    const std::string bodyWithoutFill = body.substr(0, body.size() - 2);
    const std::string withTrailingBytes =
        base64Of(QByteArray::fromBase64(QByteArray::fromStdString(body)) + QByteArray(3, '\0'));
    const std::vector<ProxyRow> rows = {
        {"shadowsocks other method", shadowsocksLease, setConfiguration("method", "aes-256-gcm"),
         kBad},
        {"shadowsocks without method", shadowsocksLease,
         [](Json& d) { d["configuration"].erase("method"); }, kBad},
        {"shadowsocks zero key", shadowsocksLease, setClientKey(keyOf(16, 0)), kBad},
        {"shadowsocks 32-byte key", shadowsocksLease, setClientKey(keyOf(32, 1)), kBad},
        {"shadowsocks key without fill", shadowsocksLease, setClientKey(keyOf(16, 1).substr(0, 22)),
         kBad},
        {"shadowsocks with server name", shadowsocksLease,
         setConfiguration("server_name", "a.example"), kBad},
        {"vless key upper case", vlessLease, setClientKey("A1B2C3D4-E5F6-4A7B-9C8D-0E1F2A3B4C5D"),
         kBad},
        {"vless key not a UUID", vlessLease, setClientKey(keyOf(32, 1)), kBad},
        {"vless reality key padded", vlessLease,
         setConfiguration("reality_public_key", realityKeyOf('\x55') + "="), kBad},
        {"vless reality key standard alphabet", vlessLease,
         setConfiguration("reality_public_key", base64Of(QByteArray(32, '\xfb')).substr(0, 43)),
         kBad},
        {"vless reality key url alphabet", vlessLease,
         setConfiguration("reality_public_key", realityKeyOf('\xfb')), kOk},
        {"vless reality key zero", vlessLease,
         setConfiguration("reality_public_key", realityKeyOf(0)), kBad},
        {"vless reality key stray bits", vlessLease,
         setConfiguration("reality_public_key", realityKeyOf('\x55').substr(0, 42) + "V"), kBad},
        {"vless short id 15", vlessLease, setConfiguration("short_id", "0123456789abcde"), kBad},
        {"vless short id upper case", vlessLease, setConfiguration("short_id", "0123456789ABCDEF"),
         kBad},
        {"vless server name upper case", vlessLease,
         setConfiguration("server_name", "WWW.example.com"), kBad},
        {"vless server name an address", vlessLease, setConfiguration("server_name", "203.0.113.1"),
         kOk},
        {"vless server name without dot", vlessLease, setConfiguration("server_name", "localhost"),
         kBad},
        {"vless without server name", vlessLease,
         [](Json& d) { d["configuration"].erase("server_name"); }, kBad},
        {"vless with method", vlessLease, setConfiguration("method", "2022-blake3-aes-128-gcm"),
         kBad},
        {"vless with certificate", vlessLease, setConfiguration("certificate_authority_pem", ""),
         kBad},
        {"hysteria zero key", hysteriaLease, setClientKey(keyOf(32, 0)), kBad},
        {"hysteria 16-byte key", hysteriaLease, setClientKey(keyOf(16, 1)), kBad},
        {"hysteria client key of 129 bytes", hysteriaLease, setClientKey(std::string(129, 'a')),
         kBad},
        {"hysteria without server name", hysteriaLease,
         [](Json& d) { d["configuration"].erase("server_name"); }, kBad},
        {"hysteria with short id", hysteriaLease, setConfiguration("short_id", "0123456789abcdef"),
         kBad},
        {"pem empty", hysteriaLease, setConfiguration("certificate_authority_pem", ""), kOk},
        {"pem", hysteriaLease, setConfiguration("certificate_authority_pem", kCertificatePem), kOk},
        {"pem with CRLF", hysteriaLease, setConfiguration("certificate_authority_pem", pemCrlf),
         kOk},
        {"pem in white space", hysteriaLease,
         setConfiguration("certificate_authority_pem", "\n\t " + kCertificatePem + "  \n"), kOk},
        {"pem body on one line", hysteriaLease,
         setConfiguration("certificate_authority_pem", pemAround(body)), kOk},
        {"pem of 8192 bytes", hysteriaLease,
         setConfiguration("certificate_authority_pem",
                          kCertificatePem + std::string(8192 - kCertificatePem.size(), ' ')),
         kOk},
        {"pem of 8193 bytes", hysteriaLease,
         setConfiguration("certificate_authority_pem",
                          kCertificatePem + std::string(8193 - kCertificatePem.size(), ' ')),
         kBad},
        {"pem null", hysteriaLease, setConfiguration("certificate_authority_pem", nullptr), kBad},
        {"pem a number", hysteriaLease, setConfiguration("certificate_authority_pem", 1), kBad},
        {"pem blank", hysteriaLease, setConfiguration("certificate_authority_pem", " "), kBad},
        {"pem without body", hysteriaLease,
         setConfiguration("certificate_authority_pem",
                          "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----"),
         kBad},
        {"pem other label", hysteriaLease,
         setConfiguration("certificate_authority_pem",
                          "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END CERTIFICATE-----"),
         kBad},
        {"pem body without fill", hysteriaLease,
         setConfiguration("certificate_authority_pem", pemAround(bodyWithoutFill)), kBad},
        {"pem body not a certificate", hysteriaLease,
         setConfiguration("certificate_authority_pem", pemAround(keyOf(300, 7))), kBad},
        {"pem with bytes after the certificate", hysteriaLease,
         setConfiguration("certificate_authority_pem", pemAround(withTrailingBytes)), kBad},
        {"pem with two certificates", hysteriaLease,
         setConfiguration("certificate_authority_pem", kCertificatePem + kCertificatePem), kBad},
    };
    expectProxyRows(rows);
}

TEST(ProxyLeaseCheck, RoutingPolicyRulesAndOrder) {
    const std::vector<ProxyRow> rows = {
        {"policy beside the tunnel", shadowsocksLease, setPolicy({"10.0.0.0/8", "2001:db8::/32"}),
         kOk},
        {"policy over the resolver", shadowsocksLease, setPolicy({"1.1.1.0/24"}), kPolicy},
        {"policy over the tunnel address", vlessLease, setPolicy({"172.20.0.0/16"}), kPolicy},
        {"policy over the tunnel IPv6 address", hysteriaLease, setPolicy({"fdfe:dcba:9876::/48"}),
         kPolicy},
        {"policy null", shadowsocksLease, [](Json& d) { d["routing_policy"] = nullptr; }, kPolicy},
        {"policy with an application", shadowsocksLease,
         [](Json& d) {
             d["routing_policy"] = policyWithRoutes({});
             d["routing_policy"]["excluded_applications"] = {"com.example.App"};
         },
         kPolicy},
        // Fields checked before the policy win over it; the protocol's own values come after.
        {"bad server before policy", shadowsocksLease,
         [](Json& d) {
             d["configuration"]["server"] = "127.0.0.1";
             d["routing_policy"] = nullptr;
         },
         kBad},
        {"long client key before policy", shadowsocksLease,
         [](Json& d) {
             d["credentials"]["client_key"] = std::string(129, 'a');
             d["routing_policy"] = nullptr;
         },
         kBad},
        {"short bad client key after policy", shadowsocksLease,
         [](Json& d) {
             d["credentials"]["client_key"] = "a";
             d["routing_policy"] = nullptr;
         },
         kPolicy},
        {"bad method after policy", shadowsocksLease,
         [](Json& d) {
             d["configuration"]["method"] = "none";
             d["routing_policy"] = nullptr;
         },
         kPolicy},
        {"extra configuration key after policy", hysteriaLease,
         [](Json& d) {
             d["configuration"]["obfs"] = "salamander";
             d["routing_policy"] = nullptr;
         },
         kPolicy},
    };
    expectProxyRows(rows);
}

// ---- identity

TEST(LeaseIdentityCheck, Rules) {
    struct IdentityRow {
        std::string protocol, lease, nonce;
        Outcome expected;
    };
    const std::string upperLease = "3F2B8C1E-9D4A-4B6F-8E21-7C5D9A0B1E2F";
    const std::vector<IdentityRow> rows = {
        {"wireguard", kLeaseId, kNonce, kOk},
        {"shadowsocks", kLeaseId, kNonce, kOk},
        {"vless_reality", upperLease, kNonce, kOk},
        {"hysteria2", "3f2b8c1e-9d4a-1b6f-0e21-7c5d9a0b1e2f", kNonce, kOk},
        {"ikev2", kLeaseId, kNonce, kBad},
        {"WireGuard", kLeaseId, kNonce, kBad},
        {"", kLeaseId, kNonce, kBad},
        {"wireguard", "lease", kNonce, kBad},
        {"wireguard", kLeaseId, "A1B2C3D4-E5F6-4A7B-9C8D-0E1F2A3B4C5D", kBad},
        {"wireguard", kLeaseId, "a1b2c3d4-e5f6-1a7b-9c8d-0e1f2a3b4c5d", kBad},
        {"wireguard", kLeaseId, "a1b2c3d4-e5f6-4a7b-cc8d-0e1f2a3b4c5d", kBad},
        {"wireguard", kLeaseId, "", kBad},
    };
    for (const IdentityRow& row : rows) {
        EXPECT_EQ(outcomeOf(checkLeaseIdentity(row.protocol, row.lease, row.nonce)), row.expected)
            << row.protocol << " " << row.lease << " " << row.nonce;
    }
    const auto identity = checkLeaseIdentity("hysteria2", upperLease, kNonce);
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity.value(), (PacketLeaseIdentity{"hysteria2", upperLease, kNonce}));
    EXPECT_NE(identity.value(), (PacketLeaseIdentity{"hysteria2", kLeaseId, kNonce}));
}

// ---- value rules on their own

TEST(ValueRules, CanonicalBase64Keys) {
    struct KeyRow {
        std::string text;
        std::size_t size;
        bool nonZero;
        bool expected;
    };
    const std::string zeros42(42, 'A');
    const std::vector<KeyRow> rows = {
        {keyOf(32, 1), 32, true, true},
        {keyOf(32, 0), 32, false, true},
        {keyOf(32, 0), 32, true, false},
        {keyOf(16, 1), 16, true, true},
        {keyOf(16, 1), 32, false, false},
        // 31 zero bytes and a 1; then the same with stray bits, cut fill, moved fill, blanks.
        {zeros42 + "E=", 32, true, true},
        {zeros42 + "F=", 32, false, false},
        {zeros42 + "E", 32, false, false},
        {zeros42 + "==", 32, false, false},
        {zeros42 + "=E", 32, false, false},
        {" " + zeros42.substr(1) + "E=", 32, false, false},
        {zeros42.substr(1) + "-E=", 32, false, false},
        {zeros42 + "E=\n", 32, false, false},
        {"", 32, false, false},
    };
    for (const KeyRow& row : rows) {
        EXPECT_EQ(isCanonicalBase64Key(row.text, row.size, row.nonZero), row.expected)
            << row.text << " " << row.size;
    }
}

TEST(ValueRules, HostNames) {
    const std::string label63(63, 'a');
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(longest.size(), 253u);
    const std::vector<std::pair<std::string, bool>> rows = {
        {"example.com", true},
        {"a.b", true},
        {"1.2.3.4", true},
        {label63 + ".example", true},
        {std::string(64, 'a') + ".example", false},
        {longest, true},
        {longest + "b", false},
        {"example", false},
        {".example.com", false},
        {"example.com.", false},
        {"ex ample.com", false},
        {"Example.com", false},
        {"bücher.example", false},
        {std::string("a.b\0c", 5), false},
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(isHostName(text), expected) << text;
    }
}

}  // namespace
}  // namespace kivo::host
