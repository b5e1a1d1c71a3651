// The application's Info dictionary: typed values of Info.json beside the executable. The file
// is looked at again at every use, so a changed packaging takes effect without a restart and
// nothing stale is ever used; it is read and parsed again only when it was written since.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/file_signature.h"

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
    // The dictionary as the file holds it now; none when it is missing or damaged.
    const std::optional<nlohmann::ordered_json>& read() const;

    // The file as last read, its bytes and what they parsed to (shared by copies of this
    // dictionary).
    struct LastRead {
        std::optional<FileSignature> signature;
        QByteArray bytes;
        std::optional<nlohmann::ordered_json> dictionary;
    };

    QString path_;
    std::shared_ptr<LastRead> lastRead_ = std::make_shared<LastRead>();
};

}  // namespace kivo::platform
