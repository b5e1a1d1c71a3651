// Routing policy: route and identifier rules, the stored and host forms, and the store.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QUuid>

#include "client/errors.h"
#include "client/vpn_routing.h"
#include "embedding/channel_errors.h"
#include "embedding/secure_storage.h"
#include "embedding/secure_storage_plugin.h"
#include "kivo_settings.h"
#include "support/run_task.h"
#include "tests/client/routing_fixture.h"

using namespace kivo;
using kivo::test::runTask;
using Json = nlohmann::ordered_json;

namespace {

// Three 64-character lower-case hex fingerprints. A and B are used as ordered, distinct signing
// identities, and A sorts before B.
const QString kFingerprintA = QString(64, 'a');
const QString kFingerprintB = QString(64, 'b');
const QString kFingerprintC = QStringLiteral("0123456789abcdef").repeated(4);

// Runs the action and returns the message of any FormatException it throws, or "<no error>" when
// it returns normally. Any other exception type escapes to the test, so a check against an
// expected message also fails when the wrong exception class is thrown.
template <typename F>
QString formatError(F&& action) {
    try {
        action();
    } catch (const FormatException& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Same shape as formatError, but it catches PlatformException and returns its code. The store
// tests use it to tell a damaged or unreachable stored value, which is a platform error, from a
// refused account, which is a format error.
template <typename F>
QString platformError(F&& action) {
    try {
        action();
    } catch (const PlatformException& e) {
        return e.code();
    }
    return QStringLiteral("<no error>");
}

// ---- routes ----

TEST(NormalizeRoute, CanonicalFormsOfAcceptedRoutes) {
    const std::pair<const char*, const char*> cases[] = {
        {" 10.1.2.3/8 ", "10.0.0.0/8"},
        {"\t10.1.2.3/8\n", "10.0.0.0/8"},
        {"2001:DB8::1/32", "2001:db8::/32"},
        {"192.168.1.77/32", "192.168.1.77/32"},
        {"255.255.255.255/1", "128.0.0.0/1"},
        {"172.31.255.255/12", "172.16.0.0/12"},
        {"0.0.0.0/8", "0.0.0.0/8"},
        {"10.0.0.0/32", "10.0.0.0/32"},
        {"0:0:0:0:0:0:0:1/128", "::1/128"},
        {"1:0:0:0:0:0:0:0/128", "1::/128"},
        {"2001:0db8:0000:0001:0001:0001:0001:0001/128",
         "2001:db8:0:1:1:1:1:1/128"},                           // a lone zero group stays
        {"2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128"},  // the first of two equal runs
        {"1:0:0:2:0:0:0:3/128", "1:0:0:2::3/128"},              // the longest run
        {"::102:304/128", "::102:304/128"},  // hexadecimal throughout, never a dotted tail
        {"::a00:0/104", "::a00:0/104"},
        {"FE80::ABCD/10", "fe80::/10"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
        {"2001:db8::ff/121", "2001:db8::80/121"},
        {"::/1", "::/1"},
    };
    for (const auto& [input, canonical] : cases) {
        // The returned text must match the canonical form exactly, and feeding it back in must
        // return it unchanged.
        const QString route = VpnRoutingPolicy::normalizeRoute(QString::fromLatin1(input));
        EXPECT_EQ(route, QString::fromLatin1(canonical)) << input;
        // The canonical form is itself a canonical route.
        EXPECT_EQ(VpnRoutingPolicy::normalizeRoute(route), route) << input;
    }
}

TEST(NormalizeRoute, RefusesEverythingElse) {
    // Refused inputs include a zero or over-long prefix, leading zeros in a prefix or octet,
    // incomplete dotted forms, a missing prefix, a zone suffix, every IPv4-mapped or dotted-tail
    // IPv6 form, host names, a sign or space around the prefix, an octet over 255, hex octets and
    // malformed IPv6 group counts. Each must raise FormatException with invalid_routing_policy
    // rather than return a route.
    const char* const cases[] = {
        "10.0.0.0/0",
        "10.0.0.0/33",
        "10.0.0.0/08",
        "010.0.0.0/8",
        "10.0.0/8",
        "10.0.0.0",
        "10.0.0.0/8/1",
        "2001:db8::/129",
        "fe80::1%en0/64",
        "::ffff:10.0.0.0/104",
        "::ffff:a00:0/104",
        "::ffff:0:0/96",
        "example.com/8",
        "",
        "/8",
        "10.0.0.0/",
        "10.0.0.0/+8",
        "10.0.0.0/-8",
        "10.0.0.0/ 8",
        "10.0.0.0 /8",
        "10.0.0.0/1000",
        "256.0.0.0/8",
        "1.2.3.4.5/8",
        "0x0a.0.0.0/8",
        "1:2:3:4:5:6:7:8:9/64",
        "1::2::3/64",
        "12345::/16",
        "::1.2.3.4/128",
    };
    for (const char* input : cases) {
        EXPECT_EQ(
            formatError([&] { VpnRoutingPolicy::normalizeRoute(QString::fromLatin1(input)); }),
            "invalid_routing_policy")
            << input;
    }
    // Digits outside ASCII are not digits here.
    for (const QString& input :
         {QStringLiteral("\uFF11\u0030.0.0.0/8"), QStringLiteral("10.0.0.0/\u0668")}) {
        EXPECT_EQ(formatError([&] { VpnRoutingPolicy::normalizeRoute(input); }),
                  "invalid_routing_policy");
    }
}

// ---- identifiers ----

TEST(ApplicationIdentifier, BundleAndWindowsForms) {
    // A 64-character lower-case hex digest used to build the Windows form
    // exe-sha256:<digest>:<path>.
    const QString hash = QString(64, 'e');
    // The bundle form needs two or more dot-separated labels of ASCII letters, digits and
    // underscores, each starting with a letter, with at most 255 characters in total. The Windows
    // form needs a lower-case 64-character digest, one lower-case drive letter, backslashes, a
    // path with no upper case and none of the listed reserved or control characters, and a name
    // ending in .exe. The last two cases fix the limit at 1024: 11 for the prefix, 64 for the
    // digest, 4 for ":c:\" and 4 for ".exe" leave 941 name characters, so they total 1024 and
    // 1025.
    const std::pair<QString, bool> cases[] = {
        {"com.example.app", true},
        {"Com.Example_2.App9", true},
        {"a.b", true},
        {"com.example-app", false},
        {"example", false},
        {"com.1example", false},
        {"com..example", false},
        {".com.example", false},
        {"com.example.", false},
        {"com._x", false},
        {"com.\u00e9xample", false},
        {"a." + QString(253, 'b'), true},   // 255 characters
        {"a." + QString(254, 'b'), false},  // 256 characters
        {"exe-sha256:" + hash + ":c:\\program files\\app\\app.exe", true},
        {"exe-sha256:" + hash + ":c:\\\u00fcber\\app.exe", true},
        {"exe-sha256:" + hash + ":c:\\a.exe", true},
        {"exe-sha256:" + hash + ":c:\\.exe", false},  // no name before the extension
        {"exe-sha256:" + hash + ":C:\\app.exe", false},
        {"exe-sha256:" + hash + ":c:\\App.exe", false},
        {"exe-sha256:" + hash + ":c:\\\u00dcber.exe", false},  // upper case outside ASCII too
        {"exe-sha256:" + QString(64, 'E') + ":c:\\app.exe", false},
        {"exe-sha256:" + QString(63, 'e') + ":c:\\app.exe", false},
        {"exe-sha256:" + hash + ":c:\\app.exe.bak", false},
        {"exe-sha256:" + hash + ":c:/app.exe", false},
        {"exe-sha256:" + hash + ":cd:\\app.exe", false},
        {"exe-sha256:" + hash + ":c:\\a|b.exe", false},
        {"exe-sha256:" + hash + ":c:\\a*b.exe", false},
        {"exe-sha256:" + hash + ":c:\\a?b.exe", false},
        {"exe-sha256:" + hash + ":c:\\a\"b.exe", false},
        {"exe-sha256:" + hash + ":c:\\a<b.exe", false},
        {"exe-sha256:" + hash + ":c:\\a:b.exe", false},
        {"exe-sha256:" + hash + ":c:\\a\tb.exe", false},
        {"exe-sha256:" + hash +
             ":c:\\a\x7f"
             "b.exe",
         false},
        {"exe-sha256:" + hash + ":c:\\a" + QChar(0xd800) + "b.exe", false},  // lone surrogate
        {"exe-sha256:" + hash + ":c:\\" + QString(1024 - 11 - 64 - 4 - 4, 'a') + ".exe", true},
        {"exe-sha256:" + hash + ":c:\\" + QString(1024 - 11 - 64 - 4 - 3, 'a') + ".exe", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(VpnRoutingPolicy::validApplicationId(text), valid) << text.toStdString();
    }
}

TEST(SigningIdentity, AscendingDistinctLowerCaseFingerprints) {
    // Nine 64-character fingerprints, from 63 zeros followed by 0 up to 63 zeros followed by 8.
    // They already sort ascending, so the first eight and the full nine differ only in count.
    QStringList nine;
    for (int i = 0; i < 9; ++i)
        nine << QString(63, '0') + QString::number(i);
    // A signing identity is one to eight lower-case hex fingerprints of 64 characters, joined by
    // single colons and strictly ascending. Reversed order and repeats both fail, as do wrong
    // lengths, upper case, non-hex letters, empty text and stray or doubled separators.
    const std::pair<QString, bool> cases[] = {
        {kFingerprintA, true},
        {kFingerprintA + ":" + kFingerprintB, true},
        {nine.mid(0, 8).join(':'), true},
        {nine.join(':'), false},
        {kFingerprintB + ":" + kFingerprintA, false},
        {kFingerprintA + ":" + kFingerprintA, false},
        {kFingerprintA.toUpper(), false},
        {QString(63, 'a'), false},
        {QString(65, 'a'), false},
        {kFingerprintA + ":", false},
        {":" + kFingerprintA, false},
        {kFingerprintA + "::" + kFingerprintB, false},
        {"", false},
        {QString(64, 'g'), false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(VpnRoutingPolicy::validSigningIdentity(text), valid) << text.toStdString();
    }
}

// ---- construction ----

QStringList distinctRoutes(int count) {
    QStringList routes;
    for (int i = 0; i < count; ++i)
        routes << QStringLiteral("10.%1.0.0/16").arg(i);
    return routes;
}

VpnRoutingPolicy::Applications applications(int count) {
    // Builds count well-formed applications, com.example.app0 upward, all signed by kFingerprintA,
    // so only the count changes between cases.
    VpnRoutingPolicy::Applications apps;
    for (int i = 0; i < count; ++i)
        apps.emplace_back(QStringLiteral("com.example.app%1").arg(i), kFingerprintA);
    return apps;
}

TEST(VpnRoutingPolicyConstruction, NormalisesAndDeduplicatesRoutes) {
    const VpnRoutingPolicy policy(
        {.routes = {"10.1.0.0/16", " 10.1.2.3/16", "2001:DB8::/32", "10.1.0.0/16"}});
    EXPECT_EQ(policy.routes(), QStringList({"10.1.0.0/16", "2001:db8::/32"}));
    // 33 strings that collapse to 32 routes are fine here; 33 distinct ones are not.
    EXPECT_NO_THROW(VpnRoutingPolicy({.routes = distinctRoutes(32) << "10.0.1.0/16"}));
    EXPECT_EQ(formatError([] { VpnRoutingPolicy({.routes = distinctRoutes(33)}); }),
              "invalid_routing_policy");
    // One invalid route refuses the whole policy, even next to a valid one.
    EXPECT_EQ(formatError([] {
                  VpnRoutingPolicy({.routes = {"10.0.0.0/8", "10.0.0.0/0"}});
              }),
              "invalid_routing_policy");
}

TEST(VpnRoutingPolicyConstruction, ChecksApplications) {
    // The application limit is 128, and 129 applications are refused with invalid_routing_policy.
    EXPECT_EQ(VpnRoutingPolicy({.applications = applications(128)}).applications().size(), 128u);
    EXPECT_EQ(formatError([] { VpnRoutingPolicy({.applications = applications(129)}); }),
              "invalid_routing_policy");
    // A malformed id, an identity out of ascending order, and one id listed twice with different
    // fingerprints are each refused at construction.
    EXPECT_EQ(formatError([] {
                  VpnRoutingPolicy({.applications = {{"com-example", kFingerprintA}}});
              }),
              "invalid_routing_policy");
    EXPECT_EQ(formatError([] {
                  VpnRoutingPolicy(
                      {.applications = {{"com.example", kFingerprintB + ":" + kFingerprintA}}});
              }),
              "invalid_routing_policy");
    EXPECT_EQ(formatError([] {
                  VpnRoutingPolicy({.applications = {{"com.example", kFingerprintA},
                                                     {"com.example", kFingerprintB}}});
              }),
              "invalid_routing_policy");
    // Insertion order is kept, not sorted.
    const VpnRoutingPolicy policy(
        {.applications = {{"org.zeta", kFingerprintA}, {"com.alpha", kFingerprintB}}});
    EXPECT_EQ(policy.applications().front().first, "org.zeta");
}

// ---- stored form ----

TEST(VpnRoutingPolicyJson, EmptyPolicyIsThreeMembers) {
    // An empty policy serialises only schema_version and the two lists. application_signatures and
    // china_bypass appear only when they hold something, and the key order is part of the expected
    // text because ordered_json keeps insertion order.
    EXPECT_EQ(VpnRoutingPolicy().toJson().dump(),
              R"({"schema_version":1,"excluded_applications":[],"excluded_routes":[]})");
    EXPECT_TRUE(VpnRoutingPolicy().isEmpty());
}

TEST(VpnRoutingPolicyJson, FullPolicyInOrderAndBack) {
    const VpnRoutingPolicy policy(
        {.applications = {{"org.zeta", kFingerprintA}, {"com.alpha", kFingerprintB}},
         .routes = {"10.0.0.0/8", "2001:db8::/32"},
         .chinaBypass = true});
    // Applications keep their given order in excluded_applications and in the
    // application_signatures object. china_bypass comes last and is written only when true.
    const std::string expected =
        "{\"schema_version\":1,\"excluded_applications\":[\"org.zeta\",\"com.alpha\"],"
        "\"excluded_routes\":[\"10.0.0.0/8\",\"2001:db8::/32\"],"
        "\"application_signatures\":{\"org.zeta\":\"" +
        kFingerprintA.toStdString() + "\",\"com.alpha\":\"" + kFingerprintB.toStdString() +
        "\"},"
        "\"china_bypass\":true}";
    EXPECT_EQ(policy.toJson().dump(), expected);
    // Parsing the stored form gives back an equal policy.
    EXPECT_EQ(VpnRoutingPolicy::fromJson(policy.toJson()), policy);
    EXPECT_FALSE(policy.isEmpty());
    // The China bypass alone is enough to make a policy non-empty.
    EXPECT_FALSE(VpnRoutingPolicy({.chinaBypass = true}).isEmpty());
    EXPECT_EQ(VpnRoutingPolicy({.chinaBypass = false}).toJson().contains("china_bypass"), false);
}

Json storedWith(const std::function<void(Json&)>& change) {
    // A valid stored form with one application, its signature, one route and an explicit false
    // bypass. Each case changes exactly one thing from this.
    Json stored = Json::parse(R"({"schema_version":1,"excluded_applications":["com.example.app"],
        "excluded_routes":["10.0.0.0/8"],"application_signatures":{"com.example.app":")" +
                              kFingerprintA.toStdString() + R"("},"china_bypass":false})");
    change(stored);
    return stored;
}

TEST(VpnRoutingPolicyJson, FromJsonRefusesDamagedForms) {
    const std::pair<const char*, std::function<void(Json&)>> cases[] = {
        {"not an object", [](Json& j) { j = Json::array(); }},
        {"unknown key", [](Json& j) { j["excluded_hosts"] = Json::array(); }},
        {"schema 2", [](Json& j) { j["schema_version"] = 2; }},
        {"schema float", [](Json& j) { j["schema_version"] = 1.0; }},
        {"schema text", [](Json& j) { j["schema_version"] = "1"; }},
        {"schema missing", [](Json& j) { j.erase("schema_version"); }},
        {"china bypass null", [](Json& j) { j["china_bypass"] = nullptr; }},
        {"china bypass text", [](Json& j) { j["china_bypass"] = "true"; }},
        {"routes missing", [](Json& j) { j.erase("excluded_routes"); }},
        {"applications null", [](Json& j) { j["excluded_applications"] = nullptr; }},
        {"route not a text", [](Json& j) { j["excluded_routes"].push_back(8); }},
        {"bad route", [](Json& j) { j["excluded_routes"].push_back("10.0.0.0/0"); }},
        {"33 route strings that would collapse to 32",
         [](Json& j) {
             j["excluded_routes"] = Json::array();
             for (int i = 0; i < 32; ++i)
                 j["excluded_routes"].push_back("10." + std::to_string(i) + ".0.0/16");
             j["excluded_routes"].push_back("10.0.0.0/16");
         }},
        {"application without signature",
         [](Json& j) { j["application_signatures"] = Json::object(); }},
        {"signature without application",
         [](Json& j) { j["excluded_applications"] = Json::array(); }},
        {"signatures for other applications",
         [](Json& j) {
             j["application_signatures"] = {{"com.example.other", kFingerprintA.toStdString()}};
         }},
        {"application listed twice",
         [](Json& j) {
             // The extra signature keeps the list and the object at two entries each, so only the
             // repeated id in the list is under test.
             j["excluded_applications"].push_back("com.example.app");
             j["application_signatures"]["com.example.other"] = kFingerprintA.toStdString();
         }},
        {"signature not a text",
         [](Json& j) { j["application_signatures"]["com.example.app"] = 1; }},
        {"signatures a list", [](Json& j) { j["application_signatures"] = Json::array({"x"}); }},
        {"bad signing identity",
         [](Json& j) { j["application_signatures"]["com.example.app"] = "abc"; }},
        {"bad application id",
         [](Json& j) {
             j["excluded_applications"] = {"example"};
             j["application_signatures"] = {{"example", kFingerprintA.toStdString()}};
         }},
        {"129 applications",
         [](Json& j) {
             // 129 well-formed applications with matching signatures, one over the limit of 128.
             j["excluded_applications"] = Json::array();
             j["application_signatures"] = Json::object();
             for (int i = 0; i < 129; ++i) {
                 const std::string id = "com.example.app" + std::to_string(i);
                 j["excluded_applications"].push_back(id);
                 j["application_signatures"][id] = kFingerprintA.toStdString();
             }
         }},
    };
    for (const auto& [name, change] : cases) {
        const Json stored = storedWith(change);
        EXPECT_EQ(formatError([&] { VpnRoutingPolicy::fromJson(stored); }),
                  "invalid_routing_policy")
            << name;
    }
}

TEST(VpnRoutingPolicyJson, FromJsonAcceptsItsOwnLatitude) {
    // Null signatures with no applications, no bypass key, routes to normalise.
    const VpnRoutingPolicy plain = VpnRoutingPolicy::fromJson(Json::parse(
        R"({"schema_version":1,"excluded_applications":[],"excluded_routes":["10.1.2.3/8"],"application_signatures":null})"));
    EXPECT_EQ(plain.routes(), QStringList({"10.0.0.0/8"}));
    EXPECT_FALSE(plain.chinaBypass());

    // The map takes the signatures object's order, not the list's.
    Json stored = Json::parse(
        R"({"schema_version":1,"excluded_applications":["org.b","org.a"],"excluded_routes":[]})");
    // The list names org.b then org.a, but the entries come back as org.a then org.b. The list
    // only has to name the same set of ids.
    stored["application_signatures"] = {{"org.a", kFingerprintA.toStdString()},
                                        {"org.b", kFingerprintB.toStdString()}};
    const VpnRoutingPolicy ordered = VpnRoutingPolicy::fromJson(stored);
    ASSERT_EQ(ordered.applications().size(), 2u);
    EXPECT_EQ(ordered.applications()[0], std::make_pair(QString("org.a"), kFingerprintA));
    EXPECT_EQ(ordered.applications()[1], std::make_pair(QString("org.b"), kFingerprintB));
}

// ---- support ----

TEST(VpnRoutingPolicySupport, ByWhatTheProtocolCanExclude) {
    const RoutingSupport none{};
    const RoutingSupport cidr{.cidr = true};
    // appPicker is set alongside apps here. The table shows it adds no route support.
    const RoutingSupport apps{.apps = true, .appPicker = true};
    const RoutingSupport both{.apps = true, .cidr = true};
    const VpnRoutingPolicy empty;
    const VpnRoutingPolicy china({.chinaBypass = true});
    const VpnRoutingPolicy routes({.routes = {"10.0.0.0/8"}});
    const VpnRoutingPolicy app({.applications = {{"com.example.app", kFingerprintA}}});
    const VpnRoutingPolicy appAndRoute(
        {.applications = {{"com.example.app", kFingerprintA}}, .routes = {"10.0.0.0/8"}});
    struct Case {
        const char* name;
        const VpnRoutingPolicy& policy;
        bool none, cidr, apps, both;
    };
    // The columns give the expected result for none, cidr, apps and both. An empty policy is
    // supported by anything. Routes and the China bypass need cidr, applications need apps, and a
    // policy with both kinds needs both flags.
    const Case cases[] = {
        {"empty", empty, true, true, true, true},
        {"China bypass only", china, false, true, false, true},
        {"routes", routes, false, true, false, true},
        {"application", app, false, false, true, true},
        {"application and route", appAndRoute, false, false, false, true},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.policy.supportedBy(none), test.none) << test.name;
        EXPECT_EQ(test.policy.supportedBy(cidr), test.cidr) << test.name;
        EXPECT_EQ(test.policy.supportedBy(apps), test.apps) << test.name;
        EXPECT_EQ(test.policy.supportedBy(both), test.both) << test.name;
    }
}

// ---- host form and the China list ----

QStringList shippedLines() {
    // Reads the shipped list from the Qt resource. SkipEmptyParts drops the empty piece after the
    // final newline, so the count equals the number of routes. EXPECT is used rather than ASSERT
    // because gtest's ASSERT macros need a function returning void.
    QFile file(QStringLiteral(":/assets/routing/china-ipv4.txt"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Collects excluded_routes as text. at() throws when the key is absent, which fails the test.
QStringList routesOf(const Json& object) {
    QStringList routes;
    for (const Json& route : object.at("excluded_routes"))
        routes << QString::fromStdString(route.get<std::string>());
    return routes;
}

// Builds a list source whose read coroutine yields the given bytes. The expected digest is
// computed from those same bytes as lower-case hex, and the expected line count is the one passed
// in. A test can then break the bytes, the digest or the count independently.
ChinaListSource listOf(const QByteArray& bytes, int lines) {
    return ChinaListSource{
        [bytes]() -> QCoro::Task<QByteArray> { co_return bytes; },
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()),
        lines};
}

TEST(ToNativeJson, WithoutBypassItIsTheStoredForm) {
    const VpnRoutingPolicy policy(
        {.applications = {{"com.example.app", kFingerprintA}}, .routes = {"10.0.0.0/8"}});
    // A list source that would fail proves the list is not read at all.
    ChinaListSource failing = listOf("x", 5);
    // The bytes "x" match their own digest but neither the count of 5 nor the route format, so any
    // read would end in an error. Getting back exactly the stored form therefore means the source
    // went unread.
    EXPECT_EQ(runTask(policy.toNativeJson(failing)), policy.toJson());
}

TEST(ToNativeJson, ShippedListFirstThenOwnRoutesOnce) {
    const QStringList list = shippedLines();
    ASSERT_EQ(list.size(), settings::kChinaListLines);
    // A line already in the shipped list, added to the policy's routes to check that it is not
    // repeated. The ASSERT above guarantees there are enough lines to index.
    const QString inList = list[1000];
    const VpnRoutingPolicy policy({.applications = {{"com.example.app", kFingerprintA}},
                                   .routes = {"192.168.0.0/16", inList, "2001:db8::/32"},
                                   .chinaBypass = true});
    const Json native = runTask(policy.toNativeJson());
    EXPECT_FALSE(native.contains("china_bypass"));
    EXPECT_EQ(native.at("schema_version"), 1);
    EXPECT_EQ(native.at("application_signatures"), policy.toJson().at("application_signatures"));
    // The host form lists every shipped route first, in file order, then the policy's own routes
    // in their order, leaving out inList because it is already present. Signatures and schema are
    // carried over, and the china_bypass key is absent.
    EXPECT_EQ(routesOf(native), list + QStringList({"192.168.0.0/16", "2001:db8::/32"}));
    // The stored form is untouched by the host form.
    EXPECT_EQ(policy.toJson().at("excluded_routes").size(), 3u);
    EXPECT_TRUE(policy.toJson().at("china_bypass").get<bool>());
}

TEST(ToNativeJson, ShippedSourceNamesTheBuildFigures) {
    // shipped() takes its digest and line count from the build settings, and the bytes it reads
    // must hash to that same digest.
    const ChinaListSource shipped = ChinaListSource::shipped();
    EXPECT_EQ(shipped.expectedSha256, QString::fromLatin1(settings::kChinaListSha256));
    EXPECT_EQ(shipped.expectedLines, settings::kChinaListLines);
    const QByteArray bytes = runTask(shipped.read());
    EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(),
              QByteArray(settings::kChinaListSha256));
}

TEST(ToNativeJson, ListThatFailsItsChecksIsRefused) {
    const VpnRoutingPolicy policy({.chinaBypass = true});
    // Two valid lines. Each case below changes either the expected figures or the bytes, so that
    // one check fails.
    const QByteArray good = "1.0.1.0/24\n1.0.2.0/23\n";
    struct Case {
        const char* name;
        ChinaListSource source;
    };
    ChinaListSource wrongDigest = listOf(good, 2);
    // The digest and count stay those of good, but the bytes read differ in their second line, so
    // only the digest comparison can catch this.
    wrongDigest.read = []() -> QCoro::Task<QByteArray> {
        co_return QByteArray("1.0.1.0/24\n1.0.4.0/23\n");
    };
    // The bytes must match the digest exactly, including its hex case, and have exactly the
    // expected number of lines. Each line must be a distinct canonical IPv4 route, with no
    // padding, blank lines, byte-order mark or invalid UTF-8. Every failure is
    // invalid_routing_policy.
    const Case cases[] = {
        {"digest differs", wrongDigest},
        {"digest in upper case",
         [&] {
             auto s = listOf(good, 2);
             s.expectedSha256 = s.expectedSha256.toUpper();
             return s;
         }()},
        {"one line more expected", listOf(good, 3)},
        {"one line fewer expected", listOf(good, 1)},
        {"repeated line", listOf("1.0.1.0/24\n1.0.1.0/24\n", 2)},
        {"IPv6 line", listOf("1.0.1.0/24\n2001:db8::/32\n", 2)},
        {"host bits set", listOf("1.0.1.1/24\n", 1)},
        {"padded line", listOf(" 1.0.1.0/24\n", 1)},
        {"empty line inside", listOf("1.0.1.0/24\n\n1.0.2.0/23\n", 3)},
        {"byte-order mark", listOf("\xEF\xBB\xBF"
                                   "1.0.1.0/24\n",
                                   1)},
        {"not UTF-8", listOf("1.0.1.0/24\n\xff\n", 2)},
        {"not a route", listOf("china\n", 1)},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(formatError([&] { runTask(policy.toNativeJson(test.source)); }),
                  "invalid_routing_policy")
            << test.name;
    }
}

TEST(ToNativeJson, AcceptsEveryLineEnd) {
    const VpnRoutingPolicy policy({.routes = {"1.0.2.0/23", "10.0.0.0/8"}, .chinaBypass = true});
    for (const QByteArray& bytes :
         {QByteArray("1.0.1.0/24\r\n1.0.2.0/23\r\n"), QByteArray("1.0.1.0/24\r1.0.2.0/23"),
          QByteArray("1.0.1.0/24\n1.0.2.0/23")}) {
        const Json native = runTask(policy.toNativeJson(listOf(bytes, 2)));
        EXPECT_EQ(routesOf(native), QStringList({"1.0.1.0/24", "1.0.2.0/23", "10.0.0.0/8"}))
            << bytes.toStdString();
    }
}

// A distinct exception type, so the test can tell that the read error was rethrown as it was
// rather than turned into a format error.
struct AssetMissing : std::runtime_error {
    AssetMissing() : std::runtime_error("asset missing") {}
};

TEST(ToNativeJson, ReadFailurePassesThrough) {
    ChinaListSource source = listOf("", 0);
    // The co_return after the throw makes this lambda a coroutine. The exception therefore
    // surfaces through the task when it is awaited, not from the call to read itself.
    source.read = []() -> QCoro::Task<QByteArray> {
        throw AssetMissing();
        co_return QByteArray();
    };
    EXPECT_THROW(runTask(VpnRoutingPolicy({.chinaBypass = true}).toNativeJson(source)),
                 AssetMissing);
}

// ---- store ----

const QUrl kBaseUrl(QStringLiteral("https://127.0.0.1:8443"));
// A lower-case version 4 UUID: the third group starts with 4 and the fourth with 8.
const QString kAccount = QStringLiteral("2f0c7f6e-3b9a-4c1d-8e2f-0123456789ab");

// Storage callbacks over a map, counting what reaches them.
struct MemoryStorage {
    // Values keyed by storage key. reads and writes count every call, including failing ones, and
    // the two flags make later calls throw the secure storage codes.
    std::map<QString, QString> values;
    int reads = 0;
    int writes = 0;
    bool failReads = false;
    bool failWrites = false;

    // Returns a store whose callbacks use this object. Each outer lambda immediately calls a
    // coroutine lambda with self, key and value as parameters, because parameters are copied into
    // the coroutine frame while a capturing lambda's captures live in the lambda object, which is
    // gone once the outer lambda returns. This MemoryStorage must outlive every store and task
    // made from it.
    VpnRoutingStore store(const QUrl& baseUrl = kBaseUrl) {
        return VpnRoutingStore(
            baseUrl,
            [this](QString key) -> QCoro::Task<std::optional<QString>> {
                return [](MemoryStorage* self, QString key) -> QCoro::Task<std::optional<QString>> {
                    ++self->reads;
                    if (self->failReads)
                        throw PlatformException(kSecureStorageLocked);
                    const auto it = self->values.find(key);
                    co_return it == self->values.end() ? std::nullopt : std::optional(it->second);
                }(this, std::move(key));
            },
            [this](QString key, QString value) -> QCoro::Task<void> {
                return [](MemoryStorage* self, QString key, QString value) -> QCoro::Task<void> {
                    ++self->writes;
                    if (self->failWrites)
                        throw PlatformException(kSecureStorageUnavailable);
                    self->values[key] = value;
                    co_return;
                }(this, std::move(key), std::move(value));
            });
    }
};

TEST(VpnRoutingStore, KeyIsPerOriginAndAccount) {
    MemoryStorage storage;
    // The key is "kivo.routing.", then the origin percent-encoded (":" as %3A, "/" as %2F), then
    // ".", then the account. A different host or port therefore gives a different key.
    EXPECT_EQ(storage.store().storageKey(kAccount),
              "kivo.routing.https%3A%2F%2F127.0.0.1%3A8443." + kAccount);
    EXPECT_EQ(storage.store(QUrl("https://vpn.example.com")).storageKey(kAccount),
              "kivo.routing.https%3A%2F%2Fvpn.example.com." + kAccount);
    EXPECT_NE(storage.store(QUrl("https://127.0.0.1:8444")).storageKey(kAccount),
              storage.store().storageKey(kAccount));
}

TEST(VpnRoutingStore, RefusesAccountsThatAreNotLowerCaseVersion4Uuids) {
    MemoryStorage storage;
    const VpnRoutingStore store = storage.store();
    // Each account below is refused by both load and save with the FormatException
    // invalid_account. The check comes before any storage call, so reads plus writes stay at zero.
    const QString cases[] = {
        kAccount.toUpper(),
        "2f0c7f6e-3b9a-1c1d-8e2f-0123456789ab",  // version 1
        "2f0c7f6e-3b9a-4c1d-cе2f-0123456789ab",  // variant bits, and a Cyrillic letter
        "2f0c7f6e-3b9a-4c1d-7e2f-0123456789ab",
        "{" + kAccount + "}",
        kAccount + "\n",
        "../../etc",
        "",
    };
    for (const QString& account : cases) {
        EXPECT_EQ(formatError([&] { runTask(store.load(account)); }), "invalid_account")
            << account.toStdString();
        EXPECT_EQ(formatError([&] { runTask(store.save(account, VpnRoutingPolicy())); }),
                  "invalid_account");
    }
    EXPECT_EQ(storage.reads + storage.writes, 0);
}

TEST(VpnRoutingStore, NothingStoredIsTheEmptyPolicyAndSavesRoundTrip) {
    MemoryStorage storage;
    const VpnRoutingStore store = storage.store();
    // With no stored value, load returns the empty policy and writes nothing.
    EXPECT_EQ(runTask(store.load(kAccount)), VpnRoutingPolicy());
    EXPECT_EQ(storage.writes, 0);

    const VpnRoutingPolicy policy({.applications = {{"com.example.app", kFingerprintA}},
                                   .routes = {"10.0.0.0/8"},
                                   .chinaBypass = true});
    runTask(store.save(kAccount, policy));
    EXPECT_EQ(runTask(store.load(kAccount)), policy);

    // Saving the empty policy writes it; nothing is deleted.
    runTask(store.save(kAccount, VpnRoutingPolicy()));
    EXPECT_EQ(storage.values.at(store.storageKey(kAccount)),
              R"({"schema_version":1,"excluded_applications":[],"excluded_routes":[]})");
    EXPECT_EQ(runTask(store.load(kAccount)), VpnRoutingPolicy());
}

TEST(VpnRoutingStore, DamagedValueKeepsFailingAndIsLeftAlone) {
    // Unparsable text, an unknown key, schema 2, a null bypass, an application without a
    // signature, trailing text after the object and an empty string all count as damaged.
    const QString damaged[] = {
        "not json",
        R"({"schema_version":1,"excluded_applications":[],"excluded_routes":[],"extra":1})",
        R"({"schema_version":2,"excluded_applications":[],"excluded_routes":[]})",
        R"({"schema_version":1,"excluded_applications":[],"excluded_routes":[],"china_bypass":null})",
        R"({"schema_version":1,"excluded_applications":["com.example.app"],"excluded_routes":[]})",
        R"({"schema_version":1,"excluded_applications":[],"excluded_routes":[]} trailing)",
        "",
    };
    for (const QString& text : damaged) {
        // Each case gets its own storage, so the write count starts at zero.
        MemoryStorage storage;
        const VpnRoutingStore store = storage.store();
        storage.values[store.storageKey(kAccount)] = text;
        // Damage surfaces as the PlatformException routing_policy_unavailable, not a format error.
        // A second load fails the same way because load neither repairs nor deletes the value, as
        // the next two checks confirm.
        EXPECT_EQ(platformError([&] { runTask(store.load(kAccount)); }),
                  "routing_policy_unavailable")
            << text.toStdString();
        EXPECT_EQ(platformError([&] { runTask(store.load(kAccount)); }),
                  "routing_policy_unavailable");
        EXPECT_EQ(storage.values.at(store.storageKey(kAccount)), text);
        EXPECT_EQ(storage.writes, 0);
        // A new policy saved over it ends the failures.
        runTask(store.save(kAccount, VpnRoutingPolicy({.chinaBypass = true})));
        EXPECT_TRUE(runTask(store.load(kAccount)).chinaBypass());
    }
}

// Any failure of the storage callbacks becomes routing_storage_unavailable, whatever the
// underlying code: locked on read, unavailable on write.
TEST(VpnRoutingStore, StorageFailuresBecomeTheStoreCode) {
    MemoryStorage storage;
    const VpnRoutingStore store = storage.store();
    storage.failReads = true;
    EXPECT_EQ(platformError([&] { runTask(store.load(kAccount)); }), "routing_storage_unavailable");
    storage.failWrites = true;
    EXPECT_EQ(platformError([&] { runTask(store.save(kAccount, VpnRoutingPolicy())); }),
              "routing_storage_unavailable");
}

TEST(VpnRoutingStore, AccountsAndOriginsDoNotSeeEachOther) {
    MemoryStorage storage;
    const VpnRoutingPolicy policy({.routes = {"10.0.0.0/8"}});
    runTask(storage.store().save(kAccount, policy));
    // QUuid gives a random version 4 UUID, in lower case without braces here, so it passes the
    // account check but names a different key.
    const QString otherAccount = QUuid::createUuid().toString(QUuid::WithoutBraces);
    EXPECT_TRUE(runTask(storage.store().load(otherAccount)).isEmpty());
    // The same account at another port sees nothing, because the origin is part of the key.
    EXPECT_TRUE(runTask(storage.store(QUrl("https://127.0.0.1:9443")).load(kAccount)).isEmpty());
    EXPECT_EQ(runTask(storage.store().load(kAccount)), policy);
}

// The same store on the keychain plug-in, in the private keyring session.
class VpnRoutingKeyringTest : public ::testing::Test {
protected:
    // Registers the secure storage plug-in on this fixture's messenger under a name with a fresh
    // UUID each time SetUp runs.
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        registerSecureStoragePlugin(
            &messenger, "kivo-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    // A store whose callbacks forward to the plug-in-backed SecureStorage instead of a map.
    VpnRoutingStore store() {
        return VpnRoutingStore(
            kBaseUrl, [this](QString key) { return storage.read(key); },
            [this](QString key, QString value) { return storage.write(key, value); });
    }
    // messenger is declared before storage, so it is constructed first and can be passed to
    // storage's initialiser.
    BinaryMessenger messenger;
    SecureStorage storage{&messenger};
};

TEST_F(VpnRoutingKeyringTest, LoadsSavesAndLeavesDamageInPlace) {
    const VpnRoutingStore routing = store();
    EXPECT_EQ(runTask(routing.load(kAccount)), VpnRoutingPolicy());

    const VpnRoutingPolicy policy({.routes = {"2001:db8::/32"}, .chinaBypass = true});
    runTask(routing.save(kAccount, policy));
    EXPECT_EQ(runTask(routing.load(kAccount)), policy);

    const QString key = routing.storageKey(kAccount);
    // Writes a schema 2 value straight to the keyring, without going through the store.
    runTask(storage.write(key, R"({"schema_version":2})"));
    EXPECT_EQ(platformError([&] { runTask(routing.load(kAccount)); }),
              "routing_policy_unavailable");
    EXPECT_EQ(platformError([&] { runTask(routing.load(kAccount)); }),
              "routing_policy_unavailable");
    EXPECT_EQ(runTask(storage.read(key)), QString(R"({"schema_version":2})"));

    // Saving replaces the damaged value with the three-member empty form, and loads succeed again.
    runTask(routing.save(kAccount, VpnRoutingPolicy()));
    EXPECT_EQ(runTask(routing.load(kAccount)), VpnRoutingPolicy());
    EXPECT_EQ(runTask(storage.read(key)),
              QString(R"({"schema_version":1,"excluded_applications":[],"excluded_routes":[]})"));
}

}  // namespace
