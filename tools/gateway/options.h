// The command line of kivo-gateway: ports, state folder, demo account, lease timing, the
// providers' authorization hosts and the ready file.
#pragma once

#include "tools/gateway/service_clock.h"
#include "tools/gateway/social_book.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kivo::gateway {

struct GatewayOptions {
    int port = 8443;       // 0: any free port
    int adminPort = 8444;  // 0: any free port
    std::filesystem::path stateDir;
    std::string demoEmail = "demo@kivo.test";
    std::string demoPassword = "kivo-demo-pass";
    Millis leaseActivationDelay{1500};
    Millis leaseRevokeDelay{1000};
    int leaseTtlSeconds = 90;
    std::optional<std::filesystem::path> readyFile;
    SocialHosts authHosts;
    bool help = false;
};

struct OptionsError {
    std::string message;
};

std::variant<GatewayOptions, OptionsError> parseOptions(const std::vector<std::string>& arguments);
std::string helpText();
// $XDG_STATE_HOME/kivo-gateway, else ~/.local/state/kivo-gateway.
std::filesystem::path defaultStateDir();

}  // namespace kivo::gateway
