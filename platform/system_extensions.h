// System extension requests: an application asks the system to activate an extension it embeds
// and hears back through a delegate, on the queue the request names. The system itself is
// simulated by SystemExtensionService, which owns the shared manager.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <concepts>
#include <memory>

#include "platform/ns_error.h"

namespace kivo::platform {

class SystemExtensionService;

enum class OSSystemExtensionReplacementAction { Cancel, Replace };

enum class OSSystemExtensionRequestResult { Completed, WillCompleteAfterReboot };

struct OSSystemExtensionProperties {
    QString bundleIdentifier;
    QString bundleVersion;
    QString bundleShortVersion;
};

class OSSystemExtensionRequest;

// The four answers the system gives about a request, all delivered on the request's queue.
class OSSystemExtensionRequestDelegate {
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;
    // An extension already occupies the place of the requested one: keep it or replace it.
    virtual OSSystemExtensionReplacementAction actionForReplacingExtension(
        OSSystemExtensionRequest* request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& extension) = 0;
    // The user must approve the extension in the system settings before it can run.
    virtual void requestNeedsUserApproval(OSSystemExtensionRequest* request) = 0;
    virtual void didFinishWithResult(OSSystemExtensionRequest* request,
                                     OSSystemExtensionRequestResult result) = 0;
    virtual void didFailWithError(OSSystemExtensionRequest* request, const NSError& error) = 0;
};

class OSSystemExtensionRequest {
public:
    // `queue` is the object on whose thread (the main loop) the delegate is called; the answers
    // stop when it is destroyed.
    static std::shared_ptr<OSSystemExtensionRequest> activationRequest(const QString& identifier,
                                                                       QObject* queue);

    const QString& identifier() const { return identifier_; }
    QObject* queue() const { return queue_; }

    // The delegate is held weakly, as the system does: answers stop when it is destroyed.
    template <typename Delegate>
    requires std::derived_from<Delegate, QObject> &&
        std::derived_from<Delegate, OSSystemExtensionRequestDelegate>
    void setDelegate(Delegate* delegate) {
        delegateObject_ = delegate;
        delegate_ = delegate;
    }
    // The delegate while it exists, else null.
    OSSystemExtensionRequestDelegate* delegate() const;

private:
    OSSystemExtensionRequest(QString identifier, QObject* queue);

    QString identifier_;
    QPointer<QObject> queue_;
    QPointer<QObject> delegateObject_;
    OSSystemExtensionRequestDelegate* delegate_ = nullptr;
};

// The system's extension manager; the one shared instance belongs to a SystemExtensionService.
class OSSystemExtensionManager {
public:
    explicit OSSystemExtensionManager(SystemExtensionService* service);

    // Hands the request to the system; every answer arrives later on the request's queue.
    void submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request);

private:
    QPointer<SystemExtensionService> service_;
};

}  // namespace kivo::platform
