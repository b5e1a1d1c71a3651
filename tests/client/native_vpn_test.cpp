// The VPN bridge over the real channel against a scripted host handler.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client/errors.h"
#include "client/native_vpn.h"
#include "embedding/channel_errors.h"
#include "kivo_settings.h"
#include "support/run_task.h"
#include "tests/client/routing_fixture.h"

using namespace kivo;
using namespace std::chrono_literals;
using kivo::test::runTask;
using Json = nlohmann::ordered_json;

namespace {

// A well-formed lease identifier shared by the connect and extension tests, where it must reach
// the host's arguments unchanged.
const QString kLeaseId = QStringLiteral("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
// Sixty-four lower-case characters. The installed-applications test shows that the upper-cased
// form is refused, so this is the accepted shape of a signing identity.
const QString kFingerprint = QString(64, 'a');

// Builds a map Value from key and value pairs, appending them in the order given.
Value map(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value::Map m;
    for (const auto& [key, value] : entries)
        m.emplace_back(Value(key), value);
    return Value(std::move(m));
}

// Wraps values into a list Value. list({}) gives an empty list, which the tests treat as distinct
// from a null Value.
Value list(std::initializer_list<Value> values) {
    return Value(Value::List(values));
}

// The host side of the VPN channel: answers per method, a record of every call, and a clock
// that the answers may advance to stand for time the host took.
class NativeVpnTest : public ::testing::Test {
protected:
    using Answer = std::function<void(const MethodCall&, const MethodResult&)>;

    // Every call is recorded before it is answered, so refused and unknown calls still show up in
    // calls. A method without an entry in answers gets notImplemented. Tests that clear the
    // handler call SetUp again to restore it.
    void SetUp() override {
        host.setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
            calls.push_back(call);
            const auto it = answers.find(call.method);
            if (it == answers.end()) {
                result.notImplemented();
            } else {
                it->second(call, result);
            }
        });
    }

    // Replaces any earlier answer for the method with a success carrying a copy of value, so each
    // loop iteration overrides the previous case's answer.
    void answer(const QString& method, Value value) {
        answers[method] = [value](const MethodCall&, const MethodResult& result) {
            result.success(value);
        };
    }
    // Makes the host fail the method with the given code and optional details. The message is
    // fixed because the tests only check the code and the details.
    void fail(const QString& method, const QString& code, Value details = {}) {
        answers[method] = [code, details](const MethodCall&, const MethodResult& result) {
            result.error(code, QStringLiteral("host says no"), details);
        };
    }

    // The called method names in call order, used to check which host calls a step made and which
    // it skipped.
    QStringList methods() const {
        QStringList names;
        for (const auto& call : calls)
            names << call.method;
        return names;
    }

    // Returns the code of the PlatformException that action throws, or a marker text when nothing
    // is thrown, so an unexpected success fails the comparison instead of passing. Other exception
    // types propagate to the test.
    template <typename F>
    QString platformError(F&& action) {
        try {
            action();
        } catch (const PlatformException& e) {
            return e.code();
        }
        return QStringLiteral("<no error>");
    }

    BinaryMessenger messenger;
    MethodChannel host{&messenger, NativeVpn::channelName()};
    std::map<QString, Answer> answers;
    std::vector<MethodCall> calls;
    // The clock the bridge reads. Answers advance it to stand for time spent on the host, which
    // the bridge takes off the remaining access.
    Duration now{0};
    // Declared after messenger and host, so both are built before the bridge is.
    NativeVpn vpn{&messenger, [this] { return now; }};
};

TEST_F(NativeVpnTest, ChannelIsTheApplicationsVpnChannel) {
    EXPECT_EQ(NativeVpn::channelName(), QString::fromUtf8(settings::kAppIdentifier) + "/vpn");
}

// ---- state ----

TEST_F(NativeVpnTest, ReadsTheStateAnswer) {
    struct Case {
        const char* name;
        Value answer;
        NativeStatus expected;
    };
    // The rules these cases pin down are as follows. A phase is kept only while connecting, and
    // only when it is a known phase. An error code is kept only from a known list, even while
    // disconnected, and a non-text code is dropped. A protocol is read by its wire name only, so
    // its label and unknown names give the default status. Extra fields such as lease_id and nonce
    // are ignored.
    const Case cases[] = {
        {"connected without protocol", map({{"state", "connected"}}), {}},
        {"disconnected with null protocol",
         map({{"state", "disconnected"}, {"protocol", nullptr}}),
         {VpnState::disconnected}},
        {"bare state name", Value("connected"), {VpnState::connected}},
        {"bare unknown name", Value("stopping"), {VpnState::unknown}},
        {"bare non-string", Value(3), {VpnState::unknown}},
        {"null", Value(), {VpnState::unknown}},
        {"connecting with phase",
         map({{"state", "connecting"}, {"protocol", "wireguard"}, {"phase", "tunnel_starting"}}),
         {VpnState::connecting, VpnProtocol::wireguard, std::nullopt, "tunnel_starting"}},
        {"phase dropped unless connecting",
         map({{"state", "connected"}, {"protocol", "wireguard"}, {"phase", "tunnel_starting"}}),
         {VpnState::connected, VpnProtocol::wireguard}},
        {"unknown phase dropped",
         map({{"state", "connecting"}, {"protocol", "hysteria2"}, {"phase", "warming_up"}}),
         {VpnState::connecting, VpnProtocol::hysteria2}},
        {"unlisted error code dropped",
         map({{"state", "failed"}, {"protocol", "shadowsocks"}, {"error_code", "engine_failure"}}),
         {VpnState::failed, VpnProtocol::shadowsocks}},
        {"listed error code kept",
         map({{"state", "failed"}, {"protocol", "shadowsocks"}, {"error_code", "ss_tun_failed"}}),
         {VpnState::failed, VpnProtocol::shadowsocks, "ss_tun_failed"}},
        {"error code while disconnected",
         map({{"state", "disconnected"}, {"error_code", "unsupported_routing_policy"}}),
         {VpnState::disconnected, std::nullopt, "unsupported_routing_policy"}},
        {"IKEv2 authentication failure kept",
         map({{"state", "disconnected"}, {"protocol", Value()}, {"error_code", "ike_auth_failed"}}),
         {VpnState::disconnected, std::nullopt, "ike_auth_failed"}},
        {"unknown IKEv2 code dropped",
         map({{"state", "disconnected"}, {"error_code", "ike_something_else"}}),
         {VpnState::disconnected}},
        {"error code not a string",
         map({{"state", "disconnected"}, {"error_code", 5}}),
         {VpnState::disconnected}},
        {"failed without protocol",
         map({{"state", "failed"}, {"error_code", "ss_tun_failed"}}),
         {}},
        {"unknown protocol", map({{"state", "connected"}, {"protocol", "openvpn"}}), {}},
        {"protocol by its label",
         map({{"state", "connected"}, {"protocol", "VLESS + REALITY"}}),
         {}},
        {"state name unknown",
         map({{"state", "stopping"}, {"protocol", "wireguard"}}),
         {VpnState::unknown, VpnProtocol::wireguard}},
        {"lease identity ignored",
         map({{"state", "connected"},
              {"protocol", "vless_reality"},
              {"lease_id", kLeaseId},
              {"nonce", "x"}}),
         {VpnState::connected, VpnProtocol::vlessReality}},
        {"state missing",
         map({{"protocol", "wireguard"}}),
         {VpnState::unknown, VpnProtocol::wireguard}},
    };
    // Each answer call replaces the last one. The case name is streamed into every expectation so
    // that a failure identifies its case.
    for (const auto& test : cases) {
        answer("state", test.answer);
        const NativeStatus status = runTask(vpn.status());
        EXPECT_EQ(status.state, test.expected.state) << test.name;
        EXPECT_EQ(status.protocol, test.expected.protocol) << test.name;
        EXPECT_EQ(status.errorCode, test.expected.errorCode) << test.name;
        EXPECT_EQ(status.phase, test.expected.phase) << test.name;
    }
}

// A host error keeps its code through status. Once answers is empty, the handler answers
// notImplemented, which surfaces as NotImplementedException rather than as an unknown status.
TEST_F(NativeVpnTest, StateErrorsPassOn) {
    fail("state", "engine_busy");
    EXPECT_EQ(platformError([&] { runTask(vpn.status()); }), "engine_busy");
    answers.clear();
    EXPECT_THROW(runTask(vpn.status()), NotImplementedException);
}

// ---- the three queries ----

TEST_F(NativeVpnTest, ProtocolsInOrderOfTheEnumeration) {
    // Unknown names and non-text entries are dropped ("bogus", 7), and the rest are reordered by
    // the enumeration rather than kept in host order: ikev2, wireguard, hysteria2. A null answer
    // gives an empty list, but a map answer is a format error.
    answer("protocols", list({"hysteria2", "bogus", 7, "ikev2", "wireguard"}));
    EXPECT_EQ(
        runTask(vpn.protocols()),
        QList<VpnProtocol>({VpnProtocol::ikev2, VpnProtocol::wireguard, VpnProtocol::hysteria2}));
    answer("protocols", Value());
    EXPECT_TRUE(runTask(vpn.protocols()).isEmpty());
    answer("protocols", map({{"ikev2", true}}));
    EXPECT_THROW(runTask(vpn.protocols()), FormatException);
}

// Each key is checked on its own, so one bad entry drops only its field, and unknown keys are
// ignored. The cases show these rules. android_sdk must be an integer above 0 and below 100, and
// 30.0 is refused as a float. ikev2_engine must be a known name and system_ipsec a bool.
// wireguard_transports must be a list of known names; one unknown name drops the whole list, while
// an empty list is kept as empty rather than absent.
TEST_F(NativeVpnTest, PlatformInfoKeepsOnlyEntriesThatPassTheirRule) {
    struct Case {
        const char* name;
        Value answer;
        PlatformInfo expected;
    };
    const Case cases[] = {
        {"all rejected",
         map({{"android_sdk", 0},
              {"system_ipsec", "yes"},
              {"wireguard_transports", list({"wireguard", "openvpn"})}}),
         {}},
        {"all kept",
         map({{"android_sdk", 99},
              {"ikev2_engine", "android_system"},
              {"system_ipsec", false},
              {"wireguard_transports", list({"wireguard", "amneziawg_3_1"})},
              {"extra", 1}}),
         {99, "android_system", false, QStringList{"wireguard", "amneziawg_3_1"}}},
        {"out of range and unknown values",
         map({{"android_sdk", 100},
              {"ikev2_engine", "racoon"},
              {"wireguard_transports", list({5})}}),
         {}},
        {"sdk as float", map({{"android_sdk", 30.0}}), {}},
        {"empty transport list is a list",
         map({{"wireguard_transports", list({})}}),
         {.wireguardTransports = QStringList{}}},
        {"transports not a list", map({{"wireguard_transports", "wireguard"}}), {}},
        {"not a map", list({"wireguard"}), {}},
        {"null", Value(), {}},
    };
    // Compares the whole PlatformInfo, so a field kept or dropped wrongly fails the case.
    for (const auto& test : cases) {
        answer("platform_info", test.answer);
        EXPECT_EQ(runTask(vpn.platformInfo()), test.expected) << test.name;
    }
}

// Flags must be bools. "true" and 1 are dropped, which leaves hysteria2 with default support. An
// entry that is not a map (vless_reality) is dropped whole, as is an unknown protocol (openvpn).
// An explicit false reads the same as an absent flag.
TEST_F(NativeVpnTest, RoutingCapabilitiesPerProtocol) {
    answer("routing_capabilities",
           map({{"wireguard", map({{"apps", false}, {"cidr", true}, {"app_picker", true}})},
                {"shadowsocks", map({{"apps", true}, {"app_picker", true}})},
                {"hysteria2", map({{"apps", "true"}, {"cidr", 1}})},
                {"vless_reality", true},
                {"openvpn", map({{"cidr", true}})}}));
    const RoutingCapabilities capabilities = runTask(vpn.routingCapabilities());
    const RoutingCapabilities expected = {
        {VpnProtocol::wireguard, RoutingSupport{.cidr = true}},
        {VpnProtocol::shadowsocks, RoutingSupport{.apps = true, .appPicker = true}},
        {VpnProtocol::hysteria2, RoutingSupport{}},
    };
    EXPECT_EQ(capabilities, expected);
    // A protocol missing from the capabilities reads as default RoutingSupport, with nothing
    // supported.
    EXPECT_EQ(routingSupportOf(capabilities, VpnProtocol::ikev2), RoutingSupport{});
    // A list where a map is expected yields no capabilities rather than an error.
    answer("routing_capabilities", list({}));
    EXPECT_TRUE(runTask(vpn.routingCapabilities()).empty());
}

// The three queries read notImplemented as an empty answer, whether the channel has no handler at
// all or the handler lacks the method. Only the second round is recorded, because without a
// handler no call reaches the recorder.
TEST_F(NativeVpnTest, QueriesTurnAMissingHandlerIntoAnEmptyAnswer) {
    // First without any handler on the channel, then with a handler that knows none of them.
    host.setMethodCallHandler({});
    EXPECT_TRUE(runTask(vpn.protocols()).isEmpty());
    EXPECT_TRUE(runTask(vpn.platformInfo()).isEmpty());
    EXPECT_TRUE(runTask(vpn.routingCapabilities()).empty());
    // Reinstalls the recording handler while answers is still empty, so every query now reaches
    // the handler and gets notImplemented.
    SetUp();
    EXPECT_TRUE(runTask(vpn.protocols()).isEmpty());
    EXPECT_TRUE(runTask(vpn.platformInfo()).isEmpty());
    EXPECT_TRUE(runTask(vpn.routingCapabilities()).empty());
    EXPECT_EQ(methods(), QStringList({"protocols", "platform_info", "routing_capabilities"}));
}

// Unlike notImplemented, a host error is not turned into an empty answer; its code comes through
// unchanged.
TEST_F(NativeVpnTest, QueriesPassOtherErrorsOn) {
    for (const char* method : {"protocols", "platform_info", "routing_capabilities"})
        fail(method, "engine_failure");
    EXPECT_EQ(platformError([&] { runTask(vpn.protocols()); }), "engine_failure");
    EXPECT_EQ(platformError([&] { runTask(vpn.platformInfo()); }), "engine_failure");
    EXPECT_EQ(platformError([&] { runTask(vpn.routingCapabilities()); }), "engine_failure");
}

// ---- connect ----

ProtocolConfig wireGuardEntry() {
    // The configuration mixes an integer, a fraction and a list, so the connect test can check
    // that each JSON kind reaches the channel value with its type intact.
    return ProtocolConfig{
        VpnProtocol::wireguard,
        true,
        Json::parse(R"({"endpoint":"203.0.113.1:51820","mtu":1280,"ratio":0.5,"dns":["1.1.1.1"]})"),
        {"wireguard"}};
}

// Because the policy has routes, connect asks for the routing capabilities first. The clock
// advances 1234.5 ms inside that answer. The access sent to connect is the 5 s allowance minus
// that time in whole milliseconds: 5000 - 1234.5 = 3765.5, truncated to 3765.
TEST_F(NativeVpnTest, ConnectSendsTheArgumentsInOrderAndTakesOffTheTimeItSpent) {
    answers["routing_capabilities"] = [this](const MethodCall&, const MethodResult& result) {
        now += 1234500us;  // the host took its time answering
        result.success(map({{"wireguard", map({{"apps", false}, {"cidr", true}})}}));
    };
    answer("connect", Value());
    // On the wire, the routes appear as excluded_routes, alongside an empty excluded_applications
    // list and schema_version 1.
    const VpnRoutingPolicy policy({.routes = {"192.168.0.0/16"}});
    runTask(vpn.connect(wireGuardEntry(), {{"private_key", "secret"}}, kLeaseId, 5s, policy));

    ASSERT_EQ(methods(), QStringList({"routing_capabilities", "connect"}));
    const Value expected = map({
        {"protocol", "wireguard"},
        {"configuration", map({{"endpoint", "203.0.113.1:51820"},
                               {"mtu", 1280},
                               {"ratio", 0.5},
                               {"dns", list({"1.1.1.1"})}})},
        {"credentials", map({{"private_key", "secret"}})},
        {"remaining_access_ms", 3765},  // 5000 ms - 1234.5 ms, truncated
        {"lease_id", kLeaseId},
        {"routing_policy", map({{"schema_version", 1},
                                {"excluded_applications", list({})},
                                {"excluded_routes", list({"192.168.0.0/16"})}})},
    });
    // Compares the whole argument map, so an extra or missing key fails. debugString prints the
    // actual value when it does.
    EXPECT_EQ(calls[1].arguments, expected) << calls[1].arguments.debugString().toStdString();
}

// For IKEv2 with no lease id and an empty policy, no capability query is made and the arguments
// leave out lease_id and routing_policy. A single millisecond of access is enough and is sent as
// 1.
TEST_F(NativeVpnTest, ConnectForIkev2SendsNoLeaseAndNoPolicy) {
    answer("connect", Value());
    const ProtocolConfig ikev2{
        VpnProtocol::ikev2, true, Json::object({{"server", "vpn.example.com"}}), {}};
    runTask(vpn.connect(ikev2, {{"password", "pw"}}, std::nullopt, 1ms, VpnRoutingPolicy()));
    ASSERT_EQ(methods(), QStringList({"connect"}));
    const Value expected = map({{"protocol", "ikev2"},
                                {"configuration", map({{"server", "vpn.example.com"}})},
                                {"credentials", map({{"password", "pw"}})},
                                {"remaining_access_ms", 1}});
    EXPECT_EQ(calls[0].arguments, expected) << calls[0].arguments.debugString().toStdString();
}

// With chinaBypass, the bundled route list is expanded into excluded_routes, one route per line of
// the list, and no china_bypass flag is sent. 90 s goes out as 90000 ms because no time passed
// during the query.
TEST_F(NativeVpnTest, ConnectWithChinaBypassSendsTheWholeList) {
    answer("routing_capabilities", map({{"shadowsocks", map({{"cidr", true}})}}));
    answer("connect", Value());
    const ProtocolConfig entry{VpnProtocol::shadowsocks, true, Json::object(), {}};
    runTask(vpn.connect(entry, {{"client_key", "k"}}, kLeaseId, 90s,
                        VpnRoutingPolicy({.chinaBypass = true})));
    ASSERT_EQ(methods(), QStringList({"routing_capabilities", "connect"}));
    const Value* policy = calls[1].arguments.find("routing_policy");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->find("excluded_routes")->toList().size(), size_t(settings::kChinaListLines));
    EXPECT_EQ(policy->find("china_bypass"), nullptr);
    EXPECT_EQ(calls[1].arguments.find("remaining_access_ms")->toInt(), 90000);
}

// Every refusal happens before connect is sent. Time and protocol checks make no host call at all,
// while policy checks first need the routing capabilities query and then stop.
TEST_F(NativeVpnTest, ConnectRefusesBeforeCallingTheHost) {
    const VpnRoutingPolicy routes({.routes = {"10.0.0.0/8"}});
    const VpnRoutingPolicy app({.applications = {{"com.example.app", kFingerprint}}});
    ProtocolConfig disabled = wireGuardEntry();
    disabled.enabled = false;
    ProtocolConfig noConfiguration = wireGuardEntry();
    noConfiguration.configuration.reset();
    struct Case {
        const char* name;
        ProtocolConfig entry;
        Duration remaining;
        VpnRoutingPolicy policy;
        std::optional<Value> capabilities;  // none: the host has no handler for the query
        const char* code;
        QStringList calls;
    };
    // Anything under one whole millisecond (999 us), zero or negative is refused as
    // vpn_access_required. The "nothing left" case carries a routes policy yet makes no call, so
    // the time check runs before the capability query. A routes policy needs the protocol's cidr
    // flag and an applications policy needs its apps flag. A host that cannot answer the query, or
    // has no entry for the protocol, counts as unsupported.
    const Case cases[] = {
        {"999 us left",
         wireGuardEntry(),
         999us,
         VpnRoutingPolicy(),
         std::nullopt,
         "vpn_access_required",
         {}},
        {"nothing left", wireGuardEntry(), 0us, routes, std::nullopt, "vpn_access_required", {}},
        {"negative",
         wireGuardEntry(),
         -5s,
         VpnRoutingPolicy(),
         std::nullopt,
         "vpn_access_required",
         {}},
        {"disabled protocol",
         disabled,
         10s,
         VpnRoutingPolicy(),
         std::nullopt,
         "protocol_unavailable",
         {}},
        {"no configuration object",
         noConfiguration,
         10s,
         VpnRoutingPolicy(),
         std::nullopt,
         "protocol_unavailable",
         {}},
        {"host without routing capabilities",
         wireGuardEntry(),
         10s,
         routes,
         std::nullopt,
         "unsupported_routing_policy",
         {"routing_capabilities"}},
        {"protocol without an entry",
         wireGuardEntry(),
         10s,
         routes,
         map({{"shadowsocks", map({{"cidr", true}})}}),
         "unsupported_routing_policy",
         {"routing_capabilities"}},
        {"applications on a routes-only host",
         wireGuardEntry(),
         10s,
         app,
         map({{"wireguard", map({{"apps", false}, {"cidr", true}})}}),
         "unsupported_routing_policy",
         {"routing_capabilities"}},
    };
    // Calls and answers are reset per case, so the recorded method list belongs to this case
    // alone. Connect is always answered, so any refusal seen comes from the bridge and not from
    // the host.
    for (const auto& test : cases) {
        calls.clear();
        answers.clear();
        if (test.capabilities)
            answer("routing_capabilities", *test.capabilities);
        answer("connect", Value());
        EXPECT_EQ(platformError([&] {
                      runTask(vpn.connect(test.entry, {{"private_key", "k"}}, kLeaseId,
                                          test.remaining, test.policy));
                  }),
                  test.code)
            << test.name;
        EXPECT_EQ(methods(), test.calls) << test.name;
    }
}

// The capabilities answer uses 99.5 ms of the 100 ms allowance. The remaining 0.5 ms is under one
// whole millisecond, so the bridge refuses after its own checks and never sends connect.
TEST_F(NativeVpnTest, ConnectRefusesWhenItsOwnChecksUsedUpTheTime) {
    answers["routing_capabilities"] = [this](const MethodCall&, const MethodResult& result) {
        now += 99500us;
        result.success(map({{"wireguard", map({{"cidr", true}})}}));
    };
    answer("connect", Value());
    const VpnRoutingPolicy policy({.routes = {"10.0.0.0/8"}});
    EXPECT_EQ(
        platformError([&] { runTask(vpn.connect(wireGuardEntry(), {}, kLeaseId, 100ms, policy)); }),
        "vpn_access_required");
    EXPECT_EQ(methods(), QStringList({"routing_capabilities"}));
}

// A host error brings both its code and its details map through to the caller.
TEST_F(NativeVpnTest, ConnectPassesHostErrorsOn) {
    fail("connect", "engine_busy", map({{"state", "connecting"}}));
    try {
        runTask(vpn.connect(wireGuardEntry(), {{"private_key", "k"}}, kLeaseId, 10s,
                            VpnRoutingPolicy()));
        FAIL() << "no error";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), "engine_busy");
        EXPECT_EQ(e.details(), map({{"state", "connecting"}}));
    }
}

// ---- lease extensions ----

TEST_F(NativeVpnTest, ExtensionsAllowAtMostTwoMinutes) {
    // All three extension methods are answered, so only the bridge's own bounds can cause a
    // refusal.
    for (const char* method :
         {"extend_wireguard_lease", "extend_shadowsocks_lease", "extend_proxy_lease"}) {
        answer(method, Value());
    }
    using Extend = std::function<QCoro::Task<void>(Duration)>;
    const std::pair<const char*, Extend> operations[] = {
        {"extend_wireguard_lease",
         [this](Duration d) { return vpn.extendWireGuardLease(kLeaseId, d); }},
        {"extend_shadowsocks_lease",
         [this](Duration d) { return vpn.extendShadowsocksLease(kLeaseId, d); }},
        {"extend_proxy_lease",
         [this](Duration d) { return vpn.extendProxyLease(kLeaseId, VpnProtocol::hysteria2, d); }},
    };
    // Anything up to 120000 ms is sent, and anything above it, even by a single microsecond, is
    // refused. At the low end the time is truncated to whole milliseconds: 1999 us goes out as 1,
    // while 999 us truncates to 0 and is refused, as is any negative time.
    const std::pair<Duration, std::optional<qint64>> allowances[] = {
        {120000ms, 120000}, {120001ms, std::nullopt}, {120000001us, std::nullopt}, {1999us, 1},
        {1ms, 1},           {999us, std::nullopt},    {-1ms, std::nullopt},
    };
    // A refused extension must not reach the host at all, so calls must stay empty in those cases.
    for (const auto& [method, extend] : operations) {
        for (const auto& [remaining, sent] : allowances) {
            calls.clear();
            const std::string name =
                std::string(method) + " " + std::to_string(remaining.count()) + "us";
            if (sent) {
                runTask(extend(remaining));
                ASSERT_EQ(calls.size(), 1u) << name;
                EXPECT_EQ(calls[0].method, method);
                EXPECT_EQ(calls[0].arguments.find("remaining_access_ms")->toInt(), *sent) << name;
                EXPECT_EQ(calls[0].arguments.find("lease_id")->toString(), kLeaseId) << name;
            } else {
                EXPECT_EQ(platformError([&] { runTask(extend(remaining)); }), "vpn_access_required")
                    << name;
                EXPECT_TRUE(calls.empty()) << name;
            }
        }
    }
}

// The proxy extension sends the protocol's wire name together with the lease id and the
// milliseconds. IKEv2, WireGuard and Shadowsocks are refused before any call with
// vpn_access_required. A host error keeps its own code.
TEST_F(NativeVpnTest, ProxyExtensionNamesItsProtocol) {
    answer("extend_proxy_lease", Value());
    runTask(vpn.extendProxyLease(kLeaseId, VpnProtocol::vlessReality, 60s));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments, map({{"protocol", "vless_reality"},
                                       {"lease_id", kLeaseId},
                                       {"remaining_access_ms", 60000}}));
    calls.clear();
    for (VpnProtocol other :
         {VpnProtocol::ikev2, VpnProtocol::wireguard, VpnProtocol::shadowsocks}) {
        EXPECT_EQ(platformError([&] { runTask(vpn.extendProxyLease(kLeaseId, other, 60s)); }),
                  "vpn_access_required");
    }
    EXPECT_TRUE(calls.empty());
    fail("extend_proxy_lease", "lease_not_active");
    EXPECT_EQ(platformError(
                  [&] { runTask(vpn.extendProxyLease(kLeaseId, VpnProtocol::hysteria2, 60s)); }),
              "lease_not_active");
}

// ---- keys ----

TEST_F(NativeVpnTest, KeyAnswerMustHoldTwo44CharacterKeys) {
    // 43 base64 characters plus one padding character make the 44-character text that a 32-byte
    // key encodes to. The public key differs in its first character, so the test can tell the two
    // apart.
    const QString key = QString(43, 'A') + "=";
    answer("generate_wireguard_key", map({{"private_key", key}, {"public_key", "B" + key.mid(1)}}));
    const WireGuardKeyPair pair = runTask(vpn.generateWireGuardKey());
    EXPECT_EQ(pair.privateKey, key);
    EXPECT_EQ(pair.publicKey, "B" + key.mid(1));

    // Every malformed answer is reported as engine_unavailable rather than as a format error. That
    // covers an answer that is not a map, a missing key, a length other than 44, a non-text key,
    // and even a non-text extra member.
    const std::pair<const char*, Value> refused[] = {
        {"null", Value()},
        {"a list", list({key, key})},
        {"public key missing", map({{"private_key", key}})},
        {"private key short", map({{"private_key", key.left(43)}, {"public_key", key}})},
        {"public key long", map({{"private_key", key}, {"public_key", key + "A"}})},
        {"public key not text", map({{"private_key", key}, {"public_key", 44}})},
        {"extra member not text", map({{"private_key", key}, {"public_key", key}, {"created", 5}})},
    };
    for (const auto& [name, value] : refused) {
        answer("generate_wireguard_key", value);
        EXPECT_EQ(platformError([&] { runTask(vpn.generateWireGuardKey()); }), "engine_unavailable")
            << name;
    }
    // With no answer, notImplemented passes through as NotImplementedException, unlike the three
    // queries that read it as empty.
    answers.clear();
    EXPECT_THROW(runTask(vpn.generateWireGuardKey()), NotImplementedException);
}

// ---- installed applications ----

Value application(const QString& id, const QString& name, Value group = {}) {
    // Builds an entry with an accepted signing identity. group defaults to a null Value.
    return map({{"id", id}, {"name", name}, {"signing_identity", kFingerprint}, {"group", group}});
}

// Entries come back sorted by name whatever the host's order. A text group is kept, while an entry
// with no group key reads as nullopt.
TEST_F(NativeVpnTest, InstalledApplicationsSortedByName) {
    answer("installed_applications",
           list({application("org.zed.app", "zed"),
                 application("com.example.mail", "Mail", "group.example.shared"),
                 map({{"id", "com.example.alpha"},
                      {"name", "Zeta"},
                      {"signing_identity", kFingerprint}}),
                 application("com.example.eclair", QString::fromUtf8("\u00c9clair"))}));
    const QList<RoutingApplication> apps = runTask(vpn.installedApplications());
    QStringList names;
    for (const auto& app : apps)
        names << app.name;
    // Plain code-unit order: capitals first, then lower case, then beyond ASCII.
    EXPECT_EQ(names, QStringList({"Mail", "Zeta", "zed", QString::fromUtf8("\u00c9clair")}));
    EXPECT_EQ(apps[0].group, QString("group.example.shared"));
    EXPECT_EQ(apps[1].group, std::nullopt);
    EXPECT_EQ(apps[0].signingIdentity, kFingerprint);
}

// One bad entry fails the whole answer with invalid_routing_policy instead of being dropped. The
// cases bound it at 4096 entries and 512-character names. They also refuse repeated ids, an id or
// group without the dotted form, a non-text group, a missing name and an upper-case signing
// identity.
TEST_F(NativeVpnTest, InstalledApplicationsFailAsAWhole) {
    Value::List tooMany;
    for (int i = 0; i < 4097; ++i)
        tooMany.push_back(application(QString("com.example.app%1").arg(i), "App"));
    // All but the last of the 4097 entries, so exactly 4096, the largest list accepted.
    Value::List enough(tooMany.begin(), tooMany.end() - 1);
    answer("installed_applications", Value(enough));
    EXPECT_EQ(runTask(vpn.installedApplications()).size(), 4096);

    const std::pair<const char*, Value> refused[] = {
        {"4097 entries", Value(tooMany)},
        {"not a list", map({{"id", "com.example.app"}})},
        {"null", Value()},
        {"same id twice",
         list({application("com.example.app", "One"), application("com.example.app", "Two")})},
        {"entry not a map", list({Value("com.example.app")})},
        {"bad id", list({application("example", "App")})},
        {"bad group", list({application("com.example.app", "App", "group")})},
        {"group not text", list({application("com.example.app", "App", 5)})},
        {"name too long", list({application("com.example.app", QString(513, 'n'))})},
        {"name missing",
         list({map({{"id", "com.example.app"}, {"signing_identity", kFingerprint}})})},
        {"bad signing identity", list({map({{"id", "com.example.app"},
                                            {"name", "App"},
                                            {"signing_identity", kFingerprint.toUpper()}})})},
    };
    for (const auto& [name, value] : refused) {
        answer("installed_applications", value);
        EXPECT_EQ(platformError([&] { runTask(vpn.installedApplications()); }),
                  "invalid_routing_policy")
            << name;
    }
    // 512 characters is the longest name kept, whereas 513 was refused above.
    answer("installed_applications", list({application("com.example.app", QString(512, 'n'))}));
    EXPECT_EQ(runTask(vpn.installedApplications()).size(), 1);
    answers.clear();
    EXPECT_THROW(runTask(vpn.installedApplications()), NotImplementedException);
}

// pick_application reads a null answer as false and otherwise needs a bool, so a text answer is a
// format error; a missing handler comes through as an exception. disconnect returns nothing on
// success and keeps the host's error code.
TEST_F(NativeVpnTest, PickApplicationAndDisconnect) {
    answer("pick_application", Value());
    EXPECT_FALSE(runTask(vpn.pickApplication()));
    answer("pick_application", true);
    EXPECT_TRUE(runTask(vpn.pickApplication()));
    answer("pick_application", "yes");
    EXPECT_THROW(runTask(vpn.pickApplication()), FormatException);
    answers.erase("pick_application");
    EXPECT_THROW(runTask(vpn.pickApplication()), NotImplementedException);

    answer("disconnect", Value());
    runTask(vpn.disconnect());
    fail("disconnect", "engine_failure");
    EXPECT_EQ(platformError([&] { runTask(vpn.disconnect()); }), "engine_failure");
}

// ---- overlap ----

TEST_F(NativeVpnTest, OverlappingCallsEachGetTheirOwnAnswer) {
    // Keeps the connect result without answering it, so the connect call stays outstanding until
    // the test completes it.
    std::optional<MethodResult> pendingConnect;
    answers["connect"] = [&](const MethodCall&, const MethodResult& result) {
        pendingConnect = result;
    };
    answer(
        "state",
        map({{"state", "connecting"}, {"protocol", "wireguard"}, {"phase", "handshake_waiting"}}));

    bool connected = false;
    // Runs up to its co_await as soon as it is called, then waits on the held answer. done is set
    // only once that answer arrives.
    auto connect = [](NativeVpn* vpn, bool* done) -> QCoro::Task<void> {
        Credentials credentials;
        credentials.emplace_back("private_key", "k");
        co_await vpn->connect(wireGuardEntry(), credentials, kLeaseId, 10s, VpnRoutingPolicy());
        *done = true;
    }(&vpn, &connected);
    // Waits until the connect call has reached the host handler, so the status call below overlaps
    // a call that is really in progress.
    ASSERT_TRUE(kivo::test::waitUntil([&] { return pendingConnect.has_value(); }));

    // The poll still reads the state while the start is outstanding.
    EXPECT_EQ(runTask(vpn.status()).phase, QString("handshake_waiting"));
    EXPECT_FALSE(connected);
    // Answering the held result lets the waiting connect finish and set connected.
    pendingConnect->success();
    EXPECT_TRUE(kivo::test::waitUntil([&] { return connected; }));
}

}  // namespace
