// The requests of the usage client (the pure model and checks are in usage.cpp).
#include <exception>

#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/usage.h"

namespace kivo {
namespace {

bool sameSession(const QPointer<GatewayApi>& api, quint64 generation) {
    return api && api->session() && api->generation() == generation;
}

void requireSameSession(const QPointer<GatewayApi>& api, quint64 generation) {
    if (!sameSession(api, generation))
        throw ApiException(QStringLiteral("session_changed"));
}

// Takes everything by value: the Usage object may be gone by the time the answer arrives.
QCoro::Task<UsageSummary> readWindow(QPointer<GatewayApi> api, quint64 generation, UsageUnit unit,
                                     std::optional<QDateTime> at) {
    requireSameSession(api, generation);
    if (at) {
        const int year = at->toUTC().date().year();
        if (year < 2000 || year > 9990)
            throw ApiException(QStringLiteral("invalid_period"));
    }
    nlohmann::ordered_json answer;
    std::exception_ptr failure;
    try {
        answer = co_await api->authorized(QStringLiteral("GET"), usagePath(unit, at));
    } catch (...) {
        failure = std::current_exception();
    }
    // A session that changed meanwhile explains any outcome, a refused token included.
    requireSameSession(api, generation);
    if (failure)
        std::rethrow_exception(failure);
    co_return readUsageAnswer(answer, unit, at);
}

}  // namespace

Usage::Usage(GatewayApi* api) : api_(api), generation_(api ? api->generation() : 0) {}

bool Usage::sameAccount() const {
    return sameSession(api_, generation_);
}

void Usage::checkAccount() const {
    requireSameSession(api_, generation_);
}

QCoro::Task<UsageSummary> Usage::read(UsageUnit unit, std::optional<QDateTime> at) const {
    return readWindow(api_, generation_, unit, std::move(at));
}

}  // namespace kivo
