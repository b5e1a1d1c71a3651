// Split routing: which applications and address ranges bypass the tunnel, in the form stored on
// the device and the form handed to the host, the rules that make a route or an application
// identifier valid, and the per-account store of the policy.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace kivo {

// What split routing one protocol can apply on this host. All false: no support.
struct RoutingSupport {
    bool apps = false;       // applications can be excluded
    bool cidr = false;       // address ranges can be excluded
    bool appPicker = false;  // an application can be picked interactively (only with apps)

    bool operator==(const RoutingSupport&) const = default;
};

// The China IPv4 bypass list and the figures it must match before it is used. The shipped
// source reads the bundled asset and expects the build's published digest and line count.
struct ChinaListSource {
    std::function<QCoro::Task<QByteArray>()> read;
    QString expectedSha256;  // 64 lower-case hexadecimal digits
    int expectedLines = 0;

    static ChinaListSource shipped();
};

inline constexpr const char* kChinaListAsset = "assets/routing/china-ipv4.txt";

// An immutable routing policy. Every constructed policy is valid: routes are canonical and
// unique, identifiers and signing identities pass their rules, and the bounds hold.
class VpnRoutingPolicy {
public:
    // Application identifier -> signing identity, in insertion order.
    using Applications = std::vector<std::pair<QString, QString>>;

    static constexpr int kMaxApplications = 128;
    static constexpr int kMaxRoutes = 32;

    // The named construction arguments: VpnRoutingPolicy({.routes = {...}, .chinaBypass = true}).
    struct Init {
        Applications applications{};
        QStringList routes{};
        bool chinaBypass = false;
    };

    // The empty policy.
    VpnRoutingPolicy() = default;
    // Normalises the routes (first occurrence of each kept) and checks everything; any breach
    // throws FormatException "invalid_routing_policy".
    explicit VpnRoutingPolicy(Init init);

    // Reads the stored form; any breach throws FormatException "invalid_routing_policy".
    static VpnRoutingPolicy fromJson(const nlohmann::ordered_json& value);
    // The stored form.
    nlohmann::ordered_json toJson() const;
    // The form sent to the host: the stored form without "china_bypass", with the China list
    // (checked against its digest and line count on every call) ahead of the own routes when
    // the bypass is on. A list that fails its checks throws FormatException
    // "invalid_routing_policy"; a failure to read it passes through unchanged.
    QCoro::Task<nlohmann::ordered_json> toNativeJson(
        ChinaListSource list = ChinaListSource::shipped()) const;

    // The canonical "address/prefix" text of a route, or FormatException "invalid_routing_policy".
    static QString normalizeRoute(const QString& text);
    static bool validApplicationId(const QString& text);
    static bool validSigningIdentity(const QString& text);

    const Applications& applications() const { return applications_; }
    const QStringList& routes() const { return routes_; }
    bool chinaBypass() const { return chinaBypass_; }

    bool isEmpty() const { return applications_.empty() && routes_.isEmpty() && !chinaBypass_; }
    // Whether a protocol with this support can apply the policy.
    bool supportedBy(const RoutingSupport& support) const;

    bool operator==(const VpnRoutingPolicy&) const = default;

private:
    Applications applications_;
    QStringList routes_;
    bool chinaBypass_ = false;
};

// Keeps one routing policy per account and service origin in secure storage.
class VpnRoutingStore {
public:
    using Read = std::function<QCoro::Task<std::optional<QString>>(QString key)>;
    using Write = std::function<QCoro::Task<void>(QString key, QString value)>;

    VpnRoutingStore(const QUrl& baseUrl, Read read, Write write);

    // The account's policy, or the empty policy when none is stored. Throws FormatException
    // "invalid_account" for an identifier that is not a lower-case version-4 UUID, and
    // PlatformException "routing_storage_unavailable" (storage failed) or
    // "routing_policy_unavailable" (the stored text is damaged; it is left as it is).
    QCoro::Task<VpnRoutingPolicy> load(QString accountId) const;
    // Replaces the account's policy (an empty policy is stored too, never deleted). Throws
    // FormatException "invalid_account" or PlatformException "routing_storage_unavailable".
    QCoro::Task<void> save(QString accountId, VpnRoutingPolicy policy) const;

    // "kivo.routing." + the percent-encoded base URL + "." + account id.
    QString storageKey(const QString& accountId) const;

private:
    QString encodedBaseUrl_;
    Read read_;
    Write write_;
};

}  // namespace kivo
