#include "host/lease_validation.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <compare>
#include <cstring>
#include <unordered_set>
#include "common/lazy_crypto.h"

namespace kivo::host {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

namespace {

using Json = nlohmann::ordered_json;
using KeySet = std::span<const std::string_view>;

constexpr uint64_t kMaxLeaseMilliseconds = 120000;
constexpr std::size_t kMaxExcludedRoutes = 8192;
constexpr std::size_t kMaxHostNameBytes = 253;
constexpr std::size_t kMaxClientKeyBytes = 128;
constexpr std::size_t kMaxCertificatePemBytes = 8192;
constexpr std::string_view kRoutingPolicyKey = "routing_policy";
constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

constexpr std::array<std::string_view, 4> kWireGuardLeaseKeys = {"lease_id", "remaining_access_ms",
                                                                 "configuration", "credentials"};
constexpr std::array<std::string_view, 5> kWireGuardConfigurationKeys = {
    "addresses", "dns", "allowed_ips", "endpoint", "server_public_key"};
constexpr std::array<std::string_view, 1> kWireGuardCredentialKeys = {"private_key"};
constexpr std::array<std::string_view, 3> kTransportKeys = {"type", "version", "parameters"};
constexpr std::array<std::string_view, 12> kTransportParameterKeys = {
    "jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4", "header_protection_key"};
constexpr std::array<std::string_view, 5> kProxyLeaseKeys = {
    "protocol", "lease_id", "remaining_access_ms", "configuration", "credentials"};
constexpr std::array<std::string_view, 1> kProxyCredentialKeys = {"client_key"};
constexpr std::array<std::string_view, 3> kRoutingPolicyKeys = {
    "schema_version", "excluded_applications", "excluded_routes"};
constexpr std::array<std::string_view, 4> kPacketProtocols = {"wireguard", "shadowsocks",
                                                              "vless_reality", "hysteria2"};

// What a proxy tunnel must always be able to reach through itself: its own addresses and its
// resolver. A route that bypasses the tunnel for them would cut the tunnel off.
const std::array<std::string, 3> kProxyProtectedAddresses = {"172.20.0.1", "fdfe:dcba:9876::1",
                                                             "1.1.1.1"};

LeaseError invalid() {
    return LeaseError::invalidConfiguration;
}

// ---- JSON shapes

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* textMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The object's keys, leaving out `ignored` when given, are exactly `keys` (which has no repeats).
bool hasExactKeys(const Json& object, KeySet keys, std::string_view ignored = {}) {
    if (!object.is_object()) {
        return false;
    }
    std::size_t matched = 0;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (!ignored.empty() && key == ignored) {
            continue;
        }
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            return false;
        }
        ++matched;
    }
    return matched == keys.size();
}

// Integer number: stored as an integer (not a boolean, not floating point), within the bounds.
std::optional<uint64_t> integerNumber(const Json* value, uint64_t min, uint64_t max) {
    if (!value) {
        return std::nullopt;
    }
    uint64_t number = 0;
    if (value->is_number_unsigned()) {
        number = value->get<uint64_t>();
    } else if (value->is_number_integer()) {
        const int64_t signedNumber = value->get<int64_t>();
        if (signedNumber < 0) {
            return std::nullopt;
        }
        number = static_cast<uint64_t>(signedNumber);
    } else {
        return std::nullopt;
    }
    if (number < min || number > max) {
        return std::nullopt;
    }
    return number;
}

// Integral number: any number without a fractional part, within the bounds. Bounds stay far
// below 2^53, so the comparison in double is exact.
std::optional<uint64_t> integralNumber(const Json* value, uint64_t min, uint64_t max) {
    if (value && value->is_number_float()) {
        const double number = value->get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) {
            return std::nullopt;
        }
        if (number < static_cast<double>(min) || number > static_cast<double>(max)) {
            return std::nullopt;
        }
        return static_cast<uint64_t>(number);
    }
    return integerNumber(value, min, max);
}

// Bytes that will reach another JSON reader (the tunnel extension) must mean one thing to every
// reader, so a document with a repeated key is not a JSON object we accept.
//
// The ordered object finds a key by walking its members, which makes reading a very wide object
// quadratic. No object of a lease document may have more than a dozen members (each is held to an
// exact member set), so members past kKeptMembers are read and checked for repeats but not kept:
// the object still fails its own member check, with its own error, at a fraction of the cost.
constexpr std::size_t kKeptMembers = 64;

std::optional<Json> parseDocument(std::string_view bytes) {
    // The key sets of the objects being read, by depth. The reader reports an object's start
    // at its own depth and its keys one deeper; it does not report the end of an object that is
    // not kept, so a start resets its depth's set instead of relying on ends.
    std::vector<std::unordered_set<std::string>> openObjects;
    bool repeatedKey = false;
    auto watchKeys = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            openObjects.resize(static_cast<std::size_t>(depth) + 1);
            openObjects.back().clear();
        } else if (event == Json::parse_event_t::key) {
            auto& keys = openObjects.at(static_cast<std::size_t>(depth) - 1);
            if (!keys.insert(parsed.get_ref<const std::string&>()).second) {
                repeatedKey = true;
                return false;
            }
            return keys.size() <= kKeptMembers;
        }
        return true;
    };
    Json document = Json::parse(bytes.begin(), bytes.end(), watchKeys, false);
    if (document.is_discarded() || repeatedKey) {
        return std::nullopt;
    }
    return document;
}

// ---- numbers in text

// Decimal digits only (leading zeros allowed), at most `max`.
std::optional<unsigned> parseUnsigned(std::string_view text, unsigned max) {
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

// A positive decimal written canonically: no sign, no leading zero.
std::optional<unsigned> parseCanonicalPositive(std::string_view text, unsigned max) {
    if (text.empty() || text.front() == '0') {
        return std::nullopt;
    }
    return parseUnsigned(text, max);
}

// ---- IP addresses

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};

    std::size_t size() const { return v6 ? 16 : 4; }
};

std::optional<IpAddress> parseIp(std::string_view text, int family) {
    // inet_pton reads a C string: an embedded NUL would hide the rest of the text from it.
    char buffer[64];
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IpAddress address;
    address.v6 = family == AF_INET6;
    if (inet_pton(family, buffer, address.bytes.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

std::optional<IpAddress> parseIPv4(std::string_view text) {
    return parseIp(text, AF_INET);
}
std::optional<IpAddress> parseIPv6(std::string_view text) {
    return parseIp(text, AF_INET6);
}

std::optional<IpAddress> parseIpAny(std::string_view text) {
    if (auto v4 = parseIPv4(text)) {
        return v4;
    }
    return parseIPv6(text);
}

// An IPv4 literal written exactly as renderIPv4 writes it: four decimal octets up to 255, no
// leading zeros. Whatever this accepts, inet_pton reads as the same address and renders back to
// the same text; whatever it refuses goes to the general reader.
std::optional<IpAddress> parseCanonicalIPv4(std::string_view text) {
    IpAddress address;
    std::size_t at = 0;
    for (std::size_t octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (at >= text.size() || text[at] != '.') {
                return std::nullopt;
            }
            ++at;
        }
        const std::size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        address.bytes[octet] = static_cast<uint8_t>(value);
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return address;
}

// Room for the longest rendering ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").
using RenderBuffer = std::array<char, 48>;

std::size_t renderIPv4(const IpAddress& address, RenderBuffer& out) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            out[length++] = '.';
        }
        const unsigned octet = address.bytes[i];
        if (octet >= 100) {
            out[length++] = static_cast<char>('0' + octet / 100);
        }
        if (octet >= 10) {
            out[length++] = static_cast<char>('0' + octet / 10 % 10);
        }
        out[length++] = static_cast<char>('0' + octet % 10);
    }
    return length;
}

// RFC 5952: lower-case hexadecimal, no leading zeros, the first longest run of two or more zero
// groups as "::", and never the dotted IPv4 tail that inet_ntop writes for some prefixes. The
// client writes routes this way, so the host must read them the same way.
std::size_t renderIPv6(const IpAddress& address, RenderBuffer& out) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = (unsigned{address.bytes[2 * i]} << 8) | address.bytes[2 * i + 1];
    }
    std::size_t bestStart = 8, bestLength = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && groups[i + run] == 0) {
            ++run;
        }
        if (run > bestLength) {
            bestStart = i;
            bestLength = run;
        }
        i += run == 0 ? 1 : run;
    }
    if (bestLength < 2) {
        bestStart = 8;
        bestLength = 0;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i >= bestStart && i < bestStart + bestLength) {
            if (i == bestStart) {
                out[length++] = ':';
                out[length++] = ':';
            }
            continue;
        }
        if (length > 0 && out[length - 1] != ':') {
            out[length++] = ':';
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out[length++] = kHex[digit];
                started = true;
            }
        }
    }
    return length;
}

bool rendersAs(const IpAddress& address, std::string_view text) {
    RenderBuffer buffer;
    const std::size_t length =
        address.v6 ? renderIPv6(address, buffer) : renderIPv4(address, buffer);
    return std::string_view(buffer.data(), length) == text;
}

// ---- base64

int base64Digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t fill = 0;
    while (fill < text.size() && text[text.size() - 1 - fill] == '=') {
        ++fill;
    }
    if (fill > 2) {
        return std::nullopt;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - fill; ++i) {
        const int digit = base64Digit(static_cast<unsigned char>(text[i]));
        if (digit < 0) {
            return std::nullopt;
        }
        accumulator = (accumulator << 6) | static_cast<uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    return bytes;
}

std::string encodeBase64(const std::vector<unsigned char>& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = crypto::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                               bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Decodes text that is the one standard spelling of its bytes; anything else is refused.
std::optional<std::vector<unsigned char>> decodeCanonicalBase64(std::string_view text) {
    if (text.size() > INT_MAX / 2) {
        return std::nullopt;
    }
    auto bytes = decodeBase64(text);
    if (!bytes || encodeBase64(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

bool anyNonZero(const std::vector<unsigned char>& bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
}

// base64url without fill, as the REALITY public key is written: 43 characters for 32 bytes.
bool isRealityPublicKey(std::string_view text) {
    if (text.size() != 43) {
        return false;
    }
    std::string standard(text);
    for (char& c : standard) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        } else if (!plain) {
            return false;
        }
    }
    standard += '=';
    return isCanonicalBase64Key(standard, 32, true);
}

// ---- text rules

bool isAsciiWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimWhiteSpace(std::string_view text) {
    while (!text.empty() && isAsciiWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isAsciiWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Lines split at "\n", "\r\n" or "\r".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') {
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool isDigitsAndDots(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool isHostLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool isHexDigit(char c, bool upperAllowed) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (upperAllowed && c >= 'A' && c <= 'F');
}

bool isUuidShape(std::string_view text, bool upperAllowed) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i], upperAllowed)) {
            return false;
        }
    }
    return true;
}

bool isOneOf(std::string_view text, KeySet choices) {
    return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// ---- WireGuard configuration values

// An interface address: "address/prefix" with a prefix within the address family's width.
bool isInterfaceAddress(std::string_view text, std::string_view& addressPart) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
        return false;
    }
    const auto prefix = parseUnsigned(text.substr(slash + 1), 255);
    if (!prefix) {
        return false;
    }
    addressPart = text.substr(0, slash);
    if (parseIPv4(addressPart)) {
        return *prefix <= 32;
    }
    return parseIPv6(addressPart) && *prefix <= 128;
}

bool isEndpoint(std::string_view text) {
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || !parseIPv6(text.substr(1, close - 1))) {
            return false;
        }
        const auto rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') {
            return false;
        }
        port = rest.substr(1);
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos ||
            text.find(':', colon + 1) != std::string_view::npos ||
            !parseIPv4(text.substr(0, colon))) {
            return false;
        }
        port = text.substr(colon + 1);
    }
    const auto number = parseUnsigned(port, 65535);
    return number && *number != 0;
}

bool isDefaultRoutePair(const Json* allowedIps) {
    if (!allowedIps || !allowedIps->is_array() || allowedIps->size() != 2) {
        return false;
    }
    const Json& first = (*allowedIps)[0];
    const Json& second = (*allowedIps)[1];
    if (!first.is_string() || !second.is_string()) {
        return false;
    }
    return (first == "0.0.0.0/0" && second == "::/0") || (first == "::/0" && second == "0.0.0.0/0");
}

// A list of `min` to `max` texts, each passing `accept`.
template <typename Accept>
bool isTextList(const Json* list, std::size_t min, std::size_t max, Accept accept) {
    if (!list || !list->is_array() || list->size() < min || list->size() > max) {
        return false;
    }
    return std::all_of(list->begin(), list->end(), [&](const Json& item) {
        return item.is_string() && accept(item.get_ref<const std::string&>());
    });
}

std::vector<std::string> textsOf(const Json& list) {
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const Json& item : list) {
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// ---- AmneziaWG header ranges

struct HeaderRange {
    uint64_t low = 0;
    uint64_t high = 0;
};

std::optional<uint64_t> parseHeaderValue(std::string_view text) {
    if (text.empty() || text.size() > 10 || text.front() == '0') {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// "value" or "low-high", low at least 5, high not below low and within 32 bits.
std::optional<HeaderRange> parseHeaderRange(std::string_view text) {
    const auto dash = text.find('-');
    const auto low = parseHeaderValue(text.substr(0, dash));
    const auto high =
        dash == std::string_view::npos ? low : parseHeaderValue(text.substr(dash + 1));
    if (!low || !high || *low < 5 || *high < *low || *high > UINT32_MAX) {
        return std::nullopt;
    }
    return HeaderRange{*low, *high};
}

bool headerRangesAreDisjoint(const Json& parameters) {
    std::vector<HeaderRange> seen;
    for (const std::string_view key : {"h1", "h2", "h3", "h4"}) {
        const std::string* text = textMember(parameters, key);
        const auto range = text ? parseHeaderRange(*text) : std::nullopt;
        if (!range) {
            return false;
        }
        for (const HeaderRange& earlier : seen) {
            if (range->low <= earlier.high && earlier.low <= range->high) {
                return false;
            }
        }
        seen.push_back(*range);
    }
    return true;
}

bool areTransportParameters(const Json* parameters) {
    if (!parameters || !hasExactKeys(*parameters, kTransportParameterKeys)) {
        return false;
    }
    const auto jc = integerNumber(member(*parameters, "jc"), 0, 10);
    const auto jmin = integerNumber(member(*parameters, "jmin"), 0, 1024);
    const auto jmax = integerNumber(member(*parameters, "jmax"), 0, 1024);
    if (!jc || !jmin || !jmax || *jmax < *jmin) {
        return false;
    }
    for (const std::string_view key : {"s1", "s2", "s3", "s4"}) {
        if (!integerNumber(member(*parameters, key), 12, 128)) {
            return false;
        }
    }
    if (!headerRangesAreDisjoint(*parameters)) {
        return false;
    }
    const std::string* key = textMember(*parameters, "header_protection_key");
    return key && isCanonicalBase64Key(*key, 32, true);
}

// ---- routing policy

struct Route {
    IpAddress address;
    unsigned prefix = 0;
};

uint8_t maskByte(unsigned prefix, std::size_t index) {
    const unsigned before = static_cast<unsigned>(index) * 8;
    const unsigned kept = prefix <= before ? 0 : std::min(8u, prefix - before);
    return kept == 0 ? 0 : static_cast<uint8_t>(0xFFu << (8 - kept));
}

std::optional<Route> parseRoute(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view addressText = text.substr(0, slash);
    const auto prefix = parseCanonicalPositive(text.substr(slash + 1), 128);
    if (!prefix || addressText.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    // Most routes are IPv4 in their standard rendering, which is read here in one pass; any
    // other text takes the general reader and the rendering comparison.
    auto address = parseCanonicalIPv4(addressText);
    if (!address) {
        address = parseIpAny(addressText);
        if (!address || !rendersAs(*address, addressText)) {
            return std::nullopt;
        }
    }
    if (*prefix > 8 * address->size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < address->size(); ++i) {
        if ((address->bytes[i] & static_cast<uint8_t>(~maskByte(*prefix, i))) != 0) {
            return std::nullopt;
        }
    }
    return Route{*address, *prefix};
}

bool routeContains(const Route& route, const IpAddress& address) {
    if (route.address.v6 != address.v6) {
        return false;
    }
    for (std::size_t i = 0; i < address.size(); ++i) {
        if ((address.bytes[i] & maskByte(route.prefix, i)) != route.address.bytes[i]) {
            return false;
        }
    }
    return true;
}

bool isSchemaVersionOne(const Json* value) {
    if (!value || !value->is_number()) {
        return false;
    }
    return value->is_number_float() ? value->get<double>() == 1.0
                                    : integerNumber(value, 1, 1).has_value();
}

bool isEmptyList(const Json* value) {
    return value && value->is_array() && value->empty();
}

// Only the routes are applied here: a policy that excludes applications cannot be honoured.
bool excludesNoApplications(const Json& policy) {
    if (!isEmptyList(member(policy, "excluded_applications"))) {
        return false;
    }
    const Json* signatures = member(policy, "application_signatures");
    return !signatures || (signatures->is_object() && signatures->empty());
}

// Routes in canonical form are the same route exactly when their texts are the same, so repeats
// are found among the parsed routes, sorted by family, address and prefix, without hashing
// every text.
struct RouteKey {
    uint64_t high = 0;
    uint64_t low = 0;
    unsigned familyAndPrefix = 0;

    auto operator<=>(const RouteKey&) const = default;
};

RouteKey keyOf(const Route& route) {
    RouteKey key;
    for (std::size_t i = 0; i < 8; ++i) {
        key.high = key.high << 8 | route.address.bytes[i];
        key.low = key.low << 8 | route.address.bytes[i + 8];
    }
    key.familyAndPrefix = (route.address.v6 ? 256u : 0u) | route.prefix;
    return key;
}

bool routesAreAcceptable(const Json& routes, std::span<const IpAddress> protectedAddresses) {
    std::vector<RouteKey> keys;
    keys.reserve(routes.size());
    for (const Json& item : routes) {
        if (!item.is_string()) {
            return false;
        }
        const auto route = parseRoute(item.get_ref<const std::string&>());
        if (!route) {
            return false;
        }
        for (const IpAddress& address : protectedAddresses) {
            if (routeContains(*route, address)) {
                return false;
            }
        }
        keys.push_back(keyOf(*route));
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// ---- proxy configuration values

bool isProxyServer(std::string_view server) {
    if (parseIpAny(server) || isDigitsAndDots(server)) {
        return isPublicAddressLiteral(server);
    }
    return isHostName(server);
}

bool isOneDerCertificate(const std::vector<unsigned char>& der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) {
        return false;
    }
    const unsigned char* cursor = der.data();
    X509* certificate = crypto::d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!certificate) {
        // A refused input is an expected outcome here, not an error for the next OpenSSL caller.
        crypto::ERR_clear_error();
        return false;
    }
    const bool consumedAll = cursor == der.data() + der.size();
    crypto::X509_free(certificate);
    return consumedAll;
}

// Empty, or one PEM certificate block whose body is canonical base64 of a DER certificate.
bool isCertificateAuthorityPem(std::string_view pem) {
    if (pem.empty()) {
        return true;
    }
    if (pem.size() > kMaxCertificatePemBytes) {
        return false;
    }
    const auto lines = splitLines(trimWhiteSpace(pem));
    if (lines.size() < 3 || lines.front() != kBeginCertificate || lines.back() != kEndCertificate) {
        return false;
    }
    std::string body;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        body += lines[i];
    }
    const auto der = decodeCanonicalBase64(body);
    return der && isOneDerCertificate(*der);
}

bool isClientKeyFor(std::string_view protocol, const std::string& clientKey) {
    if (protocol == "shadowsocks") {
        return isCanonicalBase64Key(clientKey, 16, true);
    }
    if (protocol == "vless_reality") {
        return isLowerCaseUuidV4(clientKey);
    }
    return isCanonicalBase64Key(clientKey, 32, true);
}

// The protocol's own configuration values: checked, and copied into `profile`; `allowed`
// collects the keys the configuration may carry.
bool acceptProtocolValues(std::string_view protocol, const Json& configuration,
                          std::vector<std::string_view>& allowed, Json& profile) {
    auto take = [&](std::string_view key) {
        allowed.push_back(key);
        profile[std::string(key)] = *member(configuration, key);
    };
    if (protocol == "shadowsocks") {
        const std::string* method = textMember(configuration, "method");
        if (!method || *method != "2022-blake3-aes-128-gcm") {
            return false;
        }
        take("method");
        return true;
    }
    if (protocol == "vless_reality") {
        const std::string* realityKey = textMember(configuration, "reality_public_key");
        const std::string* shortId = textMember(configuration, "short_id");
        if (!realityKey || !isRealityPublicKey(*realityKey) || !shortId || shortId->size() != 16 ||
            !std::all_of(shortId->begin(), shortId->end(),
                         [](char c) { return isHexDigit(c, false); })) {
            return false;
        }
    }
    if (protocol == "hysteria2" && member(configuration, "certificate_authority_pem")) {
        const std::string* pem = textMember(configuration, "certificate_authority_pem");
        if (!pem || !isCertificateAuthorityPem(*pem)) {
            return false;
        }
    }
    const std::string* serverName = textMember(configuration, "server_name");
    if (!serverName || !isHostName(*serverName)) {
        return false;
    }
    take("server_name");
    if (protocol == "vless_reality") {
        take("reality_public_key");
        take("short_id");
    } else if (member(configuration, "certificate_authority_pem")) {
        take("certificate_authority_pem");
    }
    return true;
}

LeaseCheck<WireGuardLease> checkWireGuardLeaseRules(const Json& document) {
    if (!hasExactKeys(document, kWireGuardLeaseKeys, kRoutingPolicyKey)) {
        return invalid();
    }
    const std::string* leaseId = textMember(document, "lease_id");
    if (!leaseId || !isUuidText(*leaseId)) {
        return invalid();
    }
    const auto milliseconds =
        integralNumber(member(document, "remaining_access_ms"), 1, kMaxLeaseMilliseconds);
    if (!milliseconds) {
        return invalid();
    }
    const Json& configuration = *member(document, "configuration");
    if (!hasExactKeys(configuration, kWireGuardConfigurationKeys, "transport")) {
        return invalid();
    }
    std::vector<std::string> protectedAddresses;
    std::vector<std::string> interfaceAddresses;
    const bool addressesValid =
        isTextList(member(configuration, "addresses"), 1, 16, [&](std::string_view text) {
            std::string_view address;
            if (!isInterfaceAddress(text, address)) {
                return false;
            }
            interfaceAddresses.emplace_back(address);
            return true;
        });
    if (!addressesValid) {
        return invalid();
    }
    if (!isTextList(member(configuration, "dns"), 1, 4,
                    [](std::string_view text) { return parseIpAny(text).has_value(); })) {
        return invalid();
    }
    if (!isDefaultRoutePair(member(configuration, "allowed_ips"))) {
        return invalid();
    }
    const std::string* endpoint = textMember(configuration, "endpoint");
    if (!endpoint || !isEndpoint(*endpoint)) {
        return invalid();
    }
    const std::string* serverKey = textMember(configuration, "server_public_key");
    if (!serverKey || !isCanonicalBase64Key(*serverKey, 32, false)) {
        return invalid();
    }
    const Json& credentials = *member(document, "credentials");
    const std::string* privateKey = textMember(credentials, "private_key");
    if (!hasExactKeys(credentials, kWireGuardCredentialKeys) || !privateKey ||
        !isCanonicalBase64Key(*privateKey, 32, false)) {
        return invalid();
    }
    WireGuardLease lease;
    lease.dns = textsOf(*member(configuration, "dns"));
    protectedAddresses = lease.dns;
    protectedAddresses.insert(protectedAddresses.end(), interfaceAddresses.begin(),
                              interfaceAddresses.end());
    auto routes = checkRoutingPolicy(member(document, kRoutingPolicyKey), protectedAddresses);
    if (!routes) {
        return LeaseError::invalidRoutingPolicy;
    }
    auto transport = checkTransport(member(configuration, "transport"));
    if (!transport) {
        return invalid();
    }
    lease.id = *leaseId;
    lease.milliseconds = *milliseconds;
    lease.addresses = textsOf(*member(configuration, "addresses"));
    lease.endpoint = *endpoint;
    lease.serverKey = *serverKey;
    lease.privateKey = *privateKey;
    lease.excludedRoutes = std::move(routes).value();
    lease.amneziaWG = std::move(transport).value();
    return lease;
}

}  // namespace

// ---- value rules

bool isCanonicalBase64Key(std::string_view text, std::size_t size, bool nonZero) {
    if (text.size() != 4 * ((size + 2) / 3)) {
        return false;
    }
    const auto bytes = decodeCanonicalBase64(text);
    return bytes && bytes->size() == size && (!nonZero || anyNonZero(*bytes));
}

bool isHostName(std::string_view text) {
    if (text.size() > kMaxHostNameBytes || text.find('.') == std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        if (!isHostLabel(text.substr(start, dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool isPublicAddressLiteral(std::string_view text) {
    if (text.find('%') != std::string_view::npos) {
        return false;
    }
    if (const auto v4 = parseIPv4(text)) {
        const auto& b = v4->bytes;
        const bool reserved = b[0] == 0 || b[0] == 127 || b[0] >= 224;
        const bool linkLocal = b[0] == 169 && b[1] == 254;
        return rendersAs(*v4, text) && !reserved && !linkLocal;
    }
    const auto v6 = parseIPv6(text);
    if (!v6 || !rendersAs(*v6, text)) {
        return false;
    }
    const auto& b = v6->bytes;
    const bool zeroUpTo15 =
        std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
    const bool unspecified = zeroUpTo15 && b[15] == 0;
    const bool loopback = zeroUpTo15 && b[15] == 1;
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    const bool multicast = b[0] == 0xff;
    const bool v4Mapped =
        std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
        b[11] == 0xff;
    return !unspecified && !loopback && !linkLocal && !multicast && !v4Mapped;
}

bool isUuidText(std::string_view text) {
    return isUuidShape(text, true);
}

bool isLowerCaseUuidV4(std::string_view text) {
    return isUuidShape(text, false) && text[14] == '4' &&
           (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// ---- checks

LeaseCheck<std::vector<std::string>> checkRoutingPolicy(
    const nlohmann::ordered_json* policy, std::span<const std::string> protectedAddresses) {
    if (!policy) {
        return std::vector<std::string>{};
    }
    if (!hasExactKeys(*policy, kRoutingPolicyKeys, "application_signatures") ||
        !isSchemaVersionOne(member(*policy, "schema_version")) ||
        !excludesNoApplications(*policy)) {
        return LeaseError::invalidRoutingPolicy;
    }
    const Json& routes = *member(*policy, "excluded_routes");
    if (!routes.is_array() || routes.size() > kMaxExcludedRoutes) {
        return LeaseError::invalidRoutingPolicy;
    }
    std::vector<IpAddress> guarded;
    for (const std::string& text : protectedAddresses) {
        if (auto address = parseIpAny(text)) {
            guarded.push_back(*address);
        }
    }
    if (!routesAreAcceptable(routes, guarded)) {
        return LeaseError::invalidRoutingPolicy;
    }
    return textsOf(routes);
}

LeaseCheck<std::optional<std::string>> checkTransport(const nlohmann::ordered_json* transport) {
    if (!transport) {
        return std::optional<std::string>{};
    }
    const std::string* type = textMember(*transport, "type");
    const std::string* version = textMember(*transport, "version");
    if (!hasExactKeys(*transport, kTransportKeys) || !type || *type != "amneziawg" || !version ||
        *version != "3.1" || !areTransportParameters(member(*transport, "parameters"))) {
        return invalid();
    }
    return std::optional<std::string>(kAmneziaWGTransport);
}

LeaseCheck<WireGuardLease> checkWireGuardLease(std::string_view document) {
    const auto parsed = parseDocument(document);
    if (!parsed) {
        return invalid();
    }
    return checkWireGuardObject(*parsed);
}

LeaseCheck<WireGuardLease> checkWireGuardLeaseTransportFirst(std::string_view document) {
    const auto parsed = parseDocument(document);
    if (!parsed) {
        return invalid();
    }
    return checkWireGuardObjectTransportFirst(*parsed);
}

LeaseCheck<WireGuardLease> checkWireGuardObject(const nlohmann::ordered_json& document) {
    return checkWireGuardLeaseRules(document);
}

LeaseCheck<WireGuardLease> checkWireGuardObjectTransportFirst(
    const nlohmann::ordered_json& document) {
    const Json* configuration = member(document, "configuration");
    if (configuration && !checkTransport(member(*configuration, "transport"))) {
        return invalid();
    }
    return checkWireGuardLeaseRules(document);
}

LeaseCheck<ProxyLease> checkProxyLease(const nlohmann::ordered_json& document) {
    if (!hasExactKeys(document, kProxyLeaseKeys, kRoutingPolicyKey)) {
        return invalid();
    }
    const std::string* protocol = textMember(document, "protocol");
    if (!protocol || !isOneOf(*protocol, std::span(kPacketProtocols).subspan(1))) {
        return invalid();
    }
    const std::string* leaseId = textMember(document, "lease_id");
    if (!leaseId || !isLowerCaseUuidV4(*leaseId)) {
        return invalid();
    }
    const auto milliseconds =
        integerNumber(member(document, "remaining_access_ms"), 1, kMaxLeaseMilliseconds);
    if (!milliseconds) {
        return invalid();
    }
    const Json& configuration = *member(document, "configuration");
    const Json& credentials = *member(document, "credentials");
    const std::string* clientKey = textMember(credentials, "client_key");
    if (!configuration.is_object() || !hasExactKeys(credentials, kProxyCredentialKeys) ||
        !clientKey || clientKey->size() > kMaxClientKeyBytes) {
        return invalid();
    }
    const std::string* server = textMember(configuration, "server");
    if (!server || !isProxyServer(*server)) {
        return invalid();
    }
    const auto port = integerNumber(member(configuration, "server_port"), 1, 65535);
    if (!port) {
        return invalid();
    }
    auto routes = checkRoutingPolicy(member(document, kRoutingPolicyKey), kProxyProtectedAddresses);
    if (!routes) {
        return LeaseError::invalidRoutingPolicy;
    }
    std::vector<std::string_view> allowed = {"server", "server_port"};
    Json profile = Json::object();
    profile["protocol"] = *protocol;
    profile["server_port"] = *port;
    if (!acceptProtocolValues(*protocol, configuration, allowed, profile) ||
        !isClientKeyFor(*protocol, *clientKey) || !hasExactKeys(configuration, allowed)) {
        return invalid();
    }
    ProxyLease lease;
    lease.id = *leaseId;
    lease.protocolID = *protocol;
    lease.milliseconds = *milliseconds;
    lease.server = *server;
    lease.port = static_cast<uint16_t>(*port);
    lease.secret = *clientKey;
    lease.excludedRoutes = std::move(routes).value();
    lease.profile = std::move(profile);
    return lease;
}

LeaseCheck<PacketLeaseIdentity> checkLeaseIdentity(std::string_view protocolID,
                                                   std::string_view leaseID,
                                                   std::string_view nonce) {
    if (!isOneOf(protocolID, kPacketProtocols) || !isUuidText(leaseID) ||
        !isLowerCaseUuidV4(nonce)) {
        return invalid();
    }
    return PacketLeaseIdentity{std::string(protocolID), std::string(leaseID), std::string(nonce)};
}

}  // namespace kivo::host
