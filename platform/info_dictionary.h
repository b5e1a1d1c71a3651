// The application's Info dictionary: typed values of Info.json beside the executable. The file
// is read again at every use, so a changed packaging takes effect without a restart and nothing
// stale is ever cached.
#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo::platform {

class InfoDictionary {
public:
    // Info.json in the folder of the running executable.
    InfoDictionary();
    explicit InfoDictionary(QString path);

    static QString defaultPath();

    const QString& path() const { return path_; }

    // The value under `key`, or none when the key, the file or its JSON object is missing.
    std::optional<nlohmann::ordered_json> object(const QString& key) const;
    // The value under `key` when it is a text.
    std::optional<QString> string(const QString& key) const;
    // A switch is on only when its value is exactly the text "YES"; a boolean true is off.
    bool isYes(const QString& key) const;

private:
    std::optional<nlohmann::ordered_json> read() const;

    QString path_;
};

}  // namespace kivo::platform
