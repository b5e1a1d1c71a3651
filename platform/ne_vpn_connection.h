// The connection of a VPN configuration: its status, start and stop, status-change notification
// and, for packet tunnels, messages to the running extension. Status changes are announced
// later on the main loop, never inside the call that caused them.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "platform/ns_error.h"

namespace kivo::platform {

class NEVPNManager;
class SystemVpnService;
class VpnConnectionBackend;
class PacketTunnelClient;

enum class NEVPNStatus {
    Invalid = 0,  // the configuration is not saved (or was removed)
    Disconnected = 1,
    Connecting = 2,
    Connected = 3,
    Reasserting = 4,
    Disconnecting = 5,
};

class NEVPNConnection : public QObject {
    Q_OBJECT
public:
    ~NEVPNConnection() override;

    NEVPNStatus status() const;
    // The manager of the configuration this connection belongs to.
    NEVPNManager* manager() const { return manager_; }

    // Starts the saved configuration. Throws NSError when the system refuses at once: not saved,
    // stale (saved again elsewhere since this manager loaded it), disabled, or an unusable
    // option. A running or starting connection is left as it is.
    void startVPNTunnel();
    void startVPNTunnel(const QVariantMap& options);
    void stopVPNTunnel();
    // Why the last session of this configuration ended (none when the application stopped it
    // or nothing ended yet); the handler is called later on the main loop.
    void fetchLastDisconnectError(std::function<void(std::optional<NSError> error)> handler) const;

signals:
    // NEVPNStatusDidChange: posted once for every change of the status; read status() for the
    // status as it is when the notification arrives.
    void statusDidChange(kivo::platform::NEVPNConnection* connection);

protected:
    explicit NEVPNConnection(NEVPNManager* manager);
    VpnConnectionBackend* backend() const;
    // Checks that the saved configuration may start; throws NSError otherwise.
    void checkStartable() const;

private:
    friend class NEVPNManager;
    friend class SystemVpnService;
    // Ties the connection to the system's session of a saved configuration (or to none).
    void bind(VpnConnectionBackend* backend);
    void announce();

    NEVPNManager* manager_;
    QPointer<VpnConnectionBackend> backend_;
};

// The connection of a tunnel-provider configuration.
class NETunnelProviderSession : public NEVPNConnection {
    Q_OBJECT
public:
    using ResponseHandler = std::function<void(std::optional<QByteArray> response)>;

    // The options reach the extension's startTunnel: texts and bytes.
    void startTunnel(const QVariantMap& options);
    void stopTunnel();
    // Sends bytes to the running extension. The handler is called later on the main loop with the
    // extension's reply (none when it answers without data or ends first) and is never called
    // when the extension keeps silent. Throws NSError when no extension is running.
    void sendProviderMessage(const QByteArray& messageData, ResponseHandler responseHandler);

private:
    friend class NEVPNManager;
    explicit NETunnelProviderSession(NEVPNManager* manager);
    PacketTunnelClient* tunnel() const;
};

}  // namespace kivo::platform
