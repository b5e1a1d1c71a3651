// A simulated system VPN service on a temporary state folder, with the real kivo-tunnel and
// short handshakes, plus helpers that wait for the framework's completions.
#pragma once

#include <gtest/gtest.h>
#include <QList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

#include "platform/ne_tunnel_provider_manager.h"
#include "platform/system_extension_registry.h"
#include "platform/system_vpn_service.h"

namespace kivo::platform::test {

inline const QString kProviderId = QStringLiteral("kr.kivo.vpn.WireGuardTunnel");

// The outcome of one completion: whether it came, and with which error.
struct Outcome {
    bool arrived = false;
    bool arrivedInsideCall = false;
    std::optional<NSError> error;
};

class SystemVpnFixture : public ::testing::Test {
protected:
    void TearDown() override;

    virtual SystemVpnService::Options options() const;
    std::unique_ptr<SystemVpnService> makeService() const;
    SystemVpnService& service();

    // Calls a framework operation with a completion and waits for it.
    Outcome await(const std::function<void(NEVPNManager::Completion)>& call);
    Outcome save(const std::shared_ptr<NEVPNManager>& manager);
    Outcome load(const std::shared_ptr<NEVPNManager>& manager);
    QList<std::shared_ptr<NETunnelProviderManager>> loadAll(
        SystemVpnService& service, std::optional<NSError>* error = nullptr);

    // A tunnel-provider configuration set up as the host sets its own.
    std::shared_ptr<NETunnelProviderManager> newTunnelManager(SystemVpnService& service) const;
    // Saved and reloaded, ready to start.
    std::shared_ptr<NETunnelProviderManager> savedTunnelManager();

    bool waitForStatus(const NEVPNConnection* connection, NEVPNStatus status,
                       std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Remembers the connection's extension process so TearDown can end it if a test did not.
    void track(SystemVpnService& service, const NEVPNConnection* connection);

    QTemporaryDir folder_;

private:
    std::unique_ptr<SystemVpnService> service_;
    QList<qint64> processes_;
};

// Start options of a WireGuard lease with this much access time.
QVariantMap tunnelStartOptions(int remainingAccessMs = 60000);
// A message of the host for the lease of tunnelStartOptions().
QByteArray hostMessage(const char* method, const QString& nonce = QString(),
                       std::optional<int> remainingAccessMs = std::nullopt);

}  // namespace kivo::platform::test
