#include "host/desktop_preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo::host {
namespace {

constexpr qint64 kMaxFileBytes = 4096;

[[noreturn]] void unavailable() {
    throw PlatformException(QStringLiteral("settings_unavailable"));
}

}  // namespace

DesktopPreferences::DesktopPreferences(QString configHome) : configHome_(std::move(configHome)) {}

QString DesktopPreferences::path() const {
    if (configHome_.isEmpty())
        return {};
    return QDir(configHome_)
        .filePath(QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral("/desktop.json"));
}

bool DesktopPreferences::autoConnect() const {
    if (configHome_.isEmpty())
        return false;
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return false;
    const QByteArray bytes = file.readAll();
    const auto json = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    // Exactly one member, a boolean; anything else counts as never set.
    if (!json.is_object() || json.size() != 1 || !json.contains("autoConnect") ||
        !json["autoConnect"].is_boolean())
        return false;
    return json["autoConnect"].get<bool>();
}

void DesktopPreferences::setAutoConnect(bool enabled) const {
    if (configHome_.isEmpty() || !QDir::isAbsolutePath(configHome_))
        unavailable();
    const QString file = path();
    if (!QDir().mkpath(QFileInfo(file).absolutePath()))
        unavailable();
    if (QFileInfo(file).isSymLink() && !QFile::remove(file))
        unavailable();
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        unavailable();
    out.write(QByteArray::fromStdString(nlohmann::json{{"autoConnect", enabled}}.dump()) + '\n');
    if (!out.commit())
        unavailable();
}

}  // namespace kivo::host
