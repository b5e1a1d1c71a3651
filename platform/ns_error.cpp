/*
 * Builds an error that carries a domain, a numeric code and a description. It also stores "domain
 * code: description" as the std::runtime_error message. Each enum constructor maps its enum to the
 * matching domain name and integer. NEVPNError::ConfigurationStale with the description "x" yields
 * the message "NEVPNErrorDomain 4: x". The is overloads compare both domain and code.
 */
#include "platform/ns_error.h"

namespace kivo::platform {

NSError::NSError(QString domain, int code, QString localizedDescription)
    : std::runtime_error(QStringLiteral("%1 %2: %3")
                             .arg(domain)
                             .arg(code)
                             .arg(localizedDescription)
                             .toStdString()),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(localizedDescription)) {}

NSError::NSError(NEVPNError code, QString localizedDescription)
    : NSError(QString::fromLatin1(NEVPNErrorDomain), static_cast<int>(code),
              std::move(localizedDescription)) {}

NSError::NSError(OSSystemExtensionError code, QString localizedDescription)
    : NSError(QString::fromLatin1(OSSystemExtensionErrorDomain), static_cast<int>(code),
              std::move(localizedDescription)) {}

NSError::NSError(NEVPNConnectionError code, QString localizedDescription)
    : NSError(QString::fromLatin1(NEVPNConnectionErrorDomain), static_cast<int>(code),
              std::move(localizedDescription)) {}

// The domain has to match as well as the number. NEVPNError::ConfigurationInvalid and
// NEVPNConnectionError::Superseded are both 1, but each is matches only its own domain.
bool NSError::is(NEVPNError code) const {
    return domain_ == QLatin1String(NEVPNErrorDomain) && code_ == static_cast<int>(code);
}

bool NSError::is(OSSystemExtensionError code) const {
    return domain_ == QLatin1String(OSSystemExtensionErrorDomain) &&
           code_ == static_cast<int>(code);
}

bool NSError::is(NEVPNConnectionError code) const {
    return domain_ == QLatin1String(NEVPNConnectionErrorDomain) && code_ == static_cast<int>(code);
}

}  // namespace kivo::platform
