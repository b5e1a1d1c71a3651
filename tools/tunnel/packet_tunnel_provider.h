// The stand-in packet-tunnel extension: it accepts the host's start options, keeps the lease
// identity, pretends to bring a tunnel up after a short handshake and answers the host's state
// and lease-extension messages. It counts down the access time it was given and stops itself when
// that runs out. It never touches the machine's interfaces, routes or DNS.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo::tunnel {

// Ordered from least to most active, then winding down.
enum class TunnelState {
    Idle,           // waiting for the start options
    Connecting,     // options accepted, handshake running
    Connected,      // tunnel up, access time counting down
    Disconnecting,  // stop requested or access time over, tearing down
    Disconnected,   // finished (or the start options were refused); the process ends
};

// The name the host reads in state replies and status reports.
QString stateName(TunnelState state);

struct TunnelIdentity {
    QString protocol;
    QString leaseId;
    QString nonce;
    bool operator==(const TunnelIdentity&) const = default;
};

class PacketTunnelProvider : public QObject {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds handshake{300};
        std::chrono::milliseconds teardown{100};
    };
    // Milliseconds of a clock that keeps counting through sleep.
    using Clock = std::function<quint64()>;

    static quint64 bootTimeMilliseconds();

    explicit PacketTunnelProvider(QObject* parent = nullptr);
    PacketTunnelProvider(Timing timing, Clock clock, QObject* parent = nullptr);

    // Takes the options "lease" (bytes of the lease document), "protocol" and "nonce" and checks
    // them at the next turn of the loop, as the real extension answers its start later:
    // accepted options start the handshake (startAccepted); anything else ends the tunnel
    // (state Disconnected) with the reason in error() (startRefused). False when a start was
    // taken before.
    bool startTunnel(const QVariantMap& options);
    // Why the start options were refused; empty otherwise.
    const QString& error() const { return error_; }
    void stopTunnel();
    // The reply to one message of the host (always a JSON object).
    QByteArray handleAppMessage(const QByteArray& message);

    TunnelState state() const { return state_; }
    const std::optional<TunnelIdentity>& identity() const { return identity_; }
    // Access time left, 0 when none was given or it ran out.
    quint64 remainingAccessMs() const;
    // Ends the tunnel when the access time is over (also run by the provider's own timer).
    void checkAccessTime();

signals:
    void stateChanged(kivo::tunnel::TunnelState state);
    // The start options were accepted (raised before the tunnel reports connecting).
    void startAccepted(const QVariantMap& options);
    void startRefused(const QString& reason);

private:
    void finishStart(const QVariantMap& options);
    void setState(TunnelState state);
    void armAccessTimer();
    nlohmann::ordered_json identityFields() const;
    nlohmann::ordered_json extend(const std::string& method, const nlohmann::ordered_json& message);

    Timing timing_;
    Clock clock_;
    TunnelState state_ = TunnelState::Idle;
    bool starting_ = false;
    QString error_;
    std::optional<TunnelIdentity> identity_;
    quint64 accessDeadline_ = 0;
    QTimer handshakeTimer_;
    QTimer teardownTimer_;
    QTimer accessTimer_;
};

}  // namespace kivo::tunnel
