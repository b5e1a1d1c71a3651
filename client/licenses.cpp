/*
 * Lists the bundled licence notices as pairs of label and resource path, and reads one notice's
 * text on demand. The list holds only paths, so no notice text is loaded until readLicenseText is
 * called for it.
 */
#include "client/licenses.h"

#include <QFile>

namespace kivo {

QList<LicenseNotice> licenseNotices() {
    const QString base = QStringLiteral(":/assets/licenses/");
    return {
        {QStringLiteral("WireGuard Android tunnel"), base + "wireguard-android.txt"},
        {QStringLiteral("WireGuard Go"), base + "wireguard-go.txt"},
        {QStringLiteral("AmneziaWG Android"), base + "amneziawg-android.txt"},
        {QStringLiteral("AmneziaWG Go"), base + "amneziawg-go.txt"},
        {QStringLiteral("KIVO Apple networking backend and linked modules"),
         base + "amneziawg-notices.txt"},
        {QStringLiteral("Xray proxy core and linked modules"), base + "proxycore-notices.txt"},
        {QStringLiteral("KIVO Android / strongSwan / OpenSSL"), base + "strongswan-notices.txt"},
        {QStringLiteral("WireGuard Apple Kit"), base + "wireguard-apple.txt"},
        {QStringLiteral("China IPv4 routes (chnroutes2)"), base + "chnroutes2.txt"},
    };
}

QString readLicenseText(const QString& assetPath) {
    QFile file(assetPath);
    // A path that is not among the resources fails to open here, so the caller gets an empty text
    // rather than an error.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace kivo
