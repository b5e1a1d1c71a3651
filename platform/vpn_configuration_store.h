// The saved VPN configurations of the simulated system VPN service: one JSON file in the state
// folder, looked at again at every load so every service instance (and every later run of the
// application) sees what any of them saved; read again only when it was written since.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "platform/file_signature.h"
#include "platform/ne_vpn_protocol.h"

namespace kivo::platform {

enum class NEOnDemandRuleAction { Connect, Disconnect, EvaluateConnection, Ignore };
enum class NEOnDemandRuleInterfaceType { Any, Ethernet, WiFi, Cellular };

struct NEOnDemandRule {
    NEOnDemandRuleAction action = NEOnDemandRuleAction::Connect;
    NEOnDemandRuleInterfaceType interfaceTypeMatch = NEOnDemandRuleInterfaceType::Any;
    bool operator==(const NEOnDemandRule&) const = default;
};

// The application's personal VPN (the shared manager, system IPsec/IKEv2 client) or one of its
// tunnel-provider configurations.
enum class VpnConfigurationKind { PersonalVpn, TunnelProvider };

struct VpnConfiguration {
    // Empty until the configuration is first saved.
    QString id;
    // Raised by every save; a manager holding an older revision is stale.
    quint64 revision = 0;
    VpnConfigurationKind kind = VpnConfigurationKind::TunnelProvider;
    QString localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    QList<NEOnDemandRule> onDemandRules;
    std::shared_ptr<NEVPNProtocol> protocol;

    // A copy that shares no protocol object with this one.
    VpnConfiguration copy() const;
};

class VpnConfigurationStore {
public:
    explicit VpnConfigurationStore(QString path) : path_(std::move(path)) {}

    // Every saved configuration (none saved: empty); none when the file cannot be read or is
    // damaged.
    std::optional<QList<VpnConfiguration>> readAll() const;
    // Replaces the file atomically; false when it cannot be written.
    bool writeAll(const QList<VpnConfiguration>& configurations) const;

private:
    std::optional<QList<VpnConfiguration>> parse(const QByteArray& bytes) const;

    QString path_;
    // The file as last read, its bytes and what they parsed to: every state query of the host
    // loads the configurations, which mostly have not changed since.
    mutable std::optional<FileSignature> lastSignature_;
    mutable QByteArray lastBytes_;
    mutable std::optional<QList<VpnConfiguration>> lastParsed_;
};

}  // namespace kivo::platform
