// Asks the system to activate the packet-tunnel extension before a tunnel start, and turns the
// system's answer into the VPN channel's error code (or none when the extension is active).
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/system_extensions.h"

namespace kivo::host {

class SystemExtensionActivation : public QObject,
                                  public platform::OSSystemExtensionRequestDelegate {
    Q_OBJECT
public:
    // The codes activate() answers with.
    static constexpr const char* kEngineBusy = "engine_busy";
    static constexpr const char* kSystemExtensionUnavailable = "system_extension_unavailable";
    static constexpr const char* kSystemExtensionApprovalRequired =
        "system_extension_approval_required";

    // Called exactly once per activate(): none when the extension is active, else an error code.
    using Reply = std::function<void(std::optional<QString> code)>;

    // How long a request may stay unanswered before the user is told to approve the extension.
    static constexpr std::chrono::milliseconds kAnswerGuard = std::chrono::seconds(60);

    SystemExtensionActivation(platform::OSSystemExtensionManager* manager,
                              QObject* parent = nullptr);
    SystemExtensionActivation(platform::OSSystemExtensionManager* manager, QString identifier,
                              std::chrono::milliseconds answerGuard, QObject* parent = nullptr);

    // The tunnel extension's bundle identifier: the application identifier + ".WireGuardTunnel".
    static QString tunnelExtensionIdentifier();

    const QString& identifier() const { return identifier_; }
    bool isRequesting() const { return request_ != nullptr; }

    void activate(Reply reply);

    platform::OSSystemExtensionReplacementAction actionForReplacingExtension(
        platform::OSSystemExtensionRequest* request,
        const platform::OSSystemExtensionProperties& existing,
        const platform::OSSystemExtensionProperties& extension) override;
    void requestNeedsUserApproval(platform::OSSystemExtensionRequest* request) override;
    void didFinishWithResult(platform::OSSystemExtensionRequest* request,
                             platform::OSSystemExtensionRequestResult result) override;
    void didFailWithError(platform::OSSystemExtensionRequest* request,
                          const platform::NSError& error) override;

private:
    // Answers the waiting caller, but only for the request in flight: late or repeated events of
    // an abandoned request change nothing.
    void finish(const platform::OSSystemExtensionRequest* request, std::optional<QString> code);

    std::shared_ptr<platform::OSSystemExtensionRequest> request_;
    Reply reply_;
    QString identifier_;
    platform::OSSystemExtensionManager* manager_;
    std::chrono::milliseconds answerGuard_;
};

}  // namespace kivo::host
