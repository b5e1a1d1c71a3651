#include "tools/gateway/fault_plan.h"

#include "tools/gateway/api_error.h"
#include "tools/gateway/json_fields.h"
#include "tools/gateway/service_settings.h"

#include <algorithm>

namespace kivo::gateway {
namespace {

constexpr std::size_t kMaxOversizedBody = 4 * 1024 * 1024;
const std::string kApiPrefix = "/api/v1/users/";

std::optional<FaultKind> kindFromName(const std::string& name) {
    for (FaultKind kind :
         {FaultKind::delay, FaultKind::status, FaultKind::drop, FaultKind::oversized,
          FaultKind::malformed, FaultKind::redirect, FaultKind::lostAnswer}) {
        if (faultKindName(kind) == name)
            return kind;
    }
    return std::nullopt;
}

ApiError invalidFault() {
    return badRequest("invalid_fault");
}

}  // namespace

std::string faultKindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::delay:
            return "delay";
        case FaultKind::status:
            return "status";
        case FaultKind::drop:
            return "drop";
        case FaultKind::oversized:
            return "oversized";
        case FaultKind::malformed:
            return "malformed";
        case FaultKind::redirect:
            return "redirect";
        case FaultKind::lostAnswer:
            return "lost_answer";
    }
    return {};
}

Fault Fault::fromJson(const Json& spec) {
    try {
        Fault fault;
        std::string path = requireString(spec, "path", 512);
        if (path.rfind(kApiPrefix, 0) == 0)
            path = path.substr(kApiPrefix.size());
        fault.path = path;
        fault.method = optionalString(spec, "method", 16).value_or("");
        std::transform(fault.method.begin(), fault.method.end(), fault.method.begin(), ::toupper);
        const auto kind = kindFromName(requireString(spec, "kind", 32));
        if (!kind)
            throw invalidFault();
        fault.kind = *kind;
        fault.delay =
            Millis{optionalInteger(spec, "delay_ms", 0, kMaxFaultDelay.count()).value_or(0)};
        if (auto times = optionalInteger(spec, "times", 1, 1'000'000)) {
            fault.remaining = static_cast<int>(*times);
        }
        switch (fault.kind) {
            case FaultKind::status:
                fault.status = static_cast<int>(requireInteger(spec, "status", 100, 599));
                fault.body = optionalString(spec, "body", kMaxRequestBody)
                                 .value_or(R"({"error":"injected_fault"})");
                break;
            case FaultKind::oversized:
                fault.status =
                    static_cast<int>(optionalInteger(spec, "status", 200, 599).value_or(200));
                fault.size = static_cast<std::size_t>(
                    optionalInteger(spec, "size", 16, kMaxOversizedBody).value_or(131'073));
                break;
            case FaultKind::malformed:
                fault.status =
                    static_cast<int>(optionalInteger(spec, "status", 100, 599).value_or(200));
                fault.body = optionalString(spec, "body", kMaxRequestBody)
                                 .value_or("<html><body>Service unavailable</body></html>");
                break;
            case FaultKind::redirect:
                fault.status =
                    static_cast<int>(optionalInteger(spec, "status", 300, 399).value_or(302));
                fault.location = optionalString(spec, "location", 2048).value_or("/");
                break;
            default:
                break;
        }
        return fault;
    } catch (const ApiError&) {
        throw invalidFault();
    }
}

std::string Fault::replacementBody() const {
    switch (kind) {
        case FaultKind::status:
        case FaultKind::malformed:
            return body;
        case FaultKind::redirect:
            return R"({"error":"moved"})";
        case FaultKind::oversized: {
            // {"padding":"xxxx..."}: valid JSON of exactly `size` bytes.
            const std::string head = R"({"padding":")";
            const std::string tail = R"("})";
            return head + std::string(size - head.size() - tail.size(), 'x') + tail;
        }
        default:
            return {};
    }
}

Json Fault::toJson() const {
    Json out = {{"fault_id", id},
                {"method", method.empty() ? Json(nullptr) : Json(method)},
                {"path", path},
                {"kind", faultKindName(kind)},
                {"delay_ms", delay.count()}};
    if (status)
        out["status"] = status;
    if (kind == FaultKind::oversized)
        out["size"] = size;
    out["times"] = remaining ? Json(*remaining) : Json(nullptr);
    return out;
}

int FaultPlan::add(Fault fault) {
    if (faults_.size() >= kMaxFaults)
        throw conflict("too_many_faults");
    fault.id = nextId_++;
    faults_.push_back(std::move(fault));
    return faults_.back().id;
}

std::optional<Fault> FaultPlan::take(const std::string& method, const std::string& path) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->path != path || (!it->method.empty() && it->method != method))
            continue;
        Fault fault = *it;
        if (it->remaining && --*it->remaining <= 0)
            faults_.erase(it);
        return fault;
    }
    return std::nullopt;
}

Json FaultPlan::toJson() const {
    Json list = Json::array();
    for (const auto& fault : faults_)
        list.push_back(fault.toJson());
    return {{"faults", list}};
}

}  // namespace kivo::gateway
