#include "tools/tunnel/packet_tunnel_provider.h"

#include <time.h>
#include <QRegularExpression>
#include <set>

namespace kivo::tunnel {

namespace {

using Json = nlohmann::ordered_json;

constexpr quint64 kLargestExtensionMs = 120000;
// The longest time a host may give (as its IKEv2 leases); keeps deadline arithmetic clear of
// overflow.
constexpr quint64 kLargestAccessMs = 2147483647000;

// A lower-case version-4 UUID: the nonce and the lease identifier.
const QRegularExpression& uuidExpression() {
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    return expression;
}

bool isKnownProtocol(const QString& protocol) {
    return protocol == QLatin1String("wireguard") || protocol == QLatin1String("shadowsocks") ||
           protocol == QLatin1String("vless_reality") || protocol == QLatin1String("hysteria2");
}

// The extension method that belongs to each protocol.
std::string extensionMethodFor(const QString& protocol) {
    if (protocol == QLatin1String("wireguard"))
        return "extend_wireguard_lease";
    if (protocol == QLatin1String("shadowsocks"))
        return "extend_shadowsocks_lease";
    return "extend_proxy_lease";
}

bool isExtensionMethod(const std::string& method) {
    return method == "extend_wireguard_lease" || method == "extend_shadowsocks_lease" ||
           method == "extend_proxy_lease";
}

std::optional<Json> parseObject(const QByteArray& bytes) {
    Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    return document;
}

std::optional<QString> text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

// A granted extension: an integer proper (a boolean or floating-point value is refused) from 1 to
// 120000.
std::optional<quint64> extensionMilliseconds(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<quint64>();
        if (number >= 1 && number <= kLargestExtensionMs)
            return number;
    } else if (value.is_number_integer()) {
        const auto number = value.get<qint64>();
        if (number >= 1 && number <= qint64(kLargestExtensionMs))
            return quint64(number);
    }
    return std::nullopt;
}

struct AcceptedStart {
    TunnelIdentity identity;
    quint64 accessMs;
};

// The outcome of checking the start options: the accepted start, or what was wrong with them.
struct StartCheck {
    std::optional<AcceptedStart> accepted;
    QString refusal;
};

StartCheck refuse(const char* what) {
    return {std::nullopt, QStringLiteral("invalid_start_options: ") + QLatin1String(what)};
}

// The time limit: whole milliseconds, written as an integer (a boolean, a floating-point value
// or text is refused, even when it holds a whole number).
std::optional<quint64> accessMilliseconds(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<quint64>();
        if (number >= 1 && number <= kLargestAccessMs)
            return number;
    } else if (value.is_number_integer()) {
        const auto number = value.get<qint64>();
        if (number >= 1 && quint64(number) <= kLargestAccessMs)
            return quint64(number);
    }
    return std::nullopt;
}

bool isMapOfTexts(const Json& value) {
    if (!value.is_object())
        return false;
    for (const auto& [key, member] : value.items())
        if (!member.is_string())
            return false;
    return true;
}

// The lease document's members: exactly these, plus "protocol" for every protocol but WireGuard
// (and never for WireGuard) and an optional "routing_policy".
bool hasLeaseMembers(const Json& lease, bool namesProtocol) {
    static const std::set<std::string> required{"lease_id", "remaining_access_ms", "configuration",
                                                "credentials"};
    std::set<std::string> seen;
    for (const auto& [key, value] : lease.items()) {
        if (required.count(key) || key == "routing_policy" || (namesProtocol && key == "protocol"))
            seen.insert(key);
        else
            return false;
    }
    for (const std::string& key : required)
        if (!seen.count(key))
            return false;
    return !namesProtocol || seen.count("protocol");
}

// The start options exactly as the host gives them: "lease" (bytes), "protocol" and "nonce"
// (texts), and nothing else.
StartCheck checkStart(const QVariantMap& options) {
    const QStringList expected{QStringLiteral("lease"), QStringLiteral("nonce"),
                               QStringLiteral("protocol")};
    if (options.keys() != expected)
        return refuse("options");
    const QVariant lease = options.value(QStringLiteral("lease"));
    const QVariant protocol = options.value(QStringLiteral("protocol"));
    const QVariant nonce = options.value(QStringLiteral("nonce"));
    if (lease.typeId() != QMetaType::QByteArray || protocol.typeId() != QMetaType::QString ||
        nonce.typeId() != QMetaType::QString)
        return refuse("option types");
    const QString protocolId = protocol.toString();
    if (!isKnownProtocol(protocolId))
        return refuse("protocol");
    if (!uuidExpression().match(nonce.toString()).hasMatch())
        return refuse("nonce");
    const auto document = parseObject(lease.toByteArray());
    if (!document)
        return refuse("lease");
    const bool namesProtocol = protocolId != QLatin1String("wireguard");
    if (!hasLeaseMembers(*document, namesProtocol))
        return refuse("lease members");
    if (namesProtocol && text(*document, "protocol") != protocolId)
        return refuse("lease protocol");
    const auto leaseId = text(*document, "lease_id");
    if (!leaseId || !uuidExpression().match(*leaseId).hasMatch())
        return refuse("lease_id");
    const auto accessMs = accessMilliseconds((*document)["remaining_access_ms"]);
    if (!accessMs)
        return refuse("remaining_access_ms");
    if (!(*document)["configuration"].is_object())
        return refuse("configuration");
    if (!isMapOfTexts((*document)["credentials"]))
        return refuse("credentials");
    if (document->contains("routing_policy") && !(*document)["routing_policy"].is_object())
        return refuse("routing_policy");
    return {AcceptedStart{{protocolId, *leaseId, nonce.toString()}, *accessMs}, QString()};
}

QByteArray serialized(const Json& reply) {
    return QByteArray::fromStdString(reply.dump());
}

Json errorReply(const char* code) {
    return Json{{"error", code}};
}

}  // namespace

QString stateName(TunnelState state) {
    switch (state) {
        case TunnelState::Idle:
        case TunnelState::Connecting:
            return QStringLiteral("connecting");
        case TunnelState::Connected:
            return QStringLiteral("connected");
        case TunnelState::Disconnecting:
            return QStringLiteral("disconnecting");
        case TunnelState::Disconnected:
            return QStringLiteral("disconnected");
    }
    return QStringLiteral("disconnected");
}

quint64 PacketTunnelProvider::bootTimeMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return quint64(now.tv_sec) * 1000u + quint64(now.tv_nsec) / 1'000'000u;
}

PacketTunnelProvider::PacketTunnelProvider(QObject* parent)
    : PacketTunnelProvider(Timing{}, &bootTimeMilliseconds, parent) {}

PacketTunnelProvider::PacketTunnelProvider(Timing timing, Clock clock, QObject* parent)
    : QObject(parent), timing_(timing), clock_(std::move(clock)) {
    handshakeTimer_.setSingleShot(true);
    teardownTimer_.setSingleShot(true);
    accessTimer_.setSingleShot(true);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        if (state_ == TunnelState::Connecting)
            setState(TunnelState::Connected);
    });
    connect(&teardownTimer_, &QTimer::timeout, this,
            [this] { setState(TunnelState::Disconnected); });
    connect(&accessTimer_, &QTimer::timeout, this, &PacketTunnelProvider::checkAccessTime);
}

bool PacketTunnelProvider::startTunnel(const QVariantMap& options) {
    if (state_ != TunnelState::Idle || starting_)
        return false;
    starting_ = true;
    // The system hands the options over and hears the outcome later, never inside its call.
    QTimer::singleShot(0, this, [this, options] { finishStart(options); });
    return true;
}

void PacketTunnelProvider::finishStart(const QVariantMap& options) {
    starting_ = false;
    if (state_ != TunnelState::Idle)
        return;
    const StartCheck check = checkStart(options);
    if (!check.accepted) {
        error_ = check.refusal;
        emit startRefused(error_);
        setState(TunnelState::Disconnected);
        return;
    }
    identity_ = check.accepted->identity;
    accessDeadline_ = clock_() + check.accepted->accessMs;
    emit startAccepted(options);
    setState(TunnelState::Connecting);
    handshakeTimer_.start(timing_.handshake);
    armAccessTimer();
}

void PacketTunnelProvider::stopTunnel() {
    switch (state_) {
        case TunnelState::Idle:
            setState(TunnelState::Disconnected);
            break;
        case TunnelState::Connecting:
        case TunnelState::Connected:
            handshakeTimer_.stop();
            accessTimer_.stop();
            setState(TunnelState::Disconnecting);
            teardownTimer_.start(timing_.teardown);
            break;
        case TunnelState::Disconnecting:
        case TunnelState::Disconnected:
            break;
    }
}

quint64 PacketTunnelProvider::remainingAccessMs() const {
    if (state_ != TunnelState::Connecting && state_ != TunnelState::Connected)
        return 0;
    const quint64 now = clock_();
    return now >= accessDeadline_ ? 0 : accessDeadline_ - now;
}

void PacketTunnelProvider::checkAccessTime() {
    if (state_ != TunnelState::Connecting && state_ != TunnelState::Connected)
        return;
    if (remainingAccessMs() == 0)
        stopTunnel();
    else
        armAccessTimer();
}

void PacketTunnelProvider::armAccessTimer() {
    // Re-checked on expiry against the clock, so a timer that fires early (or a clock that jumped
    // through a suspend) is handled by the same path.
    const quint64 remaining = remainingAccessMs();
    constexpr quint64 kLongestWait = 60'000;
    accessTimer_.start(std::chrono::milliseconds(std::min(remaining, kLongestWait)));
}

void PacketTunnelProvider::setState(TunnelState state) {
    if (state_ == state)
        return;
    state_ = state;
    emit stateChanged(state);
}

Json PacketTunnelProvider::identityFields() const {
    return Json{{"protocol", identity_->protocol.toStdString()},
                {"lease_id", identity_->leaseId.toStdString()},
                {"nonce", identity_->nonce.toStdString()}};
}

QByteArray PacketTunnelProvider::handleAppMessage(const QByteArray& bytes) {
    const auto message = parseObject(bytes);
    if (!message)
        return serialized(errorReply("invalid_message"));
    const auto method = text(*message, "method");
    const auto protocol = text(*message, "protocol");
    const auto leaseId = text(*message, "lease_id");
    const auto nonce = text(*message, "nonce");
    if (!method || !protocol || !leaseId || !nonce)
        return serialized(errorReply("invalid_message"));
    // Only the host that started this tunnel, with this lease, may ask or extend; anyone else
    // learns nothing about it.
    if (!identity_ || TunnelIdentity{*protocol, *leaseId, *nonce} != *identity_)
        return serialized(errorReply("identity_mismatch"));
    const std::string name = method->toStdString();
    if (name == "state") {
        Json reply = identityFields();
        reply["state"] = stateName(state_).toStdString();
        return serialized(reply);
    }
    if (isExtensionMethod(name))
        return serialized(extend(name, *message));
    return serialized(errorReply("unknown_method"));
}

Json PacketTunnelProvider::extend(const std::string& method, const Json& message) {
    Json reply{{"ok", false}};
    reply.update(identityFields());
    if (method != extensionMethodFor(identity_->protocol)) {
        reply["error"] = "method_mismatch";
        return reply;
    }
    const auto remaining = message.find("remaining_access_ms");
    const auto granted =
        remaining == message.end() ? std::nullopt : extensionMilliseconds(*remaining);
    if (!granted) {
        reply["error"] = "invalid_remaining_access_ms";
        return reply;
    }
    if (state_ != TunnelState::Connecting && state_ != TunnelState::Connected) {
        reply["error"] = "not_running";
        return reply;
    }
    // The grant is the time the tunnel may run from now on.
    accessDeadline_ = clock_() + *granted;
    armAccessTimer();
    reply["ok"] = true;
    return reply;
}

}  // namespace kivo::tunnel
