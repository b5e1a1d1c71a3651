#include "client/client_config.h"

#include <QElapsedTimer>
#include <memory>

#include "client/errors.h"

namespace kivo {

using Json = nlohmann::ordered_json;

MonotonicClock startStopwatch() {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] {
        return std::chrono::duration_cast<Duration>(
            std::chrono::nanoseconds(timer->nsecsElapsed()));
    };
}

QString apiId(VpnProtocol protocol) {
    switch (protocol) {
        case VpnProtocol::ikev2:
            return QStringLiteral("ikev2");
        case VpnProtocol::wireguard:
            return QStringLiteral("wireguard");
        case VpnProtocol::shadowsocks:
            return QStringLiteral("shadowsocks");
        case VpnProtocol::vlessReality:
            return QStringLiteral("vless_reality");
        case VpnProtocol::hysteria2:
            return QStringLiteral("hysteria2");
    }
    return {};
}

QString label(VpnProtocol protocol) {
    switch (protocol) {
        case VpnProtocol::ikev2:
            return QStringLiteral("IKEv2");
        case VpnProtocol::wireguard:
            return QStringLiteral("WireGuard");
        case VpnProtocol::shadowsocks:
            return QStringLiteral("Shadowsocks");
        case VpnProtocol::vlessReality:
            return QStringLiteral("VLESS + REALITY");
        case VpnProtocol::hysteria2:
            return QStringLiteral("Hysteria 2");
    }
    return {};
}

std::optional<VpnProtocol> vpnProtocolFromApiId(const QString& id) {
    for (VpnProtocol protocol : kAllVpnProtocols) {
        if (apiId(protocol) == id)
            return protocol;
    }
    return std::nullopt;
}

bool usesClientKey(VpnProtocol protocol) {
    return protocol == VpnProtocol::shadowsocks || protocol == VpnProtocol::vlessReality ||
           protocol == VpnProtocol::hysteria2;
}

QString stateName(VpnState state) {
    switch (state) {
        case VpnState::disconnected:
            return QStringLiteral("disconnected");
        case VpnState::connecting:
            return QStringLiteral("connecting");
        case VpnState::connected:
            return QStringLiteral("connected");
        case VpnState::disconnecting:
            return QStringLiteral("disconnecting");
        case VpnState::failed:
            return QStringLiteral("failed");
        case VpnState::unknown:
            return QStringLiteral("unknown");
    }
    return {};
}

std::optional<VpnState> vpnStateFromName(const QString& name) {
    for (VpnState state : kAllVpnStates) {
        if (stateName(state) == name)
            return state;
    }
    return std::nullopt;
}

namespace {

// A member of the wrong type is a decoding failure, not one of the named format errors.
[[noreturn]] void throwTypeError(const std::string& what) {
    throw Json::type_error::create(302, what, nullptr);
}

// The member under `key`, or null when absent. `object` must be a JSON object.
const Json& memberOrNull(const Json& object, const char* key) {
    static const Json kNull;
    if (!object.is_object())
        throwTypeError(std::string("expected an object holding ") + key);
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

bool isInteger(const Json& value, qint64 expected) {
    if (value.is_number_unsigned()) {
        return expected >= 0 && value.get<quint64>() == static_cast<quint64>(expected);
    }
    return value.is_number_integer() && value.get<qint64>() == expected;
}

qint64 integerMember(const Json& object, const char* key) {
    const Json& value = memberOrNull(object, key);
    if (!value.is_number_integer())
        throwTypeError(std::string(key) + " must be an integer");
    if (value.is_number_unsigned() &&
        value.get<quint64>() > static_cast<quint64>(std::numeric_limits<qint64>::max())) {
        throwTypeError(std::string(key) + " is out of range");
    }
    return value.get<qint64>();
}

bool boolMember(const Json& object, const char* key) {
    const Json& value = memberOrNull(object, key);
    if (!value.is_boolean())
        throwTypeError(std::string(key) + " must be a boolean");
    return value.get<bool>();
}

QDateTime dateTimeMember(const Json& object, const char* key) {
    const Json& value = memberOrNull(object, key);
    if (!value.is_string())
        throwTypeError(std::string(key) + " must be a string");
    const QDateTime parsed =
        QDateTime::fromString(QString::fromStdString(value.get<std::string>()), Qt::ISODateWithMs);
    if (!parsed.isValid())
        throw FormatException(QStringLiteral("Invalid date format"));
    return parsed;
}

std::optional<QString> optionalStringMember(const Json& object, const char* key) {
    const Json& value = memberOrNull(object, key);
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        throwTypeError(std::string(key) + " must be a string or null");
    return QString::fromStdString(value.get<std::string>());
}

QStringList checkedWireGuardTransports(const Json& value) {
    const FormatException invalid(QStringLiteral("Invalid WireGuard transports"));
    if (!value.is_array())
        throw invalid;
    QStringList transports;
    for (const Json& member : value) {
        if (!member.is_string())
            throw invalid;
        const QString transport = QString::fromStdString(member.get<std::string>());
        if (transport != QLatin1String(kWireGuardTransport) &&
            transport != QLatin1String(kAmneziaWgTransport)) {
            throw invalid;
        }
        if (transports.contains(transport))
            throw invalid;
        transports << transport;
    }
    return transports;
}

// The service may name transports explicitly (even as null, which is refused); without the
// member an enabled WireGuard means plain WireGuard.
QStringList wireGuardTransportsOf(const Json& element) {
    const auto it = element.find("wireguard_transports");
    if (it != element.end())
        return checkedWireGuardTransports(*it);
    const Json& enabled = memberOrNull(element, "enabled");
    if (enabled.is_boolean() && enabled.get<bool>())
        return {QLatin1String(kWireGuardTransport)};
    return {};
}

ProtocolConfig protocolEntry(VpnProtocol protocol, const Json& element) {
    ProtocolConfig entry;
    entry.protocol = protocol;
    if (protocol == VpnProtocol::wireguard)
        entry.wireguardTransports = wireGuardTransportsOf(element);
    const bool enabled = boolMember(element, "enabled");
    entry.enabled = enabled || !entry.wireguardTransports.isEmpty();
    const Json& configuration = memberOrNull(element, "configuration");
    if (configuration.is_object()) {
        entry.configuration = configuration;
    } else if (!configuration.is_null()) {
        throwTypeError("configuration must be an object or null");
    }
    return entry;
}

std::map<VpnProtocol, ProtocolConfig> protocolEntries(const Json& list) {
    if (!list.is_array())
        throwTypeError("protocols must be a list");
    std::map<VpnProtocol, ProtocolConfig> entries;
    for (const Json& element : list) {
        if (!element.is_object())
            throwTypeError("a protocol must be an object");
        const Json& id = memberOrNull(element, "id");
        // Protocols this client does not know are the service's business, not an error.
        if (!id.is_string())
            continue;
        const auto protocol = vpnProtocolFromApiId(QString::fromStdString(id.get<std::string>()));
        if (!protocol)
            continue;
        if (entries.contains(*protocol))
            throw FormatException(QStringLiteral("Duplicate protocol"));
        entries.emplace(*protocol, protocolEntry(*protocol, element));
    }
    return entries;
}

}  // namespace

ClientConfig::ClientConfig(std::optional<QString> accountId, bool active, QDateTime expiresAt,
                           QDateTime serverTime, qint64 connectionLimit,
                           std::map<VpnProtocol, ProtocolConfig> protocols)
    : accountId_(std::move(accountId)),
      active_(active),
      expiresAt_(std::move(expiresAt)),
      serverTime_(std::move(serverTime)),
      connectionLimit_(connectionLimit),
      protocols_(std::move(protocols)) {}

ClientConfig ClientConfig::fromJson(const Json& object) {
    if (!isInteger(memberOrNull(object, "schema_version"), 1)) {
        throw FormatException(QStringLiteral("Unsupported client configuration"));
    }
    auto accountId = optionalStringMember(object, "account_id");
    const Json& access = memberOrNull(object, "access");
    if (!access.is_object())
        throwTypeError("access must be an object");
    const bool active = boolMember(access, "active");
    QDateTime expiresAt = dateTimeMember(access, "expires_at");
    QDateTime serverTime = dateTimeMember(object, "server_time");
    const qint64 connectionLimit = integerMember(access, "connection_limit");
    if (connectionLimit < 0 || (connectionLimit == 0 && active)) {
        throw FormatException(QStringLiteral("Invalid access limit"));
    }
    auto protocols = protocolEntries(memberOrNull(object, "protocols"));
    return ClientConfig(std::move(accountId), active, std::move(expiresAt), std::move(serverTime),
                        connectionLimit, std::move(protocols));
}

const ProtocolConfig* ClientConfig::protocol(VpnProtocol protocol) const {
    const auto it = protocols_.find(protocol);
    return it == protocols_.end() ? nullptr : &it->second;
}

Duration ClientConfig::remainingAtFetch() const {
    return std::chrono::milliseconds(serverTime_.msecsTo(expiresAt_));
}

Duration ClientConfig::leaseLeft(const QDateTime& leaseEnd, Duration configAge) const {
    return Duration(std::chrono::milliseconds(serverTime_.msecsTo(leaseEnd))) - configAge;
}

bool ClientConfig::canConnect(VpnProtocol protocol, Duration configAge) const {
    const ProtocolConfig* entry = this->protocol(protocol);
    return active_ && !accessOver(configAge) && entry && entry->enabled &&
           entry->configuration.has_value();
}

std::optional<QString> preferredWireGuardTransport(
    const std::optional<ClientConfig>& config, const std::optional<QStringList>& hostTransports) {
    const ProtocolConfig* entry = config ? config->protocol(VpnProtocol::wireguard) : nullptr;
    if (!entry)
        return std::nullopt;
    const QStringList host = hostTransports.value_or(QStringList{kWireGuardTransport});
    for (const char* candidate : {kAmneziaWgTransport, kWireGuardTransport}) {
        const QString transport = QLatin1String(candidate);
        if (entry->wireguardTransports.contains(transport) && host.contains(transport)) {
            return transport;
        }
    }
    return std::nullopt;
}

bool serverSupports(const std::optional<ClientConfig>& config, VpnProtocol protocol,
                    const std::optional<QStringList>& hostTransports) {
    if (!config)
        return false;
    const ProtocolConfig* entry = config->protocol(protocol);
    if (!entry || !entry->enabled)
        return false;
    if (protocol == VpnProtocol::wireguard) {
        return preferredWireGuardTransport(config, hostTransports).has_value();
    }
    return true;
}

}  // namespace kivo
