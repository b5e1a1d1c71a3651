#include "tools/tunnel/start_record.h"

#include <QFileDevice>
#include <QSaveFile>

namespace kivo::tunnel {

namespace {

using Json = nlohmann::ordered_json;

Json member(const Json& document, const char* key) {
    const auto found = document.find(key);
    return found == document.end() ? Json() : *found;
}

}  // namespace

Json startRecord(const QVariantMap& options) {
    const QByteArray lease = options.value(QStringLiteral("lease")).toByteArray();
    const Json document = Json::parse(lease.begin(), lease.end(), nullptr, false);
    const Json empty = Json::object();
    const Json& source = document.is_object() ? document : empty;
    return Json{
        {"protocol", options.value(QStringLiteral("protocol")).toString().toStdString()},
        {"lease_id", member(source, "lease_id")},
        {"remaining_access_ms", member(source, "remaining_access_ms")},
        {"routing_policy", member(source, "routing_policy")},
    };
}

bool writeStartRecord(const QString& path, const Json& record) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = QByteArray::fromStdString(record.dump(2)) + '\n';
    return file.write(text) == text.size() && file.commit();
}

}  // namespace kivo::tunnel
