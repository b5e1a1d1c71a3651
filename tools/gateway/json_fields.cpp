#include "tools/gateway/json_fields.h"

#include "tools/gateway/api_error.h"

#include <algorithm>

namespace kivo::gateway {
namespace {

const Json* member(const Json& body, const char* key) {
    if (!body.is_object())
        return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

std::string quoted(const std::string& key) {
    // Member names come from the client: keep the log line one line and short.
    std::string shown =
        Json(key.substr(0, 64)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return key.size() > 64 ? shown + "..." : shown;
}

ApiError memberFault(const char* key, const char* what) {
    return badRequest().because("member " + quoted(key) + " " + what);
}

const char* typeName(MemberType type) {
    switch (type) {
        case MemberType::string:
            return "a string";
        case MemberType::boolean:
            return "a boolean";
        case MemberType::integer:
            return "an integer";
    }
    return "a value";
}

bool hasType(const Json& value, MemberType type) {
    switch (type) {
        case MemberType::string:
            return value.is_string();
        case MemberType::boolean:
            return value.is_boolean();
        case MemberType::integer:
            return value.is_number_integer();
    }
    return false;
}

}  // namespace

std::string requireString(const Json& body, const char* key, std::size_t maxLength,
                          bool allowEmpty) {
    const Json* value = member(body, key);
    if (!value)
        throw memberFault(key, "is missing");
    if (!value->is_string())
        throw memberFault(key, "is not a string");
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > maxLength)
        throw memberFault(key, "is too long");
    if (!allowEmpty && text.empty())
        throw memberFault(key, "is empty");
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
    if (!value)
        throw memberFault(key, "is missing");
    if (!value->is_boolean())
        throw memberFault(key, "is not a boolean");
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
    if (!value)
        throw memberFault(key, "is missing");
    if (!value->is_number_integer())
        throw memberFault(key, "is not an integer");
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
        throw memberFault(key, "is out of range");
    }
    const auto number = value->get<std::int64_t>();
    if (number < min || number > max)
        throw memberFault(key, "is out of range");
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
        throw badRequest("invalid_json").because("the body is not a JSON object");
    return *body;
}

void requireMemberSet(const Json& body, std::span<const MemberRule> rules) {
    if (!body.is_object())
        throw badRequest().because("the body is not a JSON object");
    for (const auto& member : body.items()) {
        // A named reference, not a structured binding: clang 14 cannot capture those.
        const std::string& key = member.key();
        const Json& value = member.value();
        const auto rule = std::find_if(rules.begin(), rules.end(),
                                       [&](const MemberRule& r) { return key == r.name; });
        if (rule == rules.end())
            throw badRequest().because("member " + quoted(key) + " is not taken here");
        if (!hasType(value, rule->type))
            throw memberFault(rule->name, (std::string("is not ") + typeName(rule->type)).c_str());
    }
    for (const MemberRule& rule : rules) {
        if (rule.required && !body.contains(rule.name))
            throw memberFault(rule.name, "is missing");
    }
}

}  // namespace kivo::gateway
