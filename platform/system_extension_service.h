// The simulated system behind system extension requests: it decides each request's outcome
// (scripted by tests, "completed" in the demo), keeps track of the installed extension and
// delivers the delegate's answers on the request's queue, never inside the caller's stack.
// What it decided is remembered in the state folder's extension registry, which the system VPN
// service reads before it starts a packet tunnel: an extension that needed the user's approval
// keeps needing it until it is approved (approve(), or the registry file), and an identifier the
// application does not embed is never found.
#pragma once

#include <QObject>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/system_extension_registry.h"
#include "platform/system_extensions.h"

namespace kivo::platform {

// What the system does with a request for an extension that is not activated yet. Once the
// user has been asked, every request waits for the same approval; once activated, requests
// complete.
enum class SystemExtensionOutcome {
    Completed,                // activated at once (the user allowed it earlier)
    NeedsUserApproval,        // waits for approve() / approvePendingRequests()
    Fails,                    // the system reports an error
    WillCompleteAfterReboot,  // activated at the next restart of the machine
    NeverAnswers,             // the request stays unanswered
};

class SystemExtensionService : public QObject {
    Q_OBJECT
public:
    struct Options {
        SystemExtensionOutcome defaultOutcome = SystemExtensionOutcome::Completed;
        // Version of the extension the application embeds.
        QString bundleVersion = QStringLiteral("1");
        QString bundleShortVersion = QStringLiteral("1.0.0");
        // The registry's folder, shared with the system VPN service; empty: kept in memory,
        // where no VPN service can see it.
        QString stateFolder;
    };

    explicit SystemExtensionService(QObject* parent = nullptr);
    explicit SystemExtensionService(Options options, QObject* parent = nullptr);
    ~SystemExtensionService() override;

    // OSSystemExtensionManager.shared of this simulated system.
    OSSystemExtensionManager* sharedManager() { return &manager_; }

    // The outcome of every request that no scripted outcome is waiting for.
    void setDefaultOutcome(SystemExtensionOutcome outcome) { options_.defaultOutcome = outcome; }
    // Outcomes for the next requests, one each, in order.
    void scriptOutcome(SystemExtensionOutcome outcome) { scripted_.push_back(outcome); }

    // The extension in the place the application's extension goes (an older build, or another
    // extension with a different identifier); a request asks its delegate before replacing it.
    void setInstalledExtension(std::optional<OSSystemExtensionProperties> extension) {
        installed_ = std::move(extension);
    }
    const std::optional<OSSystemExtensionProperties>& installedExtension() const {
        return installed_;
    }

    // The user allows the extension in the system settings: it is activated, and requests that
    // wait for the approval finish as completed. False when it was not waiting for approval.
    bool approve(const QString& identifier);
    // approve() for every embedded extension that waits.
    void approvePendingRequests();
    // The machine restarts: extensions waiting for it are activated.
    void reboot() { registry_.reboot(); }
    SystemExtensionState extensionState(const QString& identifier) const {
        return registry_.state(identifier);
    }
    int pendingApprovalCount() const { return static_cast<int>(awaitingApproval_.size()); }
    int submittedCount() const { return submitted_; }

    // Called by the shared manager.
    void submit(const std::shared_ptr<OSSystemExtensionRequest>& request);

private:
    using Request = std::shared_ptr<OSSystemExtensionRequest>;

    SystemExtensionOutcome nextOutcome();
    OSSystemExtensionProperties propertiesFor(const OSSystemExtensionRequest& request) const;
    void askReplacement(const Request& request);
    void decide(const Request& request);
    void fail(const Request& request, OSSystemExtensionError code, const QString& why);
    void finish(const Request& request, OSSystemExtensionRequestResult result);
    // Runs `step` with the request's delegate later on its queue, if both still exist then.
    void deliver(const Request& request,
                 std::function<void(OSSystemExtensionRequestDelegate*)> step);
    void release(const Request& request);

    Options options_;
    SystemExtensionRegistry registry_;
    OSSystemExtensionManager manager_;
    std::deque<SystemExtensionOutcome> scripted_;
    std::optional<OSSystemExtensionProperties> installed_;
    // Requests the system still holds (as the real one retains requests in flight).
    std::vector<Request> inFlight_;
    std::vector<Request> awaitingApproval_;
    int submitted_ = 0;
};

}  // namespace kivo::platform
