/*
 * Creates requests only as shared pointers and passes submitted ones to the service that owns the
 * manager.
 */
#include "platform/system_extensions.h"

#include "platform/system_extension_service.h"

namespace kivo::platform {

OSSystemExtensionRequest::OSSystemExtensionRequest(QString identifier, QObject* queue)
    : identifier_(std::move(identifier)), queue_(queue) {}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequest(
    const QString& identifier, QObject* queue) {
    // The constructor is private, so the request is created with new here rather than through
    // std::make_shared.
    return std::shared_ptr<OSSystemExtensionRequest>(
        new OSSystemExtensionRequest(identifier, queue));
}

OSSystemExtensionRequestDelegate* OSSystemExtensionRequest::delegate() const {
    return delegateObject_ ? delegate_ : nullptr;
}

OSSystemExtensionManager::OSSystemExtensionManager(SystemExtensionService* service)
    : service_(service) {}

void OSSystemExtensionManager::submitRequest(
    const std::shared_ptr<OSSystemExtensionRequest>& request) {
    // With the service destroyed or a null request, the submission is dropped and no answer ever
    // arrives.
    if (service_ && request)
        service_->submit(request);
}

}  // namespace kivo::platform
