#include "platform/info_dictionary.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace kivo::platform {

namespace {
// An Info dictionary is a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaximumSize = 1 << 20;
}  // namespace

InfoDictionary::InfoDictionary() : path_(defaultPath()) {}

InfoDictionary::InfoDictionary(QString path) : path_(std::move(path)) {}

QString InfoDictionary::defaultPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Info.json"));
}

const std::optional<nlohmann::ordered_json>& InfoDictionary::read() const {
    // Taken before the read: a write during it changes what the next look sees.
    FileSignature signature = FileSignature::of(path_);
    if (lastRead_->signature && lastRead_->signature->vouchesFor(signature))
        return lastRead_->dictionary;
    lastRead_->signature = std::move(signature);
    QFile file(path_);
    const auto unreadable = [this]() -> const std::optional<nlohmann::ordered_json>& {
        *lastRead_ = LastRead{lastRead_->signature, QByteArray(), std::nullopt};
        return lastRead_->dictionary;
    };
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaximumSize)
        return unreadable();
    // As many bytes as the file holds: a read of up to the limit would first reserve the whole
    // megabyte.
    const QByteArray bytes = file.readAll();
    if (bytes.size() > kMaximumSize)
        return unreadable();
    // The same bytes as last time need no second parse.
    if (!lastRead_->bytes.isNull() && bytes == lastRead_->bytes)
        return lastRead_->dictionary;
    auto document = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    std::optional<nlohmann::ordered_json> dictionary;
    if (!document.is_discarded() && document.is_object())
        dictionary = std::move(document);
    *lastRead_ =
        LastRead{lastRead_->signature, bytes.isNull() ? QByteArray("") : bytes, dictionary};
    return lastRead_->dictionary;
}

std::optional<nlohmann::ordered_json> InfoDictionary::object(const QString& key) const {
    const auto& dictionary = read();
    if (!dictionary)
        return std::nullopt;
    const auto found = dictionary->find(key.toStdString());
    if (found == dictionary->end())
        return std::nullopt;
    return *found;
}

std::optional<QString> InfoDictionary::string(const QString& key) const {
    const auto value = object(key);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

bool InfoDictionary::isYes(const QString& key) const {
    return string(key) == QStringLiteral("YES");
}

}  // namespace kivo::platform
