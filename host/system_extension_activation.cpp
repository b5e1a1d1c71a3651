#include "host/system_extension_activation.h"

#include <kivo_settings.h>
#include <QTimer>

namespace kivo::host {

using platform::OSSystemExtensionReplacementAction;
using platform::OSSystemExtensionRequest;
using platform::OSSystemExtensionRequestResult;

SystemExtensionActivation::SystemExtensionActivation(platform::OSSystemExtensionManager* manager,
                                                     QObject* parent)
    : SystemExtensionActivation(manager, tunnelExtensionIdentifier(), kAnswerGuard, parent) {}

SystemExtensionActivation::SystemExtensionActivation(platform::OSSystemExtensionManager* manager,
                                                     QString identifier,
                                                     std::chrono::milliseconds answerGuard,
                                                     QObject* parent)
    : QObject(parent),
      identifier_(std::move(identifier)),
      manager_(manager),
      answerGuard_(answerGuard) {}

QString SystemExtensionActivation::tunnelExtensionIdentifier() {
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral(".WireGuardTunnel");
}

void SystemExtensionActivation::activate(Reply reply) {
    if (request_) {
        reply(QString::fromLatin1(kEngineBusy));
        return;
    }
    request_ = OSSystemExtensionRequest::activationRequest(identifier_, this);
    reply_ = std::move(reply);
    request_->setDelegate(this);
    const std::weak_ptr<OSSystemExtensionRequest> guarded = request_;
    manager_->submitRequest(request_);
    // The timer's context keeps it from outliving this object; the request is held weakly.
    QTimer::singleShot(answerGuard_, this, [this, guarded] {
        if (const auto request = guarded.lock())
            finish(request.get(), QString::fromLatin1(kSystemExtensionApprovalRequired));
    });
}

void SystemExtensionActivation::finish(const OSSystemExtensionRequest* request,
                                       std::optional<QString> code) {
    if (!request_ || request_.get() != request)
        return;
    request_.reset();
    const Reply reply = std::exchange(reply_, nullptr);
    if (reply)
        reply(std::move(code));
}

OSSystemExtensionReplacementAction SystemExtensionActivation::actionForReplacingExtension(
    OSSystemExtensionRequest* request, const platform::OSSystemExtensionProperties& existing,
    const platform::OSSystemExtensionProperties& extension) {
    if (request_.get() != request)
        return OSSystemExtensionReplacementAction::Cancel;
    if (existing.bundleIdentifier == identifier_ && extension.bundleIdentifier == identifier_)
        return OSSystemExtensionReplacementAction::Replace;
    return OSSystemExtensionReplacementAction::Cancel;
}

void SystemExtensionActivation::requestNeedsUserApproval(OSSystemExtensionRequest* request) {
    // Not tracked any further: the user approves in the system settings and the next connect
    // asks again.
    finish(request, QString::fromLatin1(kSystemExtensionApprovalRequired));
}

void SystemExtensionActivation::didFinishWithResult(OSSystemExtensionRequest* request,
                                                    OSSystemExtensionRequestResult result) {
    if (result == OSSystemExtensionRequestResult::Completed)
        finish(request, std::nullopt);
    else
        finish(request, QString::fromLatin1(kSystemExtensionApprovalRequired));
}

void SystemExtensionActivation::didFailWithError(OSSystemExtensionRequest* request,
                                                 const platform::NSError&) {
    finish(request, QString::fromLatin1(kSystemExtensionUnavailable));
}

}  // namespace kivo::host
