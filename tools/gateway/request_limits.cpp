#include "tools/gateway/request_limits.h"

namespace kivo::gateway {

std::optional<nlohmann::ordered_json> parseRequestBody(const std::string& text) {
    using Json = nlohmann::ordered_json;
    if (text.empty())
        return std::nullopt;
    // The parser itself keeps its own stack, but everything that walks the value afterwards
    // (redaction, dumping) recurses: refuse the depth up front.
    bool tooDeep = false;
    const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t event,
                                                          Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth)
            tooDeep = true;
        return !tooDeep;
    };
    Json parsed = Json::parse(text, limitDepth, false);
    if (tooDeep)
        return Json(Json::value_t::discarded);
    return parsed;
}

}  // namespace kivo::gateway
