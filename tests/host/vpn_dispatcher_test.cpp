// The VPN channel as the window serves it: which names it answers itself, which go to the VPN
// controller, and what the feature switches make of the capability answers.
#include <gtest/gtest.h>

#include <QByteArray>

#include "embedding/standard_codec.h"
#include "host/vpn_reply.h"
#include "platform/curve25519.h"
#include "support/run_task.h"
#include "vpn_host_fixture.h"

namespace kivo::host::test {
namespace {

using Json = nlohmann::ordered_json;
namespace X25519 = platform::Curve25519::KeyAgreement;

// Everything comes from VpnHostFixture: SetUp writes every switch as "YES" and starts the
// services, and each test starts the window itself.
class VpnDispatcherTest : public VpnHostFixture {};

// Yields the raw key bytes only for a string of exactly 44 characters, the base64 length of 32
// bytes (11 groups of 4). Anything else, or a decoding error, gives an empty array that fails the
// size checks.
QByteArray decodedKey(const Value& keys, const char* name) {
    const Value* text = keys.find(QString::fromLatin1(name));
    if (!text || !text->isString() || text->toString().size() != 44)
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(text->toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

TEST_F(VpnDispatcherTest, KeyGenerationIsServedWhateverTheSwitchesSay) {
    // writeFlags replaces the whole file, so here the AmneziaWG and IKEv2 keys are absent,
    // WireGuard is "NO" and the proxy switch is a boolean.
    writeFlags({{"KIVOWireGuardEnabled", "NO"}, {"KIVOProxyEnabled", true}});
    startWindow();

    const CallOutcome supported = call("wireguard_key_generation");
    ASSERT_TRUE(supported.succeeded()) << supported;
    EXPECT_EQ(*supported.value, Value(true));

    const CallOutcome first = call("generate_wireguard_key");
    const CallOutcome second = call("generate_wireguard_key");
    ASSERT_TRUE(first.succeeded() && second.succeeded()) << first << second;
    // Each answer must be a matching pair: the X25519 public key derived from the returned private
    // key equals the returned public key.
    for (const CallOutcome* pair : {&first, &second}) {
        const QByteArray privateKey = decodedKey(*pair->value, "private_key");
        const QByteArray publicKey = decodedKey(*pair->value, "public_key");
        ASSERT_EQ(privateKey.size(), 32);
        ASSERT_EQ(publicKey.size(), 32);
        EXPECT_EQ(
            X25519::PrivateKey::fromRawRepresentation(privateKey).publicKey().rawRepresentation(),
            publicKey);
    }
    // Two calls must yield different key pairs.
    EXPECT_NE(*first.value, *second.value);
    // Answered by the window itself: no controller was needed.
    EXPECT_EQ(window_->vpn(), nullptr);
}

// Names are matched exactly, so different case, a trailing space, the empty name, and names only
// the engines know all get not-implemented, and no controller is created.
TEST_F(VpnDispatcherTest, NamesOutsideTheTableAreNotImplemented) {
    startWindow();
    for (const char* method :
         {"Connect", "STATE", "installed_applications", "pick_application", "", "connect "}) {
        const CallOutcome outcome = call(QString::fromLatin1(method));
        EXPECT_TRUE(outcome.notImplemented) << method << ": " << outcome;
    }
    EXPECT_EQ(window_->vpn(), nullptr);
}

// The first routed call creates the controller; each disconnect raises its generation by one while
// the window keeps the same object.
TEST_F(VpnDispatcherTest, ControllerIsMadeByTheFirstRoutedCallAndKept) {
    startWindow();
    ASSERT_EQ(window_->vpn(), nullptr);
    ASSERT_TRUE(call("protocols").succeeded());
    AppleVpnController* const first = window_->vpn();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->generation(), 0u);

    call("disconnect");
    EXPECT_EQ(window_->vpn(), first);
    EXPECT_EQ(first->generation(), 1u);
    call("disconnect");
    EXPECT_EQ(window_->vpn(), first);
    EXPECT_EQ(first->generation(), 2u);
}

// Calls the window's handler directly with a recording result, to see whether the reply comes
// inside the handler or later from the event loop.
TEST_F(VpnDispatcherTest, RoutedCallsAreAnsweredAfterTheHandlerReturns) {
    startWindow();
    QList<QByteArray> replies;
    const auto recorder = [&replies](const QByteArray& reply) { replies << reply; };

    window_->handleVpnCall(MethodCall{QStringLiteral("wireguard_key_generation"), {}},
                           MethodResult(recorder));
    EXPECT_EQ(replies.size(), 1) << "key generation support is answered at once";

    window_->handleVpnCall(MethodCall{QStringLiteral("protocols"), {}}, MethodResult(recorder));
    EXPECT_EQ(replies.size(), 1) << "a routed call must not be answered inside the handler";
    ASSERT_TRUE(kivo::test::waitUntil([&replies] { return replies.size() == 2; }));
    // The raw reply bytes are a standard-codec envelope; ok with a list value means the protocols
    // query succeeded.
    const Envelope answer = StandardCodec::decodeEnvelope(replies.last());
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.isList());
}

// One switch setting with the expected answers of the three capability queries.
struct FlagCase {
    const char* name;
    Json flags;
    Value protocols;
    Value platformInfo;
    Value routing;
};

// The routing capability each tunnel protocol reports: route exclusions supported, application
// exclusions not.
Value cidrOnly() {
    return map({{"apps", false}, {"cidr", true}});
}

TEST_F(VpnDispatcherTest, SwitchesShapeTheCapabilityAnswers) {
    const Json allOn{{"KIVOWireGuardEnabled", "YES"},
                     {"KIVOAmneziaWGEnabled", "YES"},
                     {"KIVOProxyEnabled", "YES"},
                     {"KIVOIkev2Enabled", "YES"}};
    // The platform_info answer whenever WireGuard is off, whatever the AmneziaWG switch says.
    const Value noTransports = map({{"wireguard_transports", list({})}});
    // The cases show that AmneziaWG needs WireGuard, that only the exact text "YES" switches on,
    // that the proxy switch adds three protocols, and that IKEv2 never appears in the routing map.
    const FlagCase cases[] = {
        {"all on", allOn, list({"ikev2", "wireguard", "shadowsocks", "vless_reality", "hysteria2"}),
         map({{"wireguard_transports", list({"wireguard", "amneziawg_3_1"})}}),
         map({{"wireguard", cidrOnly()},
              {"shadowsocks", cidrOnly()},
              {"vless_reality", cidrOnly()},
              {"hysteria2", cidrOnly()}})},
        {"all off", Json::object(), list({}), noTransports, Value(Value::Map())},
        {"AmneziaWG without WireGuard", Json{{"KIVOAmneziaWGEnabled", "YES"}}, list({}),
         noTransports, Value(Value::Map())},
        {"WireGuard without AmneziaWG", Json{{"KIVOWireGuardEnabled", "YES"}}, list({"wireguard"}),
         map({{"wireguard_transports", list({"wireguard"})}}), map({{"wireguard", cidrOnly()}})},
        {"a boolean true is off", Json{{"KIVOWireGuardEnabled", true}, {"KIVOIkev2Enabled", "YES"}},
         list({"ikev2"}), noTransports, Value(Value::Map())},
        {"only the text YES counts",
         Json{{"KIVOProxyEnabled", "yes"}, {"KIVOIkev2Enabled", "YES "}}, list({}), noTransports,
         Value(Value::Map())},
        {"proxies only", Json{{"KIVOProxyEnabled", "YES"}},
         list({"shadowsocks", "vless_reality", "hysteria2"}), noTransports,
         map({{"shadowsocks", cidrOnly()},
              {"vless_reality", cidrOnly()},
              {"hysteria2", cidrOnly()}})},
    };
    // Started once: the switches are rewritten per case, so the loop also checks that the file is
    // read again on every call.
    startWindow();
    // One window for all cases: the switches are read again at every call.
    for (const FlagCase& flagCase : cases) {
        SCOPED_TRACE(flagCase.name);
        writeFlags(flagCase.flags);
        const CallOutcome protocols = call("protocols");
        const CallOutcome platformInfo = call("platform_info");
        const CallOutcome routing = call("routing_capabilities");
        ASSERT_TRUE(protocols.succeeded() && platformInfo.succeeded() && routing.succeeded());
        EXPECT_EQ(*protocols.value, flagCase.protocols) << protocols;
        EXPECT_EQ(*platformInfo.value, flagCase.platformInfo) << platformInfo;
        EXPECT_EQ(*routing.value, flagCase.routing) << routing;
    }
}

// With no info file at all, every switch counts as off: no protocols are offered and connect
// reports engine_unavailable.
TEST_F(VpnDispatcherTest, MissingInfoDictionaryTurnsEverythingOff) {
    QFile::remove(infoPath_);
    startWindow();
    EXPECT_EQ(*call("protocols").value, list({}));
    EXPECT_EQ(call("connect", wireGuardConnect()).code, QStringLiteral("engine_unavailable"));
}

// The engines answer the capability queries for themselves too.
TEST_F(VpnDispatcherTest, EnginesListTheirOwnProtocols) {
    startWindow();
    ASSERT_TRUE(call("protocols").succeeded());
    AppleVpnController* vpn = window_->vpn();
    // The answer lives in a shared pointer so the reply callback and the wait share it; without an
    // answer within waitUntil's default limit the result is failure("no answer").
    const auto ask = [](auto* engine, const char* method) {
        auto answer = std::make_shared<std::optional<VpnAnswer>>();
        engine->handle(MethodCall{QString::fromLatin1(method), {}},
                       VpnReply([answer](const VpnAnswer& a) { *answer = a; }));
        kivo::test::waitUntil([answer] { return answer->has_value(); });
        return answer->value_or(VpnAnswer::failure("no answer"));
    };
    // Under SetUp's all-on switches, the WireGuard engine also lists the proxy protocols.
    EXPECT_EQ(ask(vpn->wireguard(), "protocols").value,
              list({"wireguard", "shadowsocks", "vless_reality", "hysteria2"}));
    EXPECT_EQ(ask(vpn->ikev2(), "protocols").value, list({"ikev2"}));
    EXPECT_EQ(ask(vpn->ikev2(), "routing_capabilities").value, Value(Value::Map()));
    // Here the engines themselves reply engine_unavailable, unlike the window's dispatcher, which
    // reports not-implemented for names outside its table.
    EXPECT_EQ(ask(vpn->ikev2(), "platform_info").errorCode, QStringLiteral("engine_unavailable"));
    EXPECT_EQ(ask(vpn->wireguard(), "pick_application").errorCode,
              QStringLiteral("engine_unavailable"));
}

}  // namespace
}  // namespace kivo::host::test
