/*
 * Checks lease data from the gateway service before the client uses it, and builds the random
 * identifiers and client keys that go into lease requests. Small JSON readers that never throw
 * feed the per-protocol validators. LeaseIntent::fromJson and toJson read and write the saved
 * request. ClientLease::_fromJson checks a lease answer against that intent. The comparison
 * functions decide whether a renewed configuration still matches the running one.
 */
#include "client/wireguard_transport.h"

#include <openssl/rand.h>

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>
#include "common/lazy_crypto.h"

#include "client/errors.h"

namespace kivo {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

using Json = nlohmann::ordered_json;

namespace {

// ---- small JSON readers that never throw ----

const Json* member(const Json& object, const char* name) {
    // Arrays, null and scalars all yield none instead of throwing. The returned pointer points
    // into `object`, so it is valid only while `object` lives.
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Null, numbers, booleans and a missing member all give none. get_ref reads the stored string
// without any conversion.
std::optional<QString> stringOf(const Json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get_ref<const std::string&>());
}

// A JSON integer (not a boolean, not a floating-point number) within [low, high].
std::optional<std::int64_t> integerIn(const Json* value, std::int64_t low, std::int64_t high) {
    if (value == nullptr)
        return std::nullopt;
    // Compares against `high` as unsigned before casting, so a value above the int64 maximum (for
    // example 2^63) is rejected instead of wrapping to a negative number. This holds for the
    // non-negative bounds used here.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high))
            return std::nullopt;
        const auto signedNumber = static_cast<std::int64_t>(number);
        if (signedNumber < low)
            return std::nullopt;
        return signedNumber;
    }
    // Booleans and floating-point numbers fail both type tests and end as none, so 1.0 or true
    // never passes as 1.
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number < low || number > high)
            return std::nullopt;
        return number;
    }
    return std::nullopt;
}

// For example, schema_version 1 passes, while 2, 1.0 and "1" do not.
bool isInteger(const Json* value, std::int64_t expected) {
    return integerIn(value, expected, expected).has_value();
}

bool hasExactly(const Json& object, std::initializer_list<const char*> names) {
    // Objects cannot repeat keys. A matching size plus every listed name present therefore means
    // the member set is exactly `names`, provided the names are distinct.
    if (!object.is_object() || object.size() != names.size())
        return false;
    for (const char* name : names) {
        if (!object.contains(name))
            return false;
    }
    return true;
}

// An empty array also counts as all zero.
bool allZero(const QByteArray& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
}

[[noreturn]] void invalidResponse() {
    throw ApiException(QStringLiteral("invalid_response"));
}

[[noreturn]] void invalidIntent() {
    throw FormatException(QStringLiteral("Invalid saved lease intent"));
}

bool isWireGuardTransportName(const QString& name) {
    return name == QLatin1String(kWireGuardTransport) || name == QLatin1String(kAmneziaWgTransport);
}

// Every protocol except IKEv2 can hold a lease.
bool isLeaseProtocol(VpnProtocol protocol) {
    return protocol != VpnProtocol::ikev2;
}

// ---- AmneziaWG header ranges ----

struct HeaderRange {
    std::uint64_t lower = 0;
    std::uint64_t upper = 0;

    // Bounds are inclusive, so "5-10" and "10-20" overlap at 10.
    bool overlaps(const HeaderRange& other) const {
        return lower <= other.upper && other.lower <= upper;
    }
};

std::optional<HeaderRange> headerRange(const Json* value) {
    // The text is one number or two joined by a dash. Leading zeros, signs and spaces are not
    // allowed. Each number has at most ten digits, so toULongLong cannot overflow before the
    // 32-bit bound is checked below.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[1-9][0-9]{0,9}(-[1-9][0-9]{0,9})?")));
    const auto text = stringOf(value);
    if (!text || !pattern.match(*text).hasMatch())
        return std::nullopt;
    // A single number splits into one element, so first and last are the same and "7" becomes {7,
    // 7}.
    const QStringList bounds = text->split(u'-');
    HeaderRange range{bounds.first().toULongLong(), bounds.last().toULongLong()};
    // "4" is rejected (below 5), "9-5" is rejected (reversed), and "4294967296" is rejected
    // (beyond 32 bits unsigned).
    if (range.lower < 5 || range.upper < range.lower || range.upper > 4294967295ULL) {
        return std::nullopt;
    }
    return range;
}

bool validHeaderRanges(const Json& parameters) {
    std::vector<HeaderRange> accepted;
    // Each of h1 to h4 must parse and must not overlap any header accepted before it, which makes
    // all four pairwise disjoint.
    for (const char* name : {"h1", "h2", "h3", "h4"}) {
        const auto range = headerRange(member(parameters, name));
        if (!range)
            return false;
        for (const HeaderRange& earlier : accepted) {
            if (range->overlaps(earlier))
                return false;
        }
        accepted.push_back(*range);
    }
    return true;
}

// The same twelve names drive both the exact-member check here and the per-parameter comparison in
// sameWireGuardTransport.
constexpr std::array<const char*, 12> kTransportParameters = {
    "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4", "header_protection_key"};

bool validTransportParameters(const Json* parameters) {
    // Requiring twelve members with every listed name present means no extra or missing parameter
    // passes.
    if (parameters == nullptr || !parameters->is_object() ||
        parameters->size() != kTransportParameters.size()) {
        return false;
    }
    for (const char* name : kTransportParameters) {
        if (!parameters->contains(name))
            return false;
    }
    const auto jc = integerIn(member(*parameters, "jc"), 0, 10);
    const auto jmin = integerIn(member(*parameters, "jmin"), 0, 1024);
    const auto jmax = integerIn(member(*parameters, "jmax"), 0, 1024);
    // jc is 0 to 10, and jmin and jmax are 0 to 1024 with jmin not above jmax; equal values are
    // accepted.
    if (!jc || !jmin || !jmax || *jmin > *jmax)
        return false;
    for (const char* name : {"s1", "s2", "s3", "s4"}) {
        // Each of s1 to s4 must be an integer from 12 to 128 inclusive.
        if (!integerIn(member(*parameters, name), 12, 128))
            return false;
    }
    if (!validHeaderRanges(*parameters))
        return false;
    const auto key = stringOf(member(*parameters, "header_protection_key"));
    // 44 characters is the padded base64 length of 32 bytes. The key must also be canonical and
    // not all zero.
    return key && key->size() == 44 && isCanonicalBase64Key(*key, 32, true);
}

// ---- lease configurations ----

bool isStringListOf(const Json* value, std::size_t size) {
    // The list must have exactly `size` entries, each of them a string.
    if (value == nullptr || !value->is_array() || value->size() != size)
        return false;
    return std::all_of(value->begin(), value->end(), [](const Json& e) { return e.is_string(); });
}

bool validWireGuardConfiguration(const Json& configuration) {
    if (!configuration.is_object())
        return false;
    const auto serverKey = stringOf(member(configuration, "server_public_key"));
    if (!serverKey)
        return false;
    const Json* transport = member(configuration, "transport");
    // Six members with a transport, five without. Together with the five name checks below, this
    // fixes the member set exactly. A transport present as null counts toward six and is then
    // rejected.
    if (configuration.size() != (transport != nullptr ? 6U : 5U))
        return false;
    // Passing *transport wraps it in a filled optional, so it is validated instead of taking the
    // none path.
    if (transport != nullptr && (transport->is_null() || !validWireGuardTransport(*transport))) {
        return false;
    }
    for (const char* name : {"addresses", "dns", "allowed_ips", "endpoint", "server_public_key"}) {
        if (!configuration.contains(name))
            return false;
    }
    const Json* addresses = member(configuration, "addresses");
    if (!isStringListOf(addresses, 1) ||
        !QString::fromStdString((*addresses)[0].get<std::string>()).endsWith(u"/32")) {
        return false;
    }
    if (!isStringListOf(member(configuration, "dns"), 1))
        return false;
    const Json* allowed = member(configuration, "allowed_ips");
    // Exactly the two full IPv4 and IPv6 ranges, in this order.
    if (!isStringListOf(allowed, 2) || (*allowed)[0] != "0.0.0.0/0" || (*allowed)[1] != "::/0") {
        return false;
    }
    const auto endpoint = stringOf(member(configuration, "endpoint"));
    if (!endpoint || endpoint->isEmpty())
        return false;
    // The server key must be the canonical padded base64 of 32 bytes. Only canonicalBase64 is
    // applied here, with no zero-byte test.
    return canonicalBase64(*serverKey, 32).has_value();
}

bool validPort(const Json& configuration) {
    // A port of 0, a negative port or a port given as a string fails.
    return integerIn(member(configuration, "server_port"), 1, 65535).has_value();
}

bool validShadowsocksConfiguration(const Json& configuration) {
    if (!hasExactly(configuration, {"server", "server_port", "method"}))
        return false;
    const auto server = stringOf(member(configuration, "server"));
    if (!server || server->isEmpty() || !validPort(configuration))
        return false;
    // A missing or non-string method is none, and none compares unequal to the literal.
    return stringOf(member(configuration, "method")) == QStringLiteral("2022-blake3-aes-128-gcm");
}

bool validProxyServer(const Json& configuration) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9.:-]{1,255}")));
    const auto server = stringOf(member(configuration, "server"));
    return server && pattern.match(*server).hasMatch();
}

bool validServerName(const Json& configuration) {
    static const QRegularExpression label(QRegularExpression::anchoredPattern(
        QStringLiteral("[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?")));
    const auto name = stringOf(member(configuration, "server_name"));
    // The name has at most 253 characters and at least one dot. Each label must be lower-case, 1
    // to 63 characters long, and must not start or end with a dash. "a..b" or a trailing dot
    // produces an empty label, which fails.
    if (!name || name->size() > 253 || !name->contains(u'.'))
        return false;
    const QStringList labels = name->split(u'.');
    return std::all_of(labels.begin(), labels.end(),
                       [](const QString& part) { return label.match(part).hasMatch(); });
}

bool validRealityKey(const Json& configuration) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
    const auto key = stringOf(member(configuration, "reality_public_key"));
    if (!key || !pattern.match(*key).hasMatch())
        return false;
    // The appended "=" turns the text into a padded 44-character block, which the strict decoder
    // accepts.
    const auto decoded = QByteArray::fromBase64Encoding(
        (*key + u'=').toLatin1(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32 || allZero(decoded.decoded))
        return false;
    // Encoding again without padding must reproduce the text. This rejects spellings whose last
    // character carries non-zero spare bits.
    const QByteArray again =
        decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QString::fromLatin1(again) == *key;
}

bool validShortId(const Json& configuration) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{16}")));
    const auto shortId = stringOf(member(configuration, "short_id"));
    return shortId && pattern.match(*shortId).hasMatch();
}

bool validHysteriaConfiguration(const Json& configuration) {
    // hasExactly runs first, and && stops at the first failing rule.
    return hasExactly(configuration, {"server", "server_port", "server_name"}) &&
           validProxyServer(configuration) && validPort(configuration) &&
           validServerName(configuration);
}

bool validRealityConfiguration(const Json& configuration) {
    return hasExactly(configuration,
                      {"server", "server_port", "server_name", "reality_public_key", "short_id"}) &&
           validProxyServer(configuration) && validPort(configuration) &&
           validServerName(configuration) && validRealityKey(configuration) &&
           validShortId(configuration);
}

// Equal when both are missing, or both present and equal.
bool sameMember(const Json& a, const Json& b, const char* name) {
    // Both missing gives true; exactly one missing gives false.
    const Json* left = member(a, name);
    const Json* right = member(b, name);
    if (left == nullptr || right == nullptr)
        return left == right;
    return *left == *right;
}

std::optional<Json> optionalMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    // Copies the member so it can be passed where an optional is expected.
    return value == nullptr ? std::nullopt : std::optional<Json>(*value);
}

// ---- lease answers ----

QString requiredString(const Json& object, const char* name) {
    // at throws when the member is missing, and get throws when it is not a string. _fromJson
    // turns these into invalid_response, while LeaseIntent::fromJson lets them escape.
    return QString::fromStdString(object.at(name).get<std::string>());
}

std::optional<LeaseState> leaseStateFromName(const QString& name) {
    // Looks names up through leaseStateName, so the spelling of each state is defined in one
    // place.
    for (LeaseState state :
         {LeaseState::reserved, LeaseState::active, LeaseState::revoking, LeaseState::closed}) {
        if (leaseStateName(state) == name)
            return state;
    }
    return std::nullopt;
}

QDateTime serviceTime(const QString& text) {
    // Text that is not ISO 8601 makes the parsed value invalid and is reported as a format error.
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid())
        throw FormatException(QStringLiteral("Invalid date format"));
    return parsed;
}

}  // namespace

// ---- identifiers ----

QByteArray secureRandomBytes(int count) {
    QByteArray bytes(count, '\0');
    // RAND_bytes returns 1 only on success. Any other result throws, so partly filled bytes are
    // never returned.
    if (crypto::RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) {
        throw std::runtime_error("secure random source unavailable");
    }
    return bytes;
}

QString newUuid4(const RandomBytes& random) {
    // Injected sources must return exactly the requested count; anything shorter throws.
    QByteArray bytes = random(16);
    if (bytes.size() != 16)
        throw std::runtime_error("random source returned a short read");
    // Forces the version nibble to 4 and the variant bits to 10. For example, byte 6 of 0xAB
    // becomes 0x4B and byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    // toHex yields 32 lower-case digits, split 8+4+4+4+12.
    const QString hex = QString::fromLatin1(bytes.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) +
           u'-' + hex.mid(20, 12);
}

// ---- key texts ----

std::optional<QByteArray> canonicalBase64(const QString& text, int byteCount) {
    // The padded length is 4 * ceil(n / 3): 32 bytes need 44 characters and 16 bytes need 24. Any
    // other length is rejected before decoding.
    if (byteCount <= 0 || text.size() != 4 * ((byteCount + 2) / 3))
        return std::nullopt;
    for (QChar c : text) {
        // Non-ASCII characters are rejected before toLatin1, so none can be converted into
        // something that decodes.
        if (c.unicode() > 0x7F)
            return std::nullopt;
    }
    // Characters outside the standard alphabet (including URL-safe "-" and "_") or misplaced
    // padding abort decoding.
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != byteCount)
        return std::nullopt;
    // Re-encoding must match exactly, which rejects texts that decode to the right bytes but have
    // non-zero spare bits.
    if (QString::fromLatin1(decoded.decoded.toBase64()) != text)
        return std::nullopt;
    return decoded.decoded;
}

bool isCanonicalBase64Key(const QString& text, int byteCount, bool nonZero) {
    const auto bytes = canonicalBase64(text, byteCount);
    // With nonZero false, an all-zero key is accepted as long as it is canonical.
    return bytes && !(nonZero && allZero(*bytes));
}

bool validKeyText(const QString& text) {
    return isCanonicalBase64Key(text, 32, true);
}

// ---- transport ----

bool validWireGuardTransport(const std::optional<Json>& value) {
    // None means plain WireGuard and is accepted.
    if (!value)
        return true;
    if (!hasExactly(*value, {"type", "version", "parameters"}))
        return false;
    // Type and version must match exactly; a missing or non-string value is none and fails.
    if (stringOf(member(*value, "type")) != QStringLiteral("amneziawg"))
        return false;
    if (stringOf(member(*value, "version")) != QStringLiteral("3.1"))
        return false;
    return validTransportParameters(member(*value, "parameters"));
}

bool sameWireGuardTransport(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (!a || !b)
        return !a && !b;
    // The at calls below rely on validation having proved that "parameters" and all twelve names
    // exist.
    if (!validWireGuardTransport(a) || !validWireGuardTransport(b))
        return false;
    const Json& left = a->at("parameters");
    const Json& right = b->at("parameters");
    // Compares parameter by parameter, so member order is ignored. Type and version are already
    // fixed by validation.
    return std::all_of(kTransportParameters.begin(), kTransportParameters.end(),
                       [&](const char* name) { return left.at(name) == right.at(name); });
}

// ---- client keys ----

QString _newClientKey(VpnProtocol protocol, const RandomBytes& random) {
    // Stays 0 only if the switch matches no case.
    int byteCount = 0;
    switch (protocol) {
        case VpnProtocol::vlessReality:
            return newUuid4(random);
        case VpnProtocol::hysteria2:
            byteCount = 32;
            break;
        case VpnProtocol::shadowsocks:
            byteCount = 16;
            break;
        case VpnProtocol::wireguard:
        case VpnProtocol::ikev2:
            throw std::invalid_argument("protocol has no client key");
    }
    QByteArray bytes;
    // Draws again whenever every byte is zero. A short read throws instead of looping.
    do {
        bytes = random(byteCount);
        if (bytes.size() != byteCount)
            throw std::runtime_error("random source returned a short read");
    } while (allZero(bytes));
    // Padded standard base64, the same form _validClientKey checks with isCanonicalBase64Key.
    return QString::fromLatin1(bytes.toBase64());
}

bool _validClientKey(VpnProtocol protocol, const QString& key) {
    switch (protocol) {
        case VpnProtocol::vlessReality:
            return isLowerUuidV4(key);
        case VpnProtocol::hysteria2:
            return isCanonicalBase64Key(key, 32, true);
        case VpnProtocol::shadowsocks:
            // A Shadowsocks key of sixteen zero bytes is accepted here, although _newClientKey
            // never produces one.
            return isCanonicalBase64Key(key, 16, false);
        case VpnProtocol::wireguard:
        case VpnProtocol::ikev2:
            return false;
    }
    return false;
}

// ---- intents ----

LeaseIntent LeaseIntent::fromJson(const Json& object) {
    if (!object.is_object())
        invalidIntent();
    const Json* transport = member(object, "wireguard_transport");
    // Seven members when "wireguard_transport" exists, even as null, and six otherwise. The at
    // calls below throw for any required name that is missing, so the member set is exact.
    if (object.size() != (transport != nullptr ? 7U : 6U))
        invalidIntent();

    LeaseIntent intent;
    intent.accountId = requiredString(object, "account_id");
    intent.deviceId = requiredString(object, "device_id");
    intent.requestKey = requiredString(object, "request_key");
    const auto protocol = vpnProtocolFromApiId(requiredString(object, "protocol"));
    if (!protocol || !isLeaseProtocol(*protocol))
        invalidIntent();
    intent.protocol = *protocol;

    // client_key and lease_id must exist but may be null. A non-null value that is not a string
    // throws in requiredString.
    const Json& clientKey = object.at("client_key");
    if (!clientKey.is_null())
        intent.clientKey = requiredString(object, "client_key");
    const Json& leaseId = object.at("lease_id");
    if (!leaseId.is_null())
        intent.leaseId = requiredString(object, "lease_id");
    // A transport present as null keeps the default name.
    if (transport != nullptr && !transport->is_null()) {
        intent.wireguardTransport = requiredString(object, "wireguard_transport");
    }

    if (!isWireGuardTransportName(intent.wireguardTransport))
        invalidIntent();
    // Only WireGuard may use a transport other than the default.
    if (intent.protocol != VpnProtocol::wireguard &&
        intent.wireguardTransport != QLatin1String(kWireGuardTransport)) {
        invalidIntent();
    }
    if (!isLowerUuidV4(intent.requestKey))
        invalidIntent();
    if (intent.leaseId && !isLowerUuidV4(*intent.leaseId))
        invalidIntent();
    // A WireGuard intent uses the device key and must not store a client key. Every other protocol
    // needs one in that protocol's form.
    if (intent.protocol == VpnProtocol::wireguard) {
        if (intent.clientKey)
            invalidIntent();
    } else if (!intent.clientKey || !_validClientKey(intent.protocol, *intent.clientKey)) {
        invalidIntent();
    }
    return intent;
}

Json LeaseIntent::toJson() const {
    Json object = Json::object();
    object["account_id"] = accountId.toStdString();
    object["device_id"] = deviceId.toStdString();
    object["protocol"] = apiId(protocol).toStdString();
    object["request_key"] = requestKey.toStdString();
    // Null is written instead of omitting the member, so fromJson's member count still matches.
    object["client_key"] = clientKey ? Json(clientKey->toStdString()) : Json(nullptr);
    object["lease_id"] = leaseId ? Json(leaseId->toStdString()) : Json(nullptr);
    // Omitting the default transport keeps six members, and fromJson restores the default when it
    // is absent. An AmneziaWG intent is written with seven.
    if (wireguardTransport != QLatin1String(kWireGuardTransport)) {
        object["wireguard_transport"] = wireguardTransport.toStdString();
    }
    return object;
}

// ---- leases ----

QString leaseStateName(LeaseState state) {
    switch (state) {
        case LeaseState::reserved:
            return QStringLiteral("reserved");
        case LeaseState::active:
            return QStringLiteral("active");
        case LeaseState::revoking:
            return QStringLiteral("revoking");
        case LeaseState::closed:
            return QStringLiteral("closed");
    }
    // An out-of-range state yields an empty name, which leaseStateFromName never matches.
    return {};
}

ClientLease ClientLease::_fromJson(const Json& object, const LeaseIntent& intent) {
    // ApiException passes through unchanged. Any other std::exception, such as a JSON type error
    // or a missing member, becomes invalid_response.
    try {
        return _validated(object, intent);
    } catch (const ApiException&) {
        throw;
    } catch (const std::exception&) {
        invalidResponse();
    }
}

ClientLease ClientLease::_validated(const Json& object, const LeaseIntent& intent) {
    // 1. Read the members the lease is made of.
    ClientLease lease;
    // Reads every required member first, so a missing or mistyped one throws before any rule is
    // checked.
    lease.leaseId = requiredString(object, "lease_id");
    lease.deviceId = requiredString(object, "device_id");
    const auto protocol = vpnProtocolFromApiId(requiredString(object, "protocol"));
    if (!protocol || !isLeaseProtocol(*protocol))
        invalidResponse();
    lease.protocol = *protocol;
    const QString stateText = requiredString(object, "state");
    lease.expiresAt = serviceTime(requiredString(object, "expires_at"));
    // A configuration present as null is treated as absent.
    if (const Json* configuration = member(object, "configuration");
        configuration != nullptr && !configuration->is_null()) {
        if (!configuration->is_object())
            invalidResponse();
        lease.configuration = *configuration;
    }

    // 2.-3. Envelope.
    if (!isInteger(member(object, "schema_version"), 1))
        invalidResponse();
    // connection_mode may be absent or null; any other value must be "app".
    if (const Json* mode = member(object, "connection_mode"); mode != nullptr && !mode->is_null()) {
        if (stringOf(mode) != QStringLiteral("app"))
            invalidResponse();
    }

    // 4.-6. It must be the lease the intent asked for.
    if (!isLowerUuidV4(lease.leaseId))
        invalidResponse();
    // An intent without a lease id (the first reservation) accepts any id; once known, the id must
    // match.
    if (intent.leaseId && *intent.leaseId != lease.leaseId)
        invalidResponse();
    if (lease.deviceId != intent.deviceId || lease.protocol != intent.protocol)
        invalidResponse();
    // The transport is compared only for WireGuard. Absent or null means the default, and a
    // non-string value throws in get.
    if (lease.protocol == VpnProtocol::wireguard) {
        QString transport = QString::fromLatin1(kWireGuardTransport);
        if (const Json* value = member(object, "wireguard_transport");
            value != nullptr && !value->is_null()) {
            transport = QString::fromStdString(value->get<std::string>());
        }
        if (transport != intent.wireguardTransport)
            invalidResponse();
    }

    // 7. State.
    const auto state = leaseStateFromName(stateText);
    // A state name outside the four known ones is rejected.
    if (!state)
        invalidResponse();
    lease.state = *state;

    // 8. Configuration, only while active and only in the protocol's exact shape.
    if (!lease.configuration)
        return lease;
    // For example, a revoking lease that carries a configuration is rejected, as is an active one
    // with the wrong members.
    if (lease.state != LeaseState::active || !lease._validConfiguration())
        invalidResponse();
    if (lease.protocol == VpnProtocol::wireguard) {
        // An AmneziaWG intent needs a transport object, and a plain WireGuard intent must have
        // none.
        const bool wantsAmnezia = intent.wireguardTransport == QLatin1String(kAmneziaWgTransport);
        if (lease.configuration->contains("transport") != wantsAmnezia)
            invalidResponse();
    }
    return lease;
}

bool ClientLease::_validConfiguration() const {
    if (!configuration)
        return false;
    // Validator exceptions become false, which keeps the never-throws contract.
    try {
        switch (protocol) {
            case VpnProtocol::wireguard:
                return validWireGuardConfiguration(*configuration);
            case VpnProtocol::shadowsocks:
                return validShadowsocksConfiguration(*configuration);
            case VpnProtocol::vlessReality:
                return validRealityConfiguration(*configuration);
            case VpnProtocol::hysteria2:
                return validHysteriaConfiguration(*configuration);
            case VpnProtocol::ikev2:
                return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    // Reached only for a protocol value outside the switch.
    return false;
}

// ---- comparisons ----

bool _sameWgConfiguration(const Json& old, const Json& fresh) {
    // Missing on both sides counts as equal. Arrays must match in order. A transport present but
    // invalid never equals anything.
    if (!old.is_object() || !fresh.is_object())
        return false;
    return sameMember(old, fresh, "endpoint") && sameMember(old, fresh, "server_public_key") &&
           sameWireGuardTransport(optionalMember(old, "transport"),
                                  optionalMember(fresh, "transport")) &&
           sameMember(old, fresh, "addresses") && sameMember(old, fresh, "dns") &&
           sameMember(old, fresh, "allowed_ips");
}

bool _sameClientKeyConfiguration(const Json& old, const Json& fresh) {
    // Equal sizes and every old key found in fresh with an equal value imply the same member set,
    // whatever the top-level order.
    if (!old.is_object() || !fresh.is_object() || old.size() != fresh.size())
        return false;
    for (const auto& entry : old.items()) {
        const auto it = fresh.find(entry.key());
        if (it == fresh.end() || *it != entry.value())
            return false;
    }
    return true;
}

}  // namespace kivo
