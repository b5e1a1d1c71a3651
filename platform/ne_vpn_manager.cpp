/*
 * Builds a manager with the connection subclass that matches its kind. Loading, saving and
 * removing are passed to SystemVpnService together with the service pointer and a shared reference
 * to the manager itself. Because service_ is a QPointer, it is null once the service is gone.
 */
#include "platform/ne_vpn_manager.h"

#include "platform/system_vpn_service.h"

namespace kivo::platform {

NEVPNManager::NEVPNManager(SystemVpnService* service, VpnConfigurationKind kind)
    : service_(service) {
    configuration_.kind = kind;
    // The connection's subclass is fixed here and never replaced, so only tunnel-provider managers
    // hand out an NETunnelProviderSession.
    if (kind == VpnConfigurationKind::TunnelProvider)
        connection_.reset(new NETunnelProviderSession(this));
    else
        connection_.reset(new NEVPNConnection(this));
}

NEVPNManager::~NEVPNManager() = default;

void NEVPNManager::loadFromPreferences(Completion completion) {
    // shared_from_this requires that a std::shared_ptr already owns the manager; otherwise it
    // throws std::bad_weak_ptr.
    SystemVpnService::load(service_, shared_from_this(), std::move(completion));
}

void NEVPNManager::saveToPreferences(Completion completion) {
    SystemVpnService::save(service_, shared_from_this(), std::move(completion));
}

void NEVPNManager::removeFromPreferences(Completion completion) {
    SystemVpnService::remove(service_, shared_from_this(), std::move(completion));
}

}  // namespace kivo::platform
