// A lease whose configuration value ends in a line break, a carriage return or a NUL is refused
// by the client itself, before anything reaches the host: the user reads the lease sentence with
// the failed step, not a host error.
#include <gtest/gtest.h>

#include <QUuid>

#include "connection_harness_fixture.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;
using Json = nlohmann::ordered_json;

namespace {

const char* const kRealityKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

// An active VLESS-REALITY lease for `deviceId` with `change` applied to its configuration.
std::string leaseWith(const std::string& deviceId, const std::string& member,
                      const std::string& value) {
    Json configuration = {{"server", "203.0.113.20"},
                          {"server_port", 443},
                          {"server_name", "edge.example.net"},
                          {"reality_public_key", kRealityKey},
                          {"short_id", "0123456789abcdef"}};
    configuration[member] = value;
    const Json lease = {
        {"schema_version", 1},
        {"lease_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()},
        {"device_id", deviceId},
        {"protocol", "vless_reality"},
        {"state", "active"},
        {"expires_at", "2030-01-01T00:00:00Z"},
        {"configuration", configuration}};
    return lease.dump();
}

TEST(LeaseLineEnd, ValueEndingInALineEndGivesTheLeaseSentence) {
    ConnectionHarness h({"--lease-activation-delay-ms", "0"});
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::vlessReality);
    // A first connect registers the device; the lease answers below are for it.
    runTask(h.controller->_connect());
    ASSERT_FALSE(h.controller->errorText()) << h.controller->errorText()->toStdString();
    runTask(h.controller->_disconnect());
    ASSERT_EQ(h.host.count("connect"), 1);
    const auto devices = h.gateway.adminGet("/admin/devices?email=demo@kivo.test").json;
    ASSERT_FALSE(devices.at("devices").empty()) << devices.dump();
    const std::string deviceId = devices.at("devices").back().at("device_id").get<std::string>();

    struct Case {
        const char* member;
        const char* valid;
    };
    const Case cases[] = {{"server", "203.0.113.20"},
                          {"server_name", "edge.example.net"},
                          {"short_id", "0123456789abcdef"}};
    for (const std::string& end : {std::string("\n"), std::string("\r"), std::string(1, '\0')}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.member) + " ending in " +
                         std::to_string(static_cast<int>(end[0])));
            ASSERT_EQ(h.gateway.adminPost("/admin/faults/clear", Json::object()).status, 200);
            const auto fault = h.gateway.adminPost(
                "/admin/faults", {{"path", "client-leases/reserve"},
                                  {"method", "POST"},
                                  {"kind", "status"},
                                  {"status", 200},
                                  {"body", leaseWith(deviceId, c.member, c.valid + end)}});
            ASSERT_EQ(fault.status, 200) << fault.body;
            runTask(h.controller->_connect());
            ASSERT_TRUE(h.controller->errorText());
            // The lease sentence with the step that failed, not the generic one.
            EXPECT_EQ(h.controller->errorText(),
                      QStringLiteral("서버의 연결 응답을 확인하지 못했습니다.\n"
                                     "앱 연결 준비 · invalid_response"));
            EXPECT_EQ(h.host.count("connect"), 1) << "the lease reached the host";
        }
    }
}

}  // namespace
