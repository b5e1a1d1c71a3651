#include "tools/tunnel/packet_tunnel_provider.h"

#include <time.h>
#include <QRegularExpression>
#include <cmath>

namespace kivo::tunnel {

namespace {

using Json = nlohmann::ordered_json;

constexpr quint64 kLargestExtensionMs = 120000;
// Far beyond any lease; keeps deadline arithmetic clear of overflow.
constexpr quint64 kLargestAccessMs = quint64{1} << 50;

const QRegularExpression& nonceExpression() {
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

// A whole number of milliseconds: an integer, or a floating-point value without a fraction.
std::optional<quint64> wholeMilliseconds(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<quint64>();
    if (value.is_number_integer()) {
        const auto number = value.get<qint64>();
        return number < 0 ? std::nullopt : std::optional<quint64>(quint64(number));
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number >= 0) || number > double(kLargestAccessMs) || number != std::floor(number))
            return std::nullopt;
        return quint64(number);
    }
    return std::nullopt;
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

std::optional<AcceptedStart> acceptStart(const QVariantMap& options) {
    const QVariant lease = options.value(QStringLiteral("lease"));
    const QVariant protocol = options.value(QStringLiteral("protocol"));
    const QVariant nonce = options.value(QStringLiteral("nonce"));
    if (lease.typeId() != QMetaType::QByteArray || protocol.typeId() != QMetaType::QString ||
        nonce.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString protocolId = protocol.toString();
    if (!isKnownProtocol(protocolId) || !nonceExpression().match(nonce.toString()).hasMatch())
        return std::nullopt;
    const auto document = parseObject(lease.toByteArray());
    if (!document)
        return std::nullopt;
    const auto leaseId = text(*document, "lease_id");
    const auto remaining = document->find("remaining_access_ms");
    if (!leaseId || leaseId->isEmpty() || remaining == document->end())
        return std::nullopt;
    const auto accessMs = wholeMilliseconds(*remaining);
    if (!accessMs || *accessMs < 1 || *accessMs > kLargestAccessMs)
        return std::nullopt;
    for (const char* section : {"configuration", "credentials"}) {
        const auto found = document->find(section);
        if (found == document->end() || !found->is_object())
            return std::nullopt;
    }
    // A proxy lease names its protocol; a WireGuard lease may leave it out.
    const auto leaseProtocol = document->find("protocol");
    if (leaseProtocol == document->end()) {
        if (protocolId != QLatin1String("wireguard"))
            return std::nullopt;
    } else if (!leaseProtocol->is_string() ||
               QString::fromStdString(leaseProtocol->get<std::string>()) != protocolId) {
        return std::nullopt;
    }
    return AcceptedStart{{protocolId, *leaseId, nonce.toString()}, *accessMs};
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
    if (state_ != TunnelState::Idle)
        return false;
    const auto accepted = acceptStart(options);
    if (!accepted) {
        setState(TunnelState::Disconnected);
        return false;
    }
    identity_ = accepted->identity;
    accessDeadline_ = clock_() + accepted->accessMs;
    emit startAccepted(options);
    setState(TunnelState::Connecting);
    handshakeTimer_.start(timing_.handshake);
    armAccessTimer();
    return true;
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
