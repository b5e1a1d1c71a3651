/*
 * Takes each submitted request through an optional replacement question to decide(), which picks
 * an outcome and ends in finish(), fail(), a wait in awaitingApproval_, or no answer at all. Every
 * delegate call goes through deliver(), so answers arrive on a later turn of the request's queue.
 * inFlight_ holds the shared pointers until release(); a request awaiting approval stays there
 * until approve() finishes it. Decisions are written to the registry, and a state already recorded
 * there overrides the scripted outcome.
 */
#include "platform/system_extension_service.h"

#include <QMetaObject>
#include <QPointer>
#include <algorithm>

namespace kivo::platform {

SystemExtensionService::SystemExtensionService(QObject* parent)
    : SystemExtensionService(Options{}, parent) {}

SystemExtensionService::SystemExtensionService(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      registry_(options_.stateFolder),
      manager_(this) {}

SystemExtensionService::~SystemExtensionService() = default;

void SystemExtensionService::submit(const Request& request) {
    // Only the same request object is ignored, and it is not counted again; a new request for the
    // same identifier is a different pointer and is taken.
    if (std::find(inFlight_.begin(), inFlight_.end(), request) != inFlight_.end())
        return;
    ++submitted_;
    inFlight_.push_back(request);
    // An unknown identifier still counts in submitted_, and it fails without using up a scripted
    // outcome.
    if (!embeddedExtensionIdentifiers().contains(request->identifier())) {
        fail(request, OSSystemExtensionError::ExtensionNotFound,
             QStringLiteral("the application does not contain this extension"));
        return;
    }
    // installed_ is set by a tester or by any earlier finish(), so after one completed request
    // every later request asks the delegate about replacement, even for the same identifier.
    if (installed_)
        askReplacement(request);
    else
        decide(request);
}

SystemExtensionOutcome SystemExtensionService::nextOutcome() {
    if (scripted_.empty())
        return options_.defaultOutcome;
    const SystemExtensionOutcome outcome = scripted_.front();
    scripted_.pop_front();
    return outcome;
}

OSSystemExtensionProperties SystemExtensionService::propertiesFor(
    const OSSystemExtensionRequest& request) const {
    return {request.identifier(), options_.bundleVersion, options_.bundleShortVersion};
}

void SystemExtensionService::askReplacement(const Request& request) {
    const OSSystemExtensionProperties existing = *installed_;
    const OSSystemExtensionProperties extension = propertiesFor(*request);
    const QPointer<SystemExtensionService> self(this);
    deliver(request, [self, request, existing, extension](OSSystemExtensionRequestDelegate* d) {
        const auto action = d->actionForReplacingExtension(request.get(), existing, extension);
        // The delegate answers before the service is checked; if the service was destroyed
        // meanwhile, the answer is dropped.
        if (!self)
            return;
        if (action == OSSystemExtensionReplacementAction::Replace) {
            self->decide(request);
            return;
        }
        // A cancel is reported in a second queued delivery, on a later turn than the question,
        // while the request is released at once.
        self->deliver(request, [request](OSSystemExtensionRequestDelegate* later) {
            later->didFailWithError(request.get(),
                                    NSError(OSSystemExtensionError::RequestCanceled,
                                            QStringLiteral("the request was canceled")));
        });
        self->release(request);
    });
}

void SystemExtensionService::decide(const Request& request) {
    SystemExtensionOutcome outcome = nextOutcome();
    // The user's earlier answer stands: an activated extension needs no approval again, one
    // that waits for approval or a restart keeps waiting, whatever this request would have met.
    const SystemExtensionState known = registry_.state(request->identifier());
    // Fails and NeverAnswers stay as drawn; the other three yield to a recorded state. For
    // example, a scripted NeedsUserApproval for an identifier the registry lists as activated
    // becomes Completed.
    if (outcome == SystemExtensionOutcome::Completed ||
        outcome == SystemExtensionOutcome::NeedsUserApproval ||
        outcome == SystemExtensionOutcome::WillCompleteAfterReboot) {
        if (known == SystemExtensionState::Activated)
            outcome = SystemExtensionOutcome::Completed;
        else if (known == SystemExtensionState::AwaitingApproval)
            outcome = SystemExtensionOutcome::NeedsUserApproval;
        else if (known == SystemExtensionState::AwaitingReboot)
            outcome = SystemExtensionOutcome::WillCompleteAfterReboot;
    }
    switch (outcome) {
        case SystemExtensionOutcome::Completed:
            finish(request, OSSystemExtensionRequestResult::Completed);
            break;
        case SystemExtensionOutcome::WillCompleteAfterReboot:
            finish(request, OSSystemExtensionRequestResult::WillCompleteAfterReboot);
            break;
        case SystemExtensionOutcome::NeedsUserApproval:
            registry_.setState(request->identifier(), SystemExtensionState::AwaitingApproval);
            awaitingApproval_.push_back(request);
            deliver(request, [request](OSSystemExtensionRequestDelegate* d) {
                d->requestNeedsUserApproval(request.get());
            });
            break;
        case SystemExtensionOutcome::Fails:
            fail(request, OSSystemExtensionError::ValidationFailed,
                 QStringLiteral("the extension could not be validated"));
            break;
        // Nothing is delivered and release() is not called, so the request stays in inFlight_ and
        // resubmitting the same object is ignored.
        case SystemExtensionOutcome::NeverAnswers:
            break;
    }
}

void SystemExtensionService::fail(const Request& request, OSSystemExtensionError code,
                                  const QString& why) {
    deliver(request, [request, code, why](OSSystemExtensionRequestDelegate* d) {
        d->didFailWithError(request.get(), NSError(code, why));
    });
    release(request);
}

void SystemExtensionService::finish(const Request& request, OSSystemExtensionRequestResult result) {
    registry_.setState(request->identifier(), result == OSSystemExtensionRequestResult::Completed
                                                  ? SystemExtensionState::Activated
                                                  : SystemExtensionState::AwaitingReboot);
    installed_ = propertiesFor(*request);
    deliver(request, [request, result](OSSystemExtensionRequestDelegate* d) {
        d->didFinishWithResult(request.get(), result);
    });
    release(request);
}

bool SystemExtensionService::approve(const QString& identifier) {
    // This checks the registry, not awaitingApproval_, so an identifier left waiting by an earlier
    // run, with no request held now, is still activated and answers true.
    if (registry_.state(identifier) != SystemExtensionState::AwaitingApproval)
        return false;
    registry_.approve(identifier);
    std::vector<Request> approved;
    // Matching requests are taken off the waiting list first and only then finished as completed.
    // finish() rewrites the same activated state (identical text, so no disk write) and releases
    // each one.
    std::erase_if(awaitingApproval_, [&](const Request& request) {
        if (request->identifier() != identifier)
            return false;
        approved.push_back(request);
        return true;
    });
    for (const Request& request : approved)
        finish(request, OSSystemExtensionRequestResult::Completed);
    return true;
}

void SystemExtensionService::approvePendingRequests() {
    for (const QString& identifier : embeddedExtensionIdentifiers())
        approve(identifier);
}

void SystemExtensionService::deliver(const Request& request,
                                     std::function<void(OSSystemExtensionRequestDelegate*)> step) {
    // Without a queue object the service itself runs the step. The delegate is looked up when the
    // queued call runs, not now, so a delegate destroyed in between receives nothing.
    QObject* queue = request->queue() ? request->queue() : this;
    QMetaObject::invokeMethod(
        queue,
        [request, step = std::move(step)] {
            if (OSSystemExtensionRequestDelegate* delegate = request->delegate())
                step(delegate);
        },
        Qt::QueuedConnection);
}

void SystemExtensionService::release(const Request& request) {
    // Every copy of the pointer is removed; releasing a request that is not in flight does
    // nothing.
    inFlight_.erase(std::remove(inFlight_.begin(), inFlight_.end(), request), inFlight_.end());
}

}  // namespace kivo::platform
