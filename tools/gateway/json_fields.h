// Strict readers for the members of a request body: a missing member or one of the wrong type
// or size is the client's fault (400), never a crash. Each refusal says which member and why,
// for the request log.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivo::gateway {

using Json = nlohmann::ordered_json;

// Text member of 1..maxLength bytes (0..maxLength when allowEmpty).
std::string requireString(const Json& body, const char* key, std::size_t maxLength = 1024,
                          bool allowEmpty = false);
std::optional<std::string> optionalString(const Json& body, const char* key,
                                          std::size_t maxLength = 1024);
bool requireBool(const Json& body, const char* key);
std::optional<bool> optionalBool(const Json& body, const char* key);
std::int64_t requireInteger(const Json& body, const char* key, std::int64_t min, std::int64_t max);
std::optional<std::int64_t> optionalInteger(const Json& body, const char* key, std::int64_t min,
                                            std::int64_t max);
// The body itself must be an object; none (no body) reads as an empty object.
const Json& requireObject(const std::optional<Json>& body);

// One member a body may hold: its name, its JSON type, and whether it must be there. An
// optional member is either absent or of its type (null is not a stand-in for absent).
enum class MemberType { string, boolean, integer };
struct MemberRule {
    const char* name;
    MemberType type;
    bool required = true;
};

// The body holds every required member, no member outside `rules`, and each of its type; else
// 400 "invalid_request" naming the first member at fault.
void requireMemberSet(const Json& body, std::span<const MemberRule> rules);

}  // namespace kivo::gateway
