// A VPN configuration of the application as the system keeps it: settings, protocol and
// connection, loaded from and saved to the system's preferences. Every completion arrives later
// on the main loop. Managers are shared objects (hold them in std::shared_ptr), as the
// framework's are reference counted.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "platform/ne_vpn_connection.h"
#include "platform/ne_vpn_protocol.h"
#include "platform/ns_error.h"
#include "platform/vpn_configuration_store.h"

namespace kivo::platform {

class SystemVpnService;

class NEVPNManager : public std::enable_shared_from_this<NEVPNManager> {
public:
    using Completion = std::function<void(std::optional<NSError> error)>;

    virtual ~NEVPNManager();
    NEVPNManager(const NEVPNManager&) = delete;
    NEVPNManager& operator=(const NEVPNManager&) = delete;

    const QString& localizedDescription() const { return configuration_.localizedDescription; }
    void setLocalizedDescription(const QString& description) {
        configuration_.localizedDescription = description;
    }
    bool isEnabled() const { return configuration_.enabled; }
    void setEnabled(bool enabled) { configuration_.enabled = enabled; }
    bool isOnDemandEnabled() const { return configuration_.onDemandEnabled; }
    void setOnDemandEnabled(bool enabled) { configuration_.onDemandEnabled = enabled; }
    const QList<NEOnDemandRule>& onDemandRules() const { return configuration_.onDemandRules; }
    void setOnDemandRules(QList<NEOnDemandRule> rules) {
        configuration_.onDemandRules = std::move(rules);
    }
    // The protocol object itself (not a copy): changes to it are part of the next save.
    const std::shared_ptr<NEVPNProtocol>& protocolConfiguration() const {
        return configuration_.protocol;
    }
    void setProtocolConfiguration(std::shared_ptr<NEVPNProtocol> protocol) {
        configuration_.protocol = std::move(protocol);
    }

    NEVPNConnection* connection() const { return connection_.get(); }

    // Replaces the settings with the saved ones. The shared manager with nothing saved ends up
    // empty; a tunnel-provider manager never saved is left as it is.
    void loadFromPreferences(Completion completion);
    // Saves the settings as they are now. The first save of a new configuration asks the user,
    // whose refusal fails it ("permission denied"); a manager that another save overtook since it
    // was loaded fails as stale.
    void saveToPreferences(Completion completion);
    // Removes the saved configuration; a session of it ends.
    void removeFromPreferences(Completion completion);

protected:
    NEVPNManager(SystemVpnService* service, VpnConfigurationKind kind);

private:
    friend class SystemVpnService;
    friend class NEVPNConnection;

    QPointer<SystemVpnService> service_;
    VpnConfiguration configuration_;
    std::unique_ptr<NEVPNConnection> connection_;
};

}  // namespace kivo::platform
