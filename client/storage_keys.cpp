#include "client/storage_keys.h"

#include <QRegularExpression>

namespace kivo {

bool isLowerUuidV4(const QString& text) {
    // Anchored on the whole text: a bare "$" would also accept a trailing line break.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    return pattern.match(text).hasMatch();
}

QString encodeUriComponent(const QString& text) {
    static const QByteArray kept = "-_.!~*'()";
    QString out;
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9');
        if (alnum || kept.contains(c)) {
            out += QLatin1Char(c);
        } else {
            out += QStringLiteral("%%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return out;
}

QString encodedOrigin(const QUrl& baseUrl) {
    return encodeUriComponent(
        baseUrl.toString(QUrl::RemovePath | QUrl::StripTrailingSlash | QUrl::FullyEncoded));
}

QString authorityOf(const QUrl& baseUrl) {
    QString host = baseUrl.host(QUrl::FullyEncoded);
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');  // IPv6
    return baseUrl.port() == -1 ? host : host + QLatin1Char(':') + QString::number(baseUrl.port());
}

QString sessionKey(const QUrl& baseUrl) {
    return QStringLiteral("kivo.session.") + authorityOf(baseUrl);
}

QString firstRunKey(const QUrl& baseUrl) {
    return QStringLiteral("kivo.onboarding.v1.") + authorityOf(baseUrl);
}

QString socialKey(const QUrl& baseUrl) {
    return QStringLiteral("kivo.social.") + authorityOf(baseUrl);
}

}  // namespace kivo
