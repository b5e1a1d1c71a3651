// What the host's window and VPN controllers run on: the system's VPN and extension services,
// the Info dictionary, the continuous clock and the waits. The product takes the platform's own;
// tests hand in stand-ins over a temporary state folder, a clock they move and short waits.
#pragma once

#include <QString>
#include <chrono>

#include "kivo_settings.h"
#include "platform/continuous_clock.h"
#include "platform/system_extensions.h"
#include "platform/system_vpn_service.h"

namespace kivo::host {

struct VpnTimings {
    // How long the host waits for the tunnel extension's reply to one provider message.
    std::chrono::milliseconds providerReplyWait{3000};
    // How often a running IKEv2 lease is checked against its deadline.
    std::chrono::milliseconds ikev2ExpiryTick{250};
};

// What the VPN controllers need. Every pointer must outlive the controllers.
struct VpnEnvironment {
    platform::SystemVpnService* vpnService = nullptr;
    const platform::ContinuousClock* clock = nullptr;
    // Info.json of the feature flags.
    QString infoDictionaryPath;
    // Keychain service of the IKEv2 password item; empty: the application identifier + ".ikev2".
    QString ikev2KeychainService;
    VpnTimings timings;
};

// What the main window needs. A null pointer or empty path means the product's own: the window
// then creates the system services itself (VPN state in the platform's state folder, Info.json
// beside the executable, the system's continuous clock).
struct HostEnvironment {
    platform::SystemVpnService* vpnService = nullptr;
    platform::OSSystemExtensionManager* extensionManager = nullptr;
    const platform::ContinuousClock* clock = nullptr;
    QString infoDictionaryPath;
    QString ikev2KeychainService;
    VpnTimings timings;
    // How long an extension activation may stay unanswered before approval is asked for.
    std::chrono::milliseconds activationGuard{std::chrono::seconds(60)};

    // Whether the window serves the app channel's desktop features (start at login, the
    // tray); the build setting decides for the product, tests choose.
    bool desktopFeatures = settings::kDesktopFeatures;
    // The user's configuration folder for the autostart entry; empty: from the environment.
    QString configHome;
    // The program the autostart entry starts; empty: this executable.
    QString program;
    // This run was started by the autostart entry.
    bool startupLaunch = false;
};

}  // namespace kivo::host
