// The client configuration reader, the access clock and the two availability rules.
#include <gtest/gtest.h>

#include <functional>

#include "client/client_config.h"
#include "client/errors.h"
#include "tests/client/routing_fixture.h"

using namespace kivo;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Baseline document that every table case copies and then changes: an ikev2 entry with an object
// configuration and a wireguard entry whose configuration is null and which has no
// wireguard_transports member, so the reader's defaults for WireGuard apply to it.
Json validConfig() {
    return Json::parse(R"({
        "schema_version": 1,
        "account_id": "2f0c7f6e-3b9a-4c1d-8e2f-0123456789ab",
        "access": {"active": true, "expires_at": "2030-01-01T00:10:00Z", "connection_limit": 2},
        "server_time": "2030-01-01T00:00:00Z",
        "protocols": [
            {"id": "ikev2", "enabled": true, "configuration": {"server": "vpn.example.com"}},
            {"id": "wireguard", "enabled": true, "configuration": null}
        ]
    })");
}

// What a reading ended with: "ok", the format error's message, or "type error".
QString outcome(const Json& object) {
    // Two kinds of refusal are told apart: a FormatException carries the reader's own rule
    // message, while a nlohmann::json exception means a member was missing or had the wrong JSON
    // type. The second kind collapses to "type error" so the tables never depend on the library's
    // wording.
    try {
        ClientConfig::fromJson(object);
        return QStringLiteral("ok");
    } catch (const FormatException& e) {
        return e.message();
    } catch (const nlohmann::json::exception&) {
        return QStringLiteral("type error");
    }
}

// One table row: a label for failure output, a change applied to a fresh baseline copy, and the
// outcome() string expected from reading the result.
struct ReadCase {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;
};

// Returns a reference, so a change made through it edits the document's own array in place.
Json& protocols(Json& config) {
    return config["protocols"];
}

// The schema version must be exactly the integer 1: missing, 2, the text "1" and the float 1.0 all
// give the same message. A connection limit of 0 is refused here only because access is active;
// the inactive case is accepted below. Only the two named WireGuard transports are allowed, each
// at most once.
TEST(ClientConfigFromJson, RefusesWhatBreaksARule) {
    const ReadCase cases[] = {
        {"schema missing", [](Json& c) { c.erase("schema_version"); },
         "Unsupported client configuration"},
        {"schema 2", [](Json& c) { c["schema_version"] = 2; }, "Unsupported client configuration"},
        {"schema as text", [](Json& c) { c["schema_version"] = "1"; },
         "Unsupported client configuration"},
        {"schema as float", [](Json& c) { c["schema_version"] = 1.0; },
         "Unsupported client configuration"},
        {"account id a number", [](Json& c) { c["account_id"] = 7; }, "type error"},
        {"access missing", [](Json& c) { c.erase("access"); }, "type error"},
        {"access a list", [](Json& c) { c["access"] = Json::array(); }, "type error"},
        {"active as text", [](Json& c) { c["access"]["active"] = "true"; }, "type error"},
        {"expiry a number", [](Json& c) { c["access"]["expires_at"] = 1893456000; }, "type error"},
        {"expiry unparsable", [](Json& c) { c["access"]["expires_at"] = "next tuesday"; },
         "Invalid date format"},
        {"expiry impossible date",
         [](Json& c) { c["access"]["expires_at"] = "2030-02-30T00:00:00Z"; },
         "Invalid date format"},
        {"server time missing", [](Json& c) { c.erase("server_time"); }, "type error"},
        {"limit negative", [](Json& c) { c["access"]["connection_limit"] = -1; },
         "Invalid access limit"},
        {"limit 0 while active", [](Json& c) { c["access"]["connection_limit"] = 0; },
         "Invalid access limit"},
        {"limit fractional", [](Json& c) { c["access"]["connection_limit"] = 1.5; }, "type error"},
        {"limit as text", [](Json& c) { c["access"]["connection_limit"] = "2"; }, "type error"},
        {"limit beyond 64 bits",
         [](Json& c) { c["access"]["connection_limit"] = Json::parse("18446744073709551615"); },
         "type error"},
        {"protocols missing", [](Json& c) { c.erase("protocols"); }, "type error"},
        {"protocol not an object", [](Json& c) { protocols(c).push_back("hysteria2"); },
         "type error"},
        {"protocol twice",
         [](Json& c) {
             // The second ikev2 entry is well formed, so the refusal comes only from the id
             // repeating.
             protocols(c).push_back({{"id", "ikev2"}, {"enabled", false}});
         },
         "Duplicate protocol"},
        // The repeat is seen before the second entry's own members are read.
        {"protocol twice, second malformed",
         [](Json& c) {
             // Without "enabled" this entry would be a type error, as the next case shows, so
             // getting "Duplicate protocol" proves the repeat is checked before the entry's
             // members are read.
             protocols(c).push_back({{"id", "wireguard"}});
         },
         "Duplicate protocol"},
        {"enabled missing",
         [](Json& c) {
             // shadowsocks is a known id not yet listed, so its members are read and the missing
             // "enabled" fails as a type error.
             protocols(c).push_back({{"id", "shadowsocks"}});
         },
         "type error"},
        {"enabled as number",
         [](Json& c) {
             protocols(c).push_back({{"id", "shadowsocks"}, {"enabled", 1}});
         },
         "type error"},
        {"configuration a list", [](Json& c) { protocols(c)[0]["configuration"] = Json::array(); },
         "type error"},
        {"transports repeated",
         [](Json& c) {
             // Index 1 is the baseline's wireguard entry.
             protocols(c)[1]["wireguard_transports"] = {"wireguard", "wireguard"};
         },
         "Invalid WireGuard transports"},
        {"transports null", [](Json& c) { protocols(c)[1]["wireguard_transports"] = nullptr; },
         "Invalid WireGuard transports"},
        {"transports a text",
         [](Json& c) { protocols(c)[1]["wireguard_transports"] = "wireguard"; },
         "Invalid WireGuard transports"},
        {"transport unknown",
         [](Json& c) { protocols(c)[1]["wireguard_transports"] = {"amneziawg_2_0"}; },
         "Invalid WireGuard transports"},
        {"transport not a text", [](Json& c) { protocols(c)[1]["wireguard_transports"] = {1}; },
         "Invalid WireGuard transports"},
        {"not an object at all", [](Json& c) { c = Json::array(); }, "type error"},
    };
    // Each case starts from a fresh baseline, so no change carries over into the next case.
    for (const auto& test : cases) {
        Json config = validConfig();
        test.change(config);
        EXPECT_EQ(outcome(config), QString::fromLatin1(test.expected)) << test.name;
    }
}

// Most of these cases show what the reader skips: unknown members, and whole entries whose id is
// missing, not text, or not a known protocol.
TEST(ClientConfigFromJson, AcceptsWhatTheRulesAllow) {
    const ReadCase cases[] = {
        {"unchanged", [](Json&) {}, "ok"},
        {"limit 0 while inactive",
         [](Json& c) {
             // Both lines are needed: a limit of 0 alone is refused while access is active.
             c["access"]["active"] = false;
             c["access"]["connection_limit"] = 0;
         },
         "ok"},
        {"account id null", [](Json& c) { c["account_id"] = nullptr; }, "ok"},
        {"account id missing", [](Json& c) { c.erase("account_id"); }, "ok"},
        {"unknown members anywhere",
         [](Json& c) {
             c["extra"] = {1, 2};
             c["access"]["plan"] = "pro";
             protocols(c)[0]["weight"] = 3;
         },
         "ok"},
        {"unknown protocol id",
         [](Json& c) {
             // "maybe" would be a type error on a known protocol; it passes because an entry with
             // an unknown id is dropped before its "enabled" is read.
             protocols(c).push_back({{"id", "openvpn"}, {"enabled", "maybe"}});
         },
         "ok"},
        {"protocol without id",
         [](Json& c) {
             protocols(c).push_back({{"enabled", true}});
         },
         "ok"},
        {"protocol id a number",
         [](Json& c) {
             // A numeric protocol id is skipped, yet a numeric account_id is a type error, so the
             // two members follow different rules.
             protocols(c).push_back({{"id", 3}});
         },
         "ok"},
        {"transports ignored off WireGuard",
         [](Json& c) { protocols(c)[0]["wireguard_transports"] = "junk"; }, "ok"},
        {"offset date-times", [](Json& c) { c["server_time"] = "2030-01-01T09:00:00+09:00"; },
         "ok"},
        {"empty protocol list", [](Json& c) { protocols(c) = Json::array(); }, "ok"},
    };
    for (const auto& test : cases) {
        Json config = validConfig();
        test.change(config);
        EXPECT_EQ(outcome(config), QString::fromLatin1(test.expected)) << test.name;
    }
}

// The two date-times come out in UTC, matching the Z-suffixed input.
TEST(ClientConfigFromJson, ReadsEveryField) {
    Json json = validConfig();
    // A known id that is disabled and has no configuration member is still kept as an entry.
    protocols(json).push_back({{"id", "hysteria2"}, {"enabled", false}});
    const ClientConfig config = ClientConfig::fromJson(json);
    EXPECT_EQ(config.accountId(), QString("2f0c7f6e-3b9a-4c1d-8e2f-0123456789ab"));
    EXPECT_TRUE(config.active());
    EXPECT_EQ(config.expiresAt(), QDateTime(QDate(2030, 1, 1), QTime(0, 10), Qt::UTC));
    EXPECT_EQ(config.serverTime(), QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(config.connectionLimit(), 2);
    // Three entries: ikev2, wireguard and the added hysteria2.
    ASSERT_EQ(config.protocols().size(), 3u);
    const ProtocolConfig* ikev2 = config.protocol(VpnProtocol::ikev2);
    ASSERT_TRUE(ikev2);
    EXPECT_TRUE(ikev2->enabled);
    EXPECT_EQ(ikev2->configuration, Json::parse(R"({"server": "vpn.example.com"})"));
    // Entries other than WireGuard carry an empty transport list.
    EXPECT_TRUE(ikev2->wireguardTransports.isEmpty());
    EXPECT_FALSE(config.protocol(VpnProtocol::hysteria2)->enabled);
    // A missing configuration member reads as no value, the same as the explicit null in the
    // wireguard entry.
    EXPECT_FALSE(config.protocol(VpnProtocol::hysteria2)->configuration.has_value());
    // A protocol the document never lists gives a null pointer, not an entry that is present but
    // disabled.
    EXPECT_EQ(config.protocol(VpnProtocol::shadowsocks), nullptr);
}

// A non-empty transport list turns the entry on even when "enabled" is false. An enabled entry
// with no list defaults to plain "wireguard". An empty list leaves "enabled" as written and gives
// no transports. Listed order is kept.
TEST(ClientConfigFromJson, WireGuardTransportsDecideWhetherItIsEnabled) {
    struct Case {
        const char* name;
        Json entry;
        bool enabled;
        QStringList transports;
    };
    const Case cases[] = {
        {"explicit transport enables it",
         {{"id", "wireguard"}, {"enabled", false}, {"wireguard_transports", {"amneziawg_3_1"}}},
         true,
         {"amneziawg_3_1"}},
        {"enabled without list means plain WireGuard",
         {{"id", "wireguard"}, {"enabled", true}},
         true,
         {"wireguard"}},
        {"empty list while disabled",
         {{"id", "wireguard"}, {"enabled", false}, {"wireguard_transports", Json::array()}},
         false,
         {}},
        {"empty list while enabled",
         {{"id", "wireguard"}, {"enabled", true}, {"wireguard_transports", Json::array()}},
         true,
         {}},
        {"disabled without list", {{"id", "wireguard"}, {"enabled", false}}, false, {}},
        {"both, order kept",
         {{"id", "wireguard"},
          {"enabled", true},
          {"wireguard_transports", {"amneziawg_3_1", "wireguard"}}},
         true,
         {"amneziawg_3_1", "wireguard"}},
    };
    for (const auto& test : cases) {
        Json json = validConfig();
        // Replaces the whole protocol list, so this case's entry is the only wireguard entry read.
        protocols(json) = Json::array({test.entry});
        const ClientConfig config = ClientConfig::fromJson(json);
        const ProtocolConfig* entry = config.protocol(VpnProtocol::wireguard);
        ASSERT_TRUE(entry) << test.name;
        EXPECT_EQ(entry->enabled, test.enabled) << test.name;
        EXPECT_EQ(entry->wireguardTransports, test.transports) << test.name;
    }
}

// Builds a config directly, without the JSON reader. An active config gets a limit of 1 and an
// inactive one 0, values the reader's limit rule would also accept.
ClientConfig configWith(bool active, const QString& serverTime, const QString& expiresAt,
                        std::map<VpnProtocol, ProtocolConfig> protocols = {}) {
    return ClientConfig(std::nullopt, active, QDateTime::fromString(expiresAt, Qt::ISODateWithMs),
                        QDateTime::fromString(serverTime, Qt::ISODateWithMs), active ? 1 : 0,
                        std::move(protocols));
}

// Remaining time is expiry minus the service's own time at fetch, 30.250 s − 0 = 30250 ms.
// accessLeft subtracts the local age, 30250 − 10000 = 20250 ms.
TEST(AccessClock, MeasuresFromTheServiceClockNotTheDevice) {
    const ClientConfig config =
        configWith(true, "2030-01-01T00:00:00.000Z", "2030-01-01T00:00:30.250Z");
    EXPECT_EQ(config.remainingAtFetch(), 30250ms);
    EXPECT_EQ(config.accessLeft(10s), 20250ms);
    // Access is over once the age reaches the remaining time: one microsecond short of 30250 ms is
    // still inside it.
    EXPECT_FALSE(config.accessOver(30249999us));
    EXPECT_TRUE(config.accessOver(30250ms));
    const QDateTime leaseEnd = QDateTime::fromString("2030-01-01T00:01:30Z", Qt::ISODate);
    // The lease end is also measured from server time: 00:01:30 − 00:00:00 = 90 s, minus an age of
    // 5 s, gives 85 s.
    EXPECT_EQ(config.leaseLeft(leaseEnd, 5s), 85s);

    // Different zone offsets describe the same instants.
    const ClientConfig zoned =
        configWith(true, "2030-01-01T09:00:00+09:00", "2030-01-01T00:01:00Z");
    // 09:00 at +09:00 is 00:00Z, so one minute remains.
    EXPECT_EQ(zoned.remainingAtFetch(), 60s);
}

// Expiry equal to server time leaves zero remaining, which already counts as over at age zero.
TEST(AccessClock, ExpiryAtServerTimeIsOverAtOnce) {
    const ClientConfig config = configWith(true, "2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z");
    EXPECT_EQ(config.remainingAtFetch(), 0us);
    EXPECT_TRUE(config.accessOver(0us));
    const ClientConfig past = configWith(true, "2030-01-01T00:00:10Z", "2030-01-01T00:00:00Z");
    // An expiry before server time gives a negative remainder, −10 s; it is not clamped to zero.
    EXPECT_EQ(past.remainingAtFetch(), -10s);
    EXPECT_TRUE(past.accessOver(0us));
}

// The first reading must be below one second, so the stopwatch counts from its own start and not
// from some earlier moment.
TEST(AccessClock, StopwatchStartsAtZeroAndNeverGoesBack) {
    const MonotonicClock clock = startStopwatch();
    const Duration first = clock();
    const Duration second = clock();
    EXPECT_GE(first, 0us);
    EXPECT_LT(first, 1s);
    EXPECT_GE(second, first);
}

// Shorthand for an entry whose transport list is empty unless one is given.
ProtocolConfig entry(VpnProtocol protocol, bool enabled, std::optional<Json> configuration,
                     QStringList transports = {}) {
    return ProtocolConfig{protocol, enabled, std::move(configuration), std::move(transports)};
}

// Remaining time here is 60 s, so an age of 59 s still connects and an age of exactly 60 s does
// not. Each row fails exactly one of the conditions: active access, time left, an entry, enabled,
// a configuration object.
TEST(CanConnect, NeedsActiveAccessTimeAndAnEnabledEntryWithConfiguration) {
    const Json object = Json::object({{"server", "x"}});
    const auto make = [&](bool active, std::optional<ProtocolConfig> ikev2) {
        std::map<VpnProtocol, ProtocolConfig> protocols;
        if (ikev2)
            protocols.emplace(VpnProtocol::ikev2, *ikev2);
        return configWith(active, "2030-01-01T00:00:00Z", "2030-01-01T00:01:00Z", protocols);
    };
    struct Case {
        const char* name;
        ClientConfig config;
        Duration age;
        bool expected;
    };
    const Case cases[] = {
        {"all there", make(true, entry(VpnProtocol::ikev2, true, object)), 59s, true},
        {"inactive", make(false, entry(VpnProtocol::ikev2, true, object)), 0s, false},
        {"access ran out", make(true, entry(VpnProtocol::ikev2, true, object)), 60s, false},
        {"no entry", make(true, std::nullopt), 0s, false},
        {"disabled", make(true, entry(VpnProtocol::ikev2, false, object)), 0s, false},
        {"enabled but no configuration", make(true, entry(VpnProtocol::ikev2, true, std::nullopt)),
         0s, false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.config.canConnect(VpnProtocol::ikev2, test.age), test.expected) << test.name;
    }
}

// A host that reports nothing (nullopt) is treated as offering only plain WireGuard. A host that
// reports an empty list offers nothing at all. When both sides offer both transports,
// amneziawg_3_1 is chosen even though it is second in both lists.
TEST(Availability, WireGuardNeedsATransportBothSidesOffer) {
    const auto withWireGuard = [](bool enabled, QStringList transports) {
        std::map<VpnProtocol, ProtocolConfig> protocols;
        protocols.emplace(VpnProtocol::wireguard,
                          entry(VpnProtocol::wireguard, enabled, std::nullopt, transports));
        return std::optional<ClientConfig>(
            configWith(true, "2030-01-01T00:00:00Z", "2030-01-01T00:01:00Z", protocols));
    };
    const QStringList both = {"wireguard", "amneziawg_3_1"};
    struct Case {
        const char* name;
        std::optional<ClientConfig> config;
        std::optional<QStringList> host;
        std::optional<QString> preferred;
        bool supported;
    };
    const Case cases[] = {
        {"no configuration", std::nullopt, both, std::nullopt, false},
        {"AmneziaWG only, host plain only", withWireGuard(true, {"amneziawg_3_1"}),
         QStringList{"wireguard"}, std::nullopt, false},
        {"AmneziaWG only, host silent", withWireGuard(true, {"amneziawg_3_1"}), std::nullopt,
         std::nullopt, false},
        {"plain only, host silent", withWireGuard(true, {"wireguard"}), std::nullopt, "wireguard",
         true},
        {"both offered, AmneziaWG first", withWireGuard(true, both), both, "amneziawg_3_1", true},
        {"both offered, host plain only", withWireGuard(true, both), QStringList{"wireguard"},
         "wireguard", true},
        {"host reports an empty list", withWireGuard(true, {"wireguard"}), QStringList{},
         std::nullopt, false},
        {"service lists none", withWireGuard(true, {}), both, std::nullopt, false},
        {"disabled entry still names a transport", withWireGuard(false, {"wireguard"}), both,
         "wireguard", false},
    };
    // The preferred transport ignores the entry's enabled flag: the disabled row still yields
    // "wireguard". serverSupports needs the enabled entry as well as a shared transport.
    for (const auto& test : cases) {
        EXPECT_EQ(preferredWireGuardTransport(test.config, test.host), test.preferred) << test.name;
        EXPECT_EQ(serverSupports(test.config, VpnProtocol::wireguard, test.host), test.supported)
            << test.name;
    }
}

// For protocols other than WireGuard, support depends only on an enabled entry, not on access
// state or a configuration object.
TEST(Availability, OtherProtocolsNeedOnlyAnEnabledEntry) {
    std::map<VpnProtocol, ProtocolConfig> protocols;
    // No configuration object and no access time left: neither is this rule's business.
    protocols.emplace(VpnProtocol::ikev2, entry(VpnProtocol::ikev2, true, std::nullopt));
    protocols.emplace(VpnProtocol::shadowsocks,
                      entry(VpnProtocol::shadowsocks, false, Json::object()));
    const std::optional<ClientConfig> config =
        configWith(false, "2030-01-01T00:00:00Z", "2029-01-01T00:00:00Z", protocols);
    EXPECT_TRUE(serverSupports(config, VpnProtocol::ikev2, std::nullopt));
    EXPECT_FALSE(serverSupports(config, VpnProtocol::shadowsocks, std::nullopt));
    EXPECT_FALSE(serverSupports(config, VpnProtocol::hysteria2, std::nullopt));
    EXPECT_FALSE(config->canConnect(VpnProtocol::ikev2, 0s));
}

// kAllVpnProtocols and kAllVpnStates follow the order of these lists, and each id maps both ways.
TEST(VpnProtocolNames, IdentifiersLabelsAndOrder) {
    const QStringList ids = {"ikev2", "wireguard", "shadowsocks", "vless_reality", "hysteria2"};
    const QStringList labels = {"IKEv2", "WireGuard", "Shadowsocks", "VLESS + REALITY",
                                "Hysteria 2"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(apiId(kAllVpnProtocols[i]), ids[i]);
        EXPECT_EQ(label(kAllVpnProtocols[i]), labels[i]);
        EXPECT_EQ(vpnProtocolFromApiId(ids[i]), kAllVpnProtocols[i]);
    }
    // Lookup needs the exact id: a camel-cased form and an upper-cased form both give no protocol.
    EXPECT_EQ(vpnProtocolFromApiId("vlessReality"), std::nullopt);
    EXPECT_EQ(vpnProtocolFromApiId("IKEV2"), std::nullopt);
    const QStringList states = {"disconnected",  "connecting", "connected",
                                "disconnecting", "failed",     "unknown"};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(vpnStateFromName(states[i]), kAllVpnStates[i]);
    // A state name outside the six listed gives no state rather than "unknown".
    EXPECT_EQ(vpnStateFromName("stopping"), std::nullopt);
}

}  // namespace
