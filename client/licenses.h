// The licence notices of the software the product ships: a label and the resource path of the
// notice's text, read only when the licence page asks for it.
#pragma once

#include <QList>
#include <QString>

namespace kivo {

struct LicenseNotice {
    QString label;
    QString assetPath;  // ":/assets/licenses/..."
};

// Every notice, in the order the licence page lists them.
QList<LicenseNotice> licenseNotices();

// The notice text at `assetPath` (UTF-8); empty when the resource is missing.
QString readLicenseText(const QString& assetPath);

}  // namespace kivo
