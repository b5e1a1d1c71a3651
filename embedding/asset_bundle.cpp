#include "embedding/asset_bundle.h"

#include <QFile>

namespace kivo {

std::optional<QByteArray> AssetBundle::load(const QString& assetPath) {
    if (!assetPath.startsWith(QLatin1String("assets/")) || assetPath.contains(QLatin1String("..")))
        return std::nullopt;
    QFile file(QLatin1String(":/") + assetPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

std::optional<QString> AssetBundle::loadString(const QString& assetPath) {
    auto bytes = load(assetPath);
    if (!bytes)
        return std::nullopt;
    return QString::fromUtf8(*bytes);
}

}  // namespace kivo
