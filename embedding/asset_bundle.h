// The client's shipped data files, compiled into libApp as Qt resources and read by their
// "assets/..." path.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace kivo {

class AssetBundle {
public:
    // The bytes of an asset, or none when the bundle has no such file.
    static std::optional<QByteArray> load(const QString& assetPath);
    static std::optional<QString> loadString(const QString& assetPath);
};

}  // namespace kivo
