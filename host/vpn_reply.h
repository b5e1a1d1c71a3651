// The answer to one VPN-channel call inside the host: the channel's own result and the callbacks
// the controllers hand each other when one passes a call on to another. Whatever it wraps, only
// the first answer counts, so every call is answered exactly once.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "embedding/method_channel.h"
#include "embedding/value.h"

namespace kivo::host {

struct VpnAnswer {
    // None for a success.
    std::optional<QString> errorCode;
    Value value;
    Value details;

    bool ok() const { return !errorCode.has_value(); }
    static VpnAnswer success(Value value = {});
    static VpnAnswer failure(const QString& code, Value details = {});
};

class VpnReply {
public:
    using Handler = std::function<void(const VpnAnswer& answer)>;

    explicit VpnReply(Handler handler);
    // Answers on the channel: an error has the code, an empty message and the details.
    static VpnReply toChannel(const MethodResult& result);

    void answer(const VpnAnswer& answer) const;
    void success(const Value& value = {}) const;
    void error(const QString& code, const Value& details = {}) const;
    bool answered() const;

private:
    struct State {
        Handler handler;
        bool answered = false;
    };
    std::shared_ptr<State> state_;
};

// The error codes the host's VPN channel answers with.
namespace vpn_error {
inline const QString kEngineUnavailable = QStringLiteral("engine_unavailable");
inline const QString kEngineBusy = QStringLiteral("engine_busy");
inline const QString kEngineFailure = QStringLiteral("engine_failure");
inline const QString kRequestCancelled = QStringLiteral("request_cancelled");
inline const QString kInvalidConfiguration = QStringLiteral("invalid_configuration");
inline const QString kUnsupportedRoutingPolicy = QStringLiteral("unsupported_routing_policy");
inline const QString kVpnAccessRequired = QStringLiteral("vpn_access_required");
inline const QString kVpnConsentDenied = QStringLiteral("vpn_consent_denied");
inline const QString kSecureStorageUnavailable = QStringLiteral("secure_storage_unavailable");
inline const QString kLeaseNotActive = QStringLiteral("lease_not_active");
}  // namespace vpn_error

}  // namespace kivo::host
