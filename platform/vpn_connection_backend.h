// The system's side of one saved VPN configuration: the session it runs (a tunnel extension
// process, or the IKEv2 client). Connections of every manager of that configuration share it.
#pragma once

#include <QObject>
#include <QVariantMap>
#include <optional>

#include "platform/ne_vpn_connection.h"
#include "platform/vpn_configuration_store.h"

namespace kivo::platform {

class VpnConnectionBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    NEVPNStatus status() const { return status_; }
    // Whether the system knows yet if a session of this configuration runs (a second run of the
    // application finds sessions of the first one).
    virtual bool isSettled() const { return true; }

    // Starts a session of the saved configuration; throws NSError when that fails at once.
    virtual void start(const VpnConfiguration& configuration, const QVariantMap& options) = 0;
    virtual void stop() = 0;
    // The far end ends the session, as a server or a crashing extension would.
    virtual void interrupt() = 0;
    // The system ends the session because another configuration starts; the session's last
    // disconnect error then says so.
    void supersede();
    // Why the last session ended, when the system or the far end ended it (none after a stop
    // the application asked for).
    const std::optional<NSError>& lastDisconnectError() const { return lastDisconnectError_; }

signals:
    void statusChanged();
    void settled();

protected:
    void setStatus(NEVPNStatus status);
    // A new session forgets why the previous one ended.
    void clearDisconnectError() { lastDisconnectError_.reset(); }
    void setDisconnectError(NSError error) { lastDisconnectError_ = std::move(error); }

private:
    NEVPNStatus status_ = NEVPNStatus::Disconnected;
    std::optional<NSError> lastDisconnectError_;
};

}  // namespace kivo::platform
