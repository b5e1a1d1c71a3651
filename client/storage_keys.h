// The secure-storage key scheme: every device-local datum of the client lives under a "kivo."
// key, per service origin and, for account data, per account.
#pragma once

#include <QString>
#include <QUrl>

namespace kivo {

// Lower-case version-4 UUID text, the only identifier form allowed in keys and requests.
bool isLowerUuidV4(const QString& text);

// Percent-encodes as a URI component: letters, digits and - _ . ! ~ * ' ( ) stay; every other
// byte of the UTF-8 form becomes "%" and two upper-case hex digits.
QString encodeUriComponent(const QString& text);

// E of the key scheme: the origin's full text ("https://host[:port]") as one URI component.
QString encodedOrigin(const QUrl& baseUrl);

// "host" or "host:port" when the URL names a port.
QString authorityOf(const QUrl& baseUrl);

// Keys that belong to the installation.
QString sessionKey(const QUrl& baseUrl);
QString firstRunKey(const QUrl& baseUrl);
QString socialKey(const QUrl& baseUrl);

inline constexpr const char* kStoragePrefix = "kivo.";
inline constexpr const char* kFirstRunPrefix = "kivo.onboarding.";

}  // namespace kivo
