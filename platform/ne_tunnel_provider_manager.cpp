/*
 * Builds tunnel-provider managers, each an NEVPNManager of the TunnelProvider kind bound to a
 * SystemVpnService, and hands the loading of saved configurations to that service.
 */
#include "platform/ne_tunnel_provider_manager.h"

#include "platform/system_vpn_service.h"

namespace kivo::platform {

NETunnelProviderManager::NETunnelProviderManager(SystemVpnService* service)
    : NEVPNManager(service, VpnConfigurationKind::TunnelProvider) {}

std::shared_ptr<NETunnelProviderManager> NETunnelProviderManager::create(
    SystemVpnService* service) {
    return std::shared_ptr<NETunnelProviderManager>(new NETunnelProviderManager(service));
}

void NETunnelProviderManager::loadAllFromPreferences(SystemVpnService* service,
                                                     LoadAllCompletion completion) {
    // The service builds the manager list and calls the completion.
    SystemVpnService::loadAllTunnelProviders(service, std::move(completion));
}

}  // namespace kivo::platform
