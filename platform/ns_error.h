// The error value the platform's frameworks report: a domain, a numeric code and a readable
// description. It is also thrown where a framework call fails synchronously.
#pragma once

#include <QString>
#include <stdexcept>

namespace kivo::platform {

inline constexpr const char* NEVPNErrorDomain = "NEVPNErrorDomain";
inline constexpr const char* OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
inline constexpr const char* NEVPNConnectionErrorDomain = "NEVPNConnectionErrorDomain";

// Codes of NEVPNErrorDomain.
enum class NEVPNError : int {
    ConfigurationInvalid = 1,
    ConfigurationDisabled = 2,
    ConnectionFailed = 3,
    ConfigurationStale = 4,
    ConfigurationReadWriteFailed = 5,
    ConfigurationUnknown = 6,
};

// Codes of OSSystemExtensionErrorDomain.
enum class OSSystemExtensionError : int {
    Unknown = 1,
    MissingEntitlement = 2,
    UnsupportedParentBundleLocation = 3,
    ExtensionNotFound = 4,
    ExtensionMissingIdentifier = 5,
    DuplicateExtensionIdentifer = 6,
    UnknownExtensionCategory = 7,
    CodeSignatureInvalid = 8,
    ValidationFailed = 9,
    ForbiddenBySystemPolicy = 10,
    RequestCanceled = 11,
    RequestSuperseded = 12,
    AuthorizationRequired = 13,
};

// Why the system ended a VPN session (NEVPNConnectionErrorDomain), as the connection's last
// disconnect error tells it.
enum class NEVPNConnectionError : int {
    // Another VPN configuration was started: the system runs one at a time.
    Superseded = 1,
    // The server refused the user name or password, or the server is not the one asked for.
    AuthenticationFailed = 2,
    // The provider extension refused to start or ended with an error.
    PluginFailed = 3,
    // The provider extension is not installed, not activated or not embedded.
    PluginDisabled = 4,
};

class NSError : public std::runtime_error {
public:
    NSError(QString domain, int code, QString localizedDescription);
    NSError(NEVPNError code, QString localizedDescription);
    NSError(OSSystemExtensionError code, QString localizedDescription);
    NSError(NEVPNConnectionError code, QString localizedDescription);

    const QString& domain() const { return domain_; }
    int code() const { return code_; }
    const QString& localizedDescription() const { return description_; }

    bool is(NEVPNError code) const;
    bool is(OSSystemExtensionError code) const;
    bool is(NEVPNConnectionError code) const;

private:
    QString domain_;
    int code_;
    QString description_;
};

}  // namespace kivo::platform
