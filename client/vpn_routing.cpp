#include "client/vpn_routing.h"

#include "client/storage_keys.h"

#include <arpa/inet.h>

#include <QCryptographicHash>
#include <QSet>
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "client/errors.h"
#include "embedding/asset_bundle.h"
#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

const QString kInvalidPolicy = QStringLiteral("invalid_routing_policy");

[[noreturn]] void throwInvalidPolicy() {
    throw FormatException(kInvalidPolicy);
}

bool isAsciiLetter(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}
bool isLowerHex(QChar c) {
    return isDigit(c) || (c >= u'a' && c <= u'f');
}

bool isLowerHex(QStringView text, qsizetype length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return isLowerHex(c); });
}

// ---- routes ----

bool isAddressCharacter(QChar c) {
    return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' ||
           c == u'.';
}

// "0" or a decimal number of one to three digits without a leading zero.
std::optional<int> routePrefix(QStringView text) {
    if (text.isEmpty() || text.size() > 3)
        return std::nullopt;
    if (text.size() > 1 && text.front() == u'0')
        return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

struct IpAddress {
    std::array<quint8, 16> bytes{};
    int length = 0;  // 4 or 16
};

std::optional<IpAddress> parseAddress(QStringView text) {
    // Only [0-9a-fA-F:.] reaches here, so the Latin-1 form is exact.
    char buffer[64];
    if (text.size() >= qsizetype(sizeof buffer))
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i)
        buffer[i] = char(text[i].unicode());
    buffer[text.size()] = '\0';
    IpAddress address;
    const bool v6 = text.contains(u':');
    address.length = v6 ? 16 : 4;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, buffer, address.bytes.data()) != 1)
        return std::nullopt;
    return address;
}

// The text of a canonical route, built without heap work: the longest is an IPv6 address of
// eight full groups and "/128", 43 characters. The China list runs thousands of lines through
// here on every connect.
class RouteText {
public:
    void append(char c) { chars_[size_++] = c; }
    void appendNumber(unsigned value, unsigned base) {
        static constexpr char kDigits[] = "0123456789abcdef";
        char reversed[8];
        int count = 0;
        do {
            reversed[count++] = kDigits[value % base];
            value /= base;
        } while (value != 0);
        while (count > 0)
            append(reversed[--count]);
    }
    QLatin1String view() const { return QLatin1String(chars_.data(), size_); }
    std::string toStdString() const { return std::string(chars_.data(), size_t(size_)); }

private:
    std::array<char, 48> chars_{};
    int size_ = 0;
};

void appendIpv4(RouteText& text, const IpAddress& address) {
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text.append('.');
        text.appendNumber(address.bytes[i], 10);
    }
}

// RFC 5952 text: lower-case hexadecimal groups without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written as "::", and never a dotted IPv4 tail
// (the system formatter writes one for some addresses, which this module refuses as input).
void appendIpv6(RouteText& text, const IpAddress& address) {
    std::array<quint16, 8> groups{};
    for (int i = 0; i < 8; ++i) {
        groups[i] = quint16(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
    }
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && groups[end] == 0)
            ++end;
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    if (bestLength < 2)
        bestStart = -1;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text.append(':');
            text.append(':');
            i += bestLength - 1;
            continue;
        }
        if (i > 0 && i != bestStart + bestLength)
            text.append(':');
        text.appendNumber(groups[i], 16);
    }
}

bool isIpv4Mapped(const IpAddress& address) {
    if (address.length != 16)
        return false;
    for (int i = 0; i < 10; ++i) {
        if (address.bytes[i] != 0)
            return false;
    }
    return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

void clearHostBits(IpAddress& address, int prefix) {
    for (int i = 0; i < address.length; ++i) {
        const int keep = std::min(8, std::max(0, prefix - 8 * i));
        address.bytes[i] &= quint8(keep == 0 ? 0 : 0xff << (8 - keep));
    }
}

// A route in canonical form: the network (host bits cleared), its prefix and its text.
struct Route {
    IpAddress network;
    int prefix = 0;
    RouteText text;
};

// The canonical form of a route, or none when the text is not a route.
std::optional<Route> canonicalRoute(QStringView text) {
    const QStringView trimmed = text.trimmed();
    const qsizetype slash = trimmed.indexOf(u'/');
    if (slash < 0 || trimmed.indexOf(u'/', slash + 1) >= 0)
        return std::nullopt;
    const QStringView addressText = trimmed.first(slash);
    const QStringView prefixText = trimmed.sliced(slash + 1);
    if (addressText.isEmpty() || !std::all_of(addressText.begin(), addressText.end(),
                                              [](QChar c) { return isAddressCharacter(c); })) {
        return std::nullopt;
    }
    const std::optional<int> prefix = routePrefix(prefixText);
    if (!prefix)
        return std::nullopt;
    std::optional<IpAddress> address = parseAddress(addressText);
    if (!address || *prefix < 1 || *prefix > 8 * address->length)
        return std::nullopt;
    RouteText canonical;
    if (address->length == 4) {
        // Exactly four decimal parts without leading zeros.
        appendIpv4(canonical, *address);
        if (canonical.view() != addressText)
            return std::nullopt;
        const IpAddress given = *address;
        clearHostBits(*address, *prefix);
        if (address->bytes != given.bytes) {
            canonical = RouteText();
            appendIpv4(canonical, *address);
        }
    } else {
        if (addressText.contains(u'.') || isIpv4Mapped(*address))
            return std::nullopt;
        clearHostBits(*address, *prefix);
        appendIpv6(canonical, *address);
    }
    canonical.append('/');
    canonical.appendNumber(unsigned(*prefix), 10);
    return Route{*address, *prefix, canonical};
}

// ---- application identifiers and signing identities ----

bool validBundleIdentifier(const QString& text) {
    if (text.size() > 255)
        return false;
    const auto segments = QStringView(text).split(u'.');
    if (segments.size() < 2)
        return false;
    return std::all_of(segments.begin(), segments.end(), [](QStringView segment) {
        return !segment.isEmpty() && isAsciiLetter(segment.front()) &&
               std::all_of(segment.begin() + 1, segment.end(),
                           [](QChar c) { return isAsciiLetter(c) || isDigit(c) || c == u'_'; });
    });
}

bool isPathCharacter(QChar c) {
    static constexpr char16_t kForbidden[] = u":*?\"<>|";
    if (c.unicode() <= 0x1f || c.unicode() == 0x7f)
        return false;
    return std::find(std::begin(kForbidden), std::end(kForbidden) - 1, c.unicode()) ==
           std::end(kForbidden) - 1;
}

// "exe-sha256:<64 hex>:<drive>:\<path>.exe", all lower case.
bool validWindowsExecutableIdentifier(const QString& text) {
    static const QString kPrefix = QStringLiteral("exe-sha256:");
    static const QString kSuffix = QStringLiteral(".exe");
    // A lone surrogate would not survive the UTF-8 of storage and the channel unchanged.
    if (text.size() > 1024 || !text.isValidUtf16() || text != text.toLower())
        return false;
    if (!text.startsWith(kPrefix))
        return false;
    QStringView rest = QStringView(text).mid(kPrefix.size());
    if (rest.size() < 64 + 4 || !isLowerHex(rest.first(64), 64))
        return false;
    rest = rest.mid(64);
    if (rest[0] != u':' || !(rest[1] >= u'a' && rest[1] <= u'z') || rest[2] != u':' ||
        rest[3] != u'\\') {
        return false;
    }
    const QStringView path = rest.mid(4);
    return path.size() > kSuffix.size() && path.endsWith(kSuffix) &&
           std::all_of(path.begin(), path.end(), isPathCharacter);
}

// ---- the China list ----

// Lines of the list; the ends are "\n", "\r\n" or "\r", and a final end makes no empty line.
template <typename Visit>
qsizetype forEachLine(const QByteArray& bytes, Visit visit) {
    qsizetype count = 0, start = 0;
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r')
            continue;
        visit(QLatin1String(bytes.constData() + start, i - start));
        ++count;
        if (c == '\r' && i + 1 < size && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < size) {
        visit(QLatin1String(bytes.constData() + start, size - start));
        ++count;
    }
    return count;
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number at `at` of one to `maxDigits` digits without a leading zero.
std::optional<unsigned> canonicalDecimal(std::string_view text, std::size_t& at,
                                         std::size_t maxDigits) {
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < maxDigits && isAsciiDigit(text[at])) {
        value = value * 10 + unsigned(text[at] - '0');
        ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0'))
        return std::nullopt;
    return value;
}

// A route of the China list: the line must be its own canonical IPv4 form, "a.b.c.d/p" with
// canonical decimal parts up to 255, a prefix from 1 to 32 and no host bits set. It is read
// here in one pass over the bytes (thousands of lines, on every connect). A byte beyond ASCII
// (a byte-order mark, any other UTF-8 sequence, or bytes that are not UTF-8 at all) fails the
// line just as its decoded text would.
std::optional<Route> chinaListRoute(QLatin1String line) {
    const std::string_view text(line.data(), std::size_t(line.size()));
    Route route;
    route.network.length = 4;
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && (at >= text.size() || text[at++] != '.'))
            return std::nullopt;
        const std::optional<unsigned> octet = canonicalDecimal(text, at, 3);
        if (!octet || *octet > 255)
            return std::nullopt;
        route.network.bytes[i] = quint8(*octet);
    }
    if (at >= text.size() || text[at++] != '/')
        return std::nullopt;
    const std::optional<unsigned> prefix = canonicalDecimal(text, at, 2);
    if (!prefix || at != text.size() || *prefix < 1 || *prefix > 32)
        return std::nullopt;
    route.prefix = int(*prefix);
    const IpAddress given = route.network;
    clearHostBits(route.network, route.prefix);
    if (route.network.bytes != given.bytes)
        return std::nullopt;
    for (const char c : text)
        route.text.append(c);
    return route;
}

// Orders IPv4 routes; two canonical routes are the same text exactly when their keys match.
quint64 ipv4Key(const Route& route) {
    const auto& b = route.network.bytes;
    return quint64(b[0]) << 32 | quint64(b[1]) << 24 | quint64(b[2]) << 16 | quint64(b[3]) << 8 |
           quint64(route.prefix);
}

// The host's route list: the China list in file order, after its digest, count, uniqueness and
// form are checked, then the policy's own routes that the list does not already hold.
Json routesWithChinaList(const QByteArray& bytes, const ChinaListSource& source,
                         const QStringList& ownRoutes) {
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    if (QLatin1String(digest) != source.expectedSha256)
        throwInvalidPolicy();
    const auto lineEnds = std::count(bytes.begin(), bytes.end(), '\n') + 1;
    Json routes = Json::array();
    routes.get_ref<Json::array_t&>().reserve(size_t(lineEnds + ownRoutes.size()));
    std::vector<quint64> keys;
    keys.reserve(size_t(lineEnds));
    const qsizetype lines = forEachLine(bytes, [&](QLatin1String line) {
        const std::optional<Route> route = chinaListRoute(line);
        if (!route)
            throwInvalidPolicy();
        keys.push_back(ipv4Key(*route));
        routes.push_back(route->text.toStdString());
    });
    if (lines != source.expectedLines)
        throwInvalidPolicy();
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
        throwInvalidPolicy();
    for (const QString& own : ownRoutes) {
        // Own routes are canonical already; the list holds IPv4 routes only.
        const std::optional<Route> route = canonicalRoute(own);
        if (route && route->network.length == 4 &&
            std::binary_search(keys.begin(), keys.end(), ipv4Key(*route))) {
            continue;
        }
        routes.push_back(own.toStdString());
    }
    return routes;
}

QCoro::Task<QByteArray> readShippedChinaList() {
    std::optional<QByteArray> bytes = AssetBundle::load(QString::fromLatin1(kChinaListAsset));
    if (!bytes)
        throw std::runtime_error(std::string("Unable to load asset: ") + kChinaListAsset);
    co_return std::move(*bytes);
}

// Runs on copies, so the policy the call was made on may go away while the list is read.
QCoro::Task<Json> nativeJsonOf(Json object, bool chinaBypass, QStringList ownRoutes,
                               ChinaListSource source) {
    object.erase("china_bypass");
    if (!chinaBypass)
        co_return object;
    const QByteArray bytes = co_await source.read();
    object["excluded_routes"] = routesWithChinaList(bytes, source, ownRoutes);
    co_return object;
}

// ---- stored form ----

const Json& memberOrNull(const Json& object, const char* key) {
    static const Json kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

bool allStrings(const Json& array) {
    return std::all_of(array.begin(), array.end(), [](const Json& v) { return v.is_string(); });
}

QString toQString(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

void checkStoredShape(const Json& value) {
    static const std::array<std::string, 5> kKeys = {"schema_version", "excluded_applications",
                                                     "excluded_routes", "application_signatures",
                                                     "china_bypass"};
    if (!value.is_object())
        throwInvalidPolicy();
    const Json& version = memberOrNull(value, "schema_version");
    if (!version.is_number_integer() || version.get<qint64>() != 1)
        throwInvalidPolicy();
    for (const auto& [key, member] : value.items()) {
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
            throwInvalidPolicy();
    }
}

VpnRoutingPolicy::Applications storedApplications(const Json& excluded, const Json& signatures) {
    if (!signatures.is_object() || signatures.size() != excluded.size())
        throwInvalidPolicy();
    QSet<QString> listed;
    for (const Json& id : excluded) {
        const QString text = toQString(id);
        if (listed.contains(text))
            throwInvalidPolicy();
        listed.insert(text);
    }
    VpnRoutingPolicy::Applications applications;
    for (const auto& [key, signature] : signatures.items()) {
        if (!signature.is_string())
            throwInvalidPolicy();
        applications.emplace_back(QString::fromStdString(key), toQString(signature));
    }
    for (const QString& id : listed) {
        const bool signedApp = std::any_of(applications.begin(), applications.end(),
                                           [&](const auto& entry) { return entry.first == id; });
        if (!signedApp)
            throwInvalidPolicy();
    }
    return applications;
}

// ---- storage key ----

bool isLowerCaseUuidV4(const QString& text) {
    // 8-4-4-4-12 lower-case hexadecimal, version 4, variant 10xx.
    if (text.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!isLowerHex(c)) {
            return false;
        }
    }
    return text[14] == u'4' && QStringView(u"89ab").contains(text[19]);
}

// The key, or FormatException "invalid_account", which the store's operations raise
// asynchronously so that a caller never meets it before awaiting.
std::variant<QString, FormatException> routingKey(const QString& encodedBaseUrl,
                                                  const QString& accountId) {
    if (!isLowerCaseUuidV4(accountId))
        return FormatException(QStringLiteral("invalid_account"));
    return QStringLiteral("kivo.routing.") + encodedBaseUrl + u'.' + accountId;
}

const QString& keyOrThrow(const std::variant<QString, FormatException>& key) {
    if (const auto* error = std::get_if<FormatException>(&key))
        throw *error;
    return std::get<QString>(key);
}

QCoro::Task<VpnRoutingPolicy> loadPolicy(VpnRoutingStore::Read read,
                                         std::variant<QString, FormatException> key) {
    const QString storageKey = keyOrThrow(key);
    std::optional<QString> stored;
    try {
        stored = co_await read(storageKey);
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        throw PlatformException(QStringLiteral("routing_storage_unavailable"));
    }
    if (!stored)
        co_return VpnRoutingPolicy();
    try {
        co_return VpnRoutingPolicy::fromJson(Json::parse(stored->toStdString()));
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        // The damaged text stays where it is until a new policy is saved over it.
        throw PlatformException(QStringLiteral("routing_policy_unavailable"));
    }
}

QCoro::Task<void> savePolicy(VpnRoutingStore::Write write,
                             std::variant<QString, FormatException> key, VpnRoutingPolicy policy) {
    const QString storageKey = keyOrThrow(key);
    try {
        const QString text = QString::fromStdString(policy.toJson().dump());
        co_await write(storageKey, text);
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        throw PlatformException(QStringLiteral("routing_storage_unavailable"));
    }
}

}  // namespace

ChinaListSource ChinaListSource::shipped() {
    return ChinaListSource{&readShippedChinaList, QString::fromLatin1(settings::kChinaListSha256),
                           settings::kChinaListLines};
}

VpnRoutingPolicy::VpnRoutingPolicy(Init init)
    : applications_(std::move(init.applications)), chinaBypass_(init.chinaBypass) {
    QSet<QString> seen;
    for (const QString& text : init.routes) {
        QString route = normalizeRoute(text);
        if (seen.contains(route))
            continue;
        seen.insert(route);
        routes_.append(std::move(route));
    }
    if (applications_.size() > size_t(kMaxApplications) || routes_.size() > kMaxRoutes) {
        throwInvalidPolicy();
    }
    QSet<QString> ids;
    for (const auto& [id, signature] : applications_) {
        if (!validApplicationId(id) || !validSigningIdentity(signature))
            throwInvalidPolicy();
        // An ordered map holds each identifier once.
        if (ids.contains(id))
            throwInvalidPolicy();
        ids.insert(id);
    }
}

QString VpnRoutingPolicy::normalizeRoute(const QString& text) {
    const std::optional<Route> route = canonicalRoute(text);
    if (!route)
        throwInvalidPolicy();
    return route->text.view();
}

bool VpnRoutingPolicy::validApplicationId(const QString& text) {
    return validBundleIdentifier(text) || validWindowsExecutableIdentifier(text);
}

bool VpnRoutingPolicy::validSigningIdentity(const QString& text) {
    const auto fingerprints = QStringView(text).split(u':');
    if (fingerprints.isEmpty() || fingerprints.size() > 8)
        return false;
    for (qsizetype i = 0; i < fingerprints.size(); ++i) {
        if (!isLowerHex(fingerprints[i], 64))
            return false;
        // Strictly ascending: sorted and without repeats.
        if (i > 0 && !(fingerprints[i - 1] < fingerprints[i]))
            return false;
    }
    return true;
}

VpnRoutingPolicy VpnRoutingPolicy::fromJson(const Json& value) {
    checkStoredShape(value);
    const Json& excludedApplications = memberOrNull(value, "excluded_applications");
    const Json& excludedRoutes = memberOrNull(value, "excluded_routes");
    if (!excludedApplications.is_array() || !excludedRoutes.is_array())
        throwInvalidPolicy();
    const Json& storedSignatures = memberOrNull(value, "application_signatures");
    const Json signatures = storedSignatures.is_null() ? Json::object() : storedSignatures;
    const auto bypass = value.find("china_bypass");
    if (bypass != value.end() && !bypass->is_boolean())
        throwInvalidPolicy();
    if (excludedApplications.size() > size_t(kMaxApplications) ||
        excludedRoutes.size() > size_t(kMaxRoutes)) {
        throwInvalidPolicy();
    }
    if (!allStrings(excludedApplications) || !allStrings(excludedRoutes))
        throwInvalidPolicy();
    Init init;
    init.applications = storedApplications(excludedApplications, signatures);
    for (const Json& route : excludedRoutes)
        init.routes.append(toQString(route));
    init.chinaBypass = bypass != value.end() && bypass->get<bool>();
    return VpnRoutingPolicy(std::move(init));
}

Json VpnRoutingPolicy::toJson() const {
    Json object = Json::object();
    object["schema_version"] = 1;
    Json applications = Json::array();
    for (const auto& [id, signature] : applications_)
        applications.push_back(id.toStdString());
    object["excluded_applications"] = std::move(applications);
    Json routes = Json::array();
    for (const QString& route : routes_)
        routes.push_back(route.toStdString());
    object["excluded_routes"] = std::move(routes);
    if (!applications_.empty()) {
        Json signatures = Json::object();
        for (const auto& [id, signature] : applications_) {
            signatures[id.toStdString()] = signature.toStdString();
        }
        object["application_signatures"] = std::move(signatures);
    }
    if (chinaBypass_)
        object["china_bypass"] = true;
    return object;
}

QCoro::Task<Json> VpnRoutingPolicy::toNativeJson(ChinaListSource list) const {
    return nativeJsonOf(toJson(), chinaBypass_, routes_, std::move(list));
}

bool VpnRoutingPolicy::supportedBy(const RoutingSupport& support) const {
    if (!applications_.empty() && !support.apps)
        return false;
    if (!routes_.isEmpty() || chinaBypass_)
        return support.cidr;
    return true;
}

VpnRoutingStore::VpnRoutingStore(const QUrl& baseUrl, Read read, Write write)
    : encodedBaseUrl_(encodedOrigin(baseUrl)), read_(std::move(read)), write_(std::move(write)) {}

QString VpnRoutingStore::storageKey(const QString& accountId) const {
    return keyOrThrow(routingKey(encodedBaseUrl_, accountId));
}

QCoro::Task<VpnRoutingPolicy> VpnRoutingStore::load(QString accountId) const {
    return loadPolicy(read_, routingKey(encodedBaseUrl_, accountId));
}

QCoro::Task<void> VpnRoutingStore::save(QString accountId, VpnRoutingPolicy policy) const {
    return savePolicy(write_, routingKey(encodedBaseUrl_, accountId), std::move(policy));
}

}  // namespace kivo
