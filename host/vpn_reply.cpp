#include "host/vpn_reply.h"

namespace kivo::host {

VpnAnswer VpnAnswer::success(Value value) {
    return VpnAnswer{std::nullopt, std::move(value), Value()};
}

VpnAnswer VpnAnswer::failure(const QString& code, Value details) {
    return VpnAnswer{code, Value(), std::move(details)};
}

VpnReply::VpnReply(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

VpnReply VpnReply::toChannel(const MethodResult& result) {
    return VpnReply([result](const VpnAnswer& answer) {
        if (answer.ok())
            result.success(answer.value);
        else
            result.error(*answer.errorCode, QString(), answer.details);
    });
}

void VpnReply::answer(const VpnAnswer& answer) const {
    if (state_->answered)
        return;
    state_->answered = true;
    // Dropped once used: whatever the handler holds goes with it.
    const Handler handler = std::exchange(state_->handler, nullptr);
    if (handler)
        handler(answer);
}

void VpnReply::success(const Value& value) const {
    answer(VpnAnswer::success(value));
}

void VpnReply::error(const QString& code, const Value& details) const {
    answer(VpnAnswer::failure(code, details));
}

bool VpnReply::answered() const {
    return state_->answered;
}

}  // namespace kivo::host
