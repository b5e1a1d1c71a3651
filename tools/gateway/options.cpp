#include "tools/gateway/options.h"

#include "tools/gateway/admin_api.h"
#include "tools/gateway/signup_api.h"
#include "tools/gateway/usage_api.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>

namespace kivo::gateway {
namespace {

std::optional<long long> number(const std::string& text, long long min, long long max) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

bool isHostName(const std::string& text) {
    static const std::regex pattern(
        "^(?=.{1,253}$)[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?"
        ")+$");
    return std::regex_match(text, pattern);
}

}  // namespace

std::filesystem::path defaultStateDir() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        return std::filesystem::path(state) / "kivo-gateway";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local" / "state" / "kivo-gateway";
}

std::variant<GatewayOptions, OptionsError> parseOptions(const std::vector<std::string>& arguments) {
    GatewayOptions options;
    using Setter = std::function<std::optional<std::string>(const std::string&)>;
    auto port = [](int& target) {
        return Setter([&target](const std::string& value) -> std::optional<std::string> {
            const auto parsed = number(value, 0, 65535);
            if (!parsed)
                return "a port is a number from 0 to 65535";
            target = static_cast<int>(*parsed);
            return std::nullopt;
        });
    };
    auto millis = [](Millis& target) {
        return Setter([&target](const std::string& value) -> std::optional<std::string> {
            const auto parsed = number(value, 0, 3'600'000);
            if (!parsed)
                return "a delay is a number of milliseconds from 0 to 3600000";
            target = Millis{*parsed};
            return std::nullopt;
        });
    };
    auto host = [](std::string& target) {
        return Setter([&target](const std::string& value) -> std::optional<std::string> {
            if (!isHostName(value))
                return "an authorization host is a lower-case host name";
            target = value;
            return std::nullopt;
        });
    };
    const std::map<std::string, Setter> setters = {
        {"--port", port(options.port)},
        {"--admin-port", port(options.adminPort)},
        {"--state-dir",
         [&](const std::string& value) -> std::optional<std::string> {
             if (value.empty())
                 return "the state folder needs a path";
             options.stateDir = value;
             return std::nullopt;
         }},
        {"--demo-email",
         [&](const std::string& value) -> std::optional<std::string> {
             if (value.find('@') == std::string::npos || value.size() > 254) {
                 return "the demo e-mail needs an @";
             }
             options.demoEmail = value;
             return std::nullopt;
         }},
        {"--demo-password",
         [&](const std::string& value) -> std::optional<std::string> {
             if (value.size() < 12 || value.size() > 1024) {
                 return "the demo password needs 12 to 1024 characters";
             }
             options.demoPassword = value;
             return std::nullopt;
         }},
        {"--lease-activation-delay-ms", millis(options.leaseActivationDelay)},
        {"--lease-revoke-delay-ms", millis(options.leaseRevokeDelay)},
        {"--lease-ttl-s",
         [&](const std::string& value) -> std::optional<std::string> {
             const auto parsed = number(value, 1, 120);
             if (!parsed)
                 return "a lease runs 1 to 120 seconds";
             options.leaseTtlSeconds = static_cast<int>(*parsed);
             return std::nullopt;
         }},
        {"--ready-file",
         [&](const std::string& value) -> std::optional<std::string> {
             if (value.empty())
                 return "the ready file needs a path";
             options.readyFile = value;
             return std::nullopt;
         }},
        {"--google-auth-host", host(options.authHosts.google)},
        {"--apple-auth-host", host(options.authHosts.apple)},
        {"--wechat-auth-host", host(options.authHosts.wechat)},
        {"--alipay-auth-host", host(options.authHosts.alipay)},
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const auto setter = setters.find(name);
        if (setter == setters.end())
            return OptionsError{"unknown option " + name};
        if (!value) {
            if (i + 1 >= arguments.size())
                return OptionsError{name + " needs a value"};
            value = arguments[++i];
        }
        if (auto problem = setter->second(*value))
            return OptionsError{name + ": " + *problem};
    }
    if (options.port != 0 && options.port == options.adminPort) {
        return OptionsError{"--port and --admin-port must differ"};
    }
    if (options.stateDir.empty())
        options.stateDir = defaultStateDir();
    return options;
}

std::string helpText() {
    std::string text = R"(kivo-gateway: the local stand-in of the KIVO gateway service.

Serves the client API over HTTPS on loopback (127.0.0.1, and ::1 when available) with its own
certificate authority, keeps everything in memory, seeds a demo account, and offers a separate
plain-HTTP admin port on 127.0.0.1 for tests to script it.

Usage: kivo-gateway [options]

  --port N                      HTTPS port of the client API (default 8443; 0 = any free port)
  --admin-port N                HTTP port of the admin API (default 8444; 0 = any free port)
  --state-dir PATH              folder for the CA and server certificate, made at the first
                                start and reused later (default $XDG_STATE_HOME/kivo-gateway or
                                ~/.local/state/kivo-gateway)
  --demo-email EMAIL            e-mail of the seeded demo account (default demo@kivo.test)
  --demo-password TEXT          its password, 12 characters or more (default kivo-demo-pass)
  --lease-activation-delay-ms N how long a new lease stays "reserved" (default 1500)
  --lease-revoke-delay-ms N     how long a revoked lease stays "revoking" (default 1000)
  --lease-ttl-s N               how far ahead a lease runs, 1 to 120 seconds (default 90)
  --ready-file PATH             once listening, write {"port", "admin_port", "ca_file", ...} as
                                JSON to PATH (for tests that start with port 0)
  --google-auth-host HOST       authorization host of Google (default accounts.google.com)
  --apple-auth-host HOST        authorization host of Apple (default appleid.apple.com)
  --wechat-auth-host HOST       authorization host of WeChat (default open.weixin.qq.com)
  --alipay-auth-host HOST       authorization host of Alipay (default openauth.alipay.com)
  --help                        this text

Admin API (JSON over HTTP on the admin port):
)";
    text += adminRoutesHelp();
    text += mailAdminRoutesHelp();
    text += usageAdminRoutesHelp();
    return text;
}

}  // namespace kivo::gateway
