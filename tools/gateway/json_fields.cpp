#include "tools/gateway/json_fields.h"

#include "tools/gateway/api_error.h"

namespace kivo::gateway {
namespace {

const Json* member(const Json& body, const char* key) {
    if (!body.is_object())
        return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

}  // namespace

std::string requireString(const Json& body, const char* key, std::size_t maxLength,
                          bool allowEmpty) {
    const Json* value = member(body, key);
    if (!value || !value->is_string())
        throw badRequest();
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > maxLength || (!allowEmpty && text.empty()))
        throw badRequest();
    return text;
}

std::optional<std::string> optionalString(const Json& body, const char* key,
                                          std::size_t maxLength) {
    const Json* value = member(body, key);
    if (!value || value->is_null())
        return std::nullopt;
    return requireString(body, key, maxLength, true);
}

bool requireBool(const Json& body, const char* key) {
    const Json* value = member(body, key);
    if (!value || !value->is_boolean())
        throw badRequest();
    return value->get<bool>();
}

std::optional<bool> optionalBool(const Json& body, const char* key) {
    const Json* value = member(body, key);
    if (!value || value->is_null())
        return std::nullopt;
    return requireBool(body, key);
}

std::int64_t requireInteger(const Json& body, const char* key, std::int64_t min, std::int64_t max) {
    const Json* value = member(body, key);
    if (!value || !value->is_number_integer())
        throw badRequest();
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
        throw badRequest();
    }
    const auto number = value->get<std::int64_t>();
    if (number < min || number > max)
        throw badRequest();
    return number;
}

std::optional<std::int64_t> optionalInteger(const Json& body, const char* key, std::int64_t min,
                                            std::int64_t max) {
    const Json* value = member(body, key);
    if (!value || value->is_null())
        return std::nullopt;
    return requireInteger(body, key, min, max);
}

const Json& requireObject(const std::optional<Json>& body) {
    static const Json empty = Json::object();
    if (!body)
        return empty;
    if (!body->is_object())
        throw badRequest("invalid_json");
    return *body;
}

}  // namespace kivo::gateway
