#include "host/channel_json.h"

#include <QStringView>
#include <cmath>
#include <string>
#include <unordered_set>

namespace kivo::host {

namespace {

using Json = nlohmann::ordered_json;

// Channel values nest at most as deep as the codec lets them, so the recursion is bounded.
std::optional<std::string> utf8(const QString& text) {
    // Routes, keys and identifiers are ASCII: copied as they are, without a converter.
    std::string ascii(static_cast<std::size_t>(text.size()), '\0');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit >= 0x80) {
            if (!QStringView(text).isValidUtf16())
                return std::nullopt;
            return text.toStdString();
        }
        ascii[static_cast<std::size_t>(i)] = static_cast<char>(unit);
    }
    return ascii;
}

std::optional<Json> listToJson(const Value::List& list) {
    Json array = Json::array();
    for (const Value& item : list) {
        auto converted = toJson(item);
        if (!converted)
            return std::nullopt;
        array.push_back(std::move(*converted));
    }
    return array;
}

// The ordered object looks a key up by walking its members, so members are appended to it
// directly once the hashed set has proved the key new: one pass, however wide the map.
std::optional<Json> mapToJson(const Value::Map& map) {
    Json object = Json::object();
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        object.get_ref<Json::object_t&>());
    members.reserve(map.size());
    std::unordered_set<std::string> seen;
    seen.reserve(map.size());
    for (const auto& [key, item] : map) {
        if (!key.isString())
            return std::nullopt;
        auto name = utf8(key.toString());
        if (!name || !seen.insert(*name).second)
            return std::nullopt;
        auto converted = toJson(item);
        if (!converted)
            return std::nullopt;
        members.emplace_back(std::move(*name), std::move(*converted));
    }
    return object;
}

}  // namespace

std::optional<Json> toJson(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null:
            return Json(nullptr);
        case Value::Type::Bool:
            return Json(value.toBool());
        case Value::Type::Int:
            return Json(value.toInt());
        case Value::Type::Double:
            if (!std::isfinite(value.toDouble()))
                return std::nullopt;
            return Json(value.toDouble());
        case Value::Type::String: {
            auto text = utf8(value.toString());
            if (!text)
                return std::nullopt;
            return Json(std::move(*text));
        }
        case Value::Type::List:
            return listToJson(value.toList());
        case Value::Type::Map:
            return mapToJson(value.toMap());
        case Value::Type::Bytes:
            break;
    }
    return std::nullopt;
}

bool hasExactKeys(const Value& value, const QStringList& keys, const QStringList& ignored) {
    if (!value.isMap())
        return false;
    QStringList seen;
    for (const auto& [key, item] : value.toMap()) {
        if (!key.isString())
            return false;
        const QString& name = key.toString();
        if (ignored.contains(name))
            continue;
        if (!keys.contains(name) || seen.contains(name))
            return false;
        seen << name;
    }
    return seen.size() == keys.size();
}

}  // namespace kivo::host
