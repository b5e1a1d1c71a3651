// The error value the platform's frameworks report: a domain, a numeric code and a readable
// description. It is also thrown where a framework call fails synchronously.
#pragma once

#include <QString>
#include <stdexcept>

namespace kivo::platform {

inline constexpr const char* NEVPNErrorDomain = "NEVPNErrorDomain";
inline constexpr const char* OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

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

class NSError : public std::runtime_error {
public:
    NSError(QString domain, int code, QString localizedDescription);
    NSError(NEVPNError code, QString localizedDescription);
    NSError(OSSystemExtensionError code, QString localizedDescription);

    const QString& domain() const { return domain_; }
    int code() const { return code_; }
    const QString& localizedDescription() const { return description_; }

    bool is(NEVPNError code) const;
    bool is(OSSystemExtensionError code) const;

private:
    QString domain_;
    int code_;
    QString description_;
};

}  // namespace kivo::platform
