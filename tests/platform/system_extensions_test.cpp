#include <gtest/gtest.h>
#include <QStringList>

#include "platform/system_extension_service.h"
#include "support/run_task.h"

namespace kivo::platform {
namespace {

// Writes down every answer the system gives, in order.
class RecordingDelegate : public QObject, public OSSystemExtensionRequestDelegate {
public:
    OSSystemExtensionReplacementAction replacement = OSSystemExtensionReplacementAction::Replace;
    QStringList events;

    OSSystemExtensionReplacementAction actionForReplacingExtension(
        OSSystemExtensionRequest*, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& extension) override {
        events << QStringLiteral("replace? %1 -> %2 (%3)")
                      .arg(existing.bundleIdentifier, extension.bundleIdentifier,
                           existing.bundleVersion);
        return replacement;
    }
    void requestNeedsUserApproval(OSSystemExtensionRequest*) override {
        events << QStringLiteral("needs approval");
    }
    void didFinishWithResult(OSSystemExtensionRequest*,
                             OSSystemExtensionRequestResult result) override {
        events << (result == OSSystemExtensionRequestResult::Completed
                       ? QStringLiteral("completed")
                       : QStringLiteral("after reboot"));
    }
    void didFailWithError(OSSystemExtensionRequest*, const NSError& error) override {
        events << QStringLiteral("failed %1").arg(error.code());
    }
};

const QString kIdentifier = QStringLiteral("kr.kivo.vpn.WireGuardTunnel");

class SystemExtensionsTest : public ::testing::Test {
protected:
    std::shared_ptr<OSSystemExtensionRequest> submit() {
        auto request = OSSystemExtensionRequest::activationRequest(kIdentifier, &delegate_);
        request->setDelegate(&delegate_);
        service_.sharedManager()->submitRequest(request);
        return request;
    }

    SystemExtensionService service_;
    RecordingDelegate delegate_;
};

TEST_F(SystemExtensionsTest, ScriptedOutcomesReachTheDelegateLater) {
    const std::pair<SystemExtensionOutcome, QStringList> cases[] = {
        {SystemExtensionOutcome::Completed, {"completed"}},
        {SystemExtensionOutcome::WillCompleteAfterReboot, {"after reboot"}},
        {SystemExtensionOutcome::Fails, {"failed 9"}},
        {SystemExtensionOutcome::NeedsUserApproval, {"needs approval"}},
        {SystemExtensionOutcome::NeverAnswers, {}},
    };
    for (const auto& [outcome, expected] : cases) {
        SystemExtensionService service;
        RecordingDelegate delegate;
        service.scriptOutcome(outcome);
        auto request = OSSystemExtensionRequest::activationRequest(kIdentifier, &delegate);
        request->setDelegate(&delegate);
        service.sharedManager()->submitRequest(request);
        EXPECT_TRUE(delegate.events.isEmpty()) << "answered inside the caller's stack";
        test::drainEvents();
        EXPECT_EQ(delegate.events, expected);
    }
}

TEST_F(SystemExtensionsTest, DemoDefaultCompletesAndInstalls) {
    submit();
    test::drainEvents();
    EXPECT_EQ(delegate_.events, QStringList{"completed"});
    ASSERT_TRUE(service_.installedExtension().has_value());
    EXPECT_EQ(service_.installedExtension()->bundleIdentifier, kIdentifier);
}

TEST_F(SystemExtensionsTest, ApprovalLaterFinishesTheWaitingRequest) {
    service_.setDefaultOutcome(SystemExtensionOutcome::NeedsUserApproval);
    submit();
    test::drainEvents();
    EXPECT_EQ(service_.pendingApprovalCount(), 1);
    service_.approvePendingRequests();
    test::drainEvents();
    EXPECT_EQ(delegate_.events, (QStringList{"needs approval", "completed"}));
    EXPECT_EQ(service_.pendingApprovalCount(), 0);
}

TEST_F(SystemExtensionsTest, InstalledExtensionIsReplacedOnlyWhenTheDelegateAgrees) {
    service_.setInstalledExtension(
        OSSystemExtensionProperties{QStringLiteral("kr.kivo.other.Tunnel"), "0", "0.1"});
    delegate_.replacement = OSSystemExtensionReplacementAction::Cancel;
    submit();
    test::drainEvents();
    EXPECT_EQ(delegate_.events,
              (QStringList{"replace? kr.kivo.other.Tunnel -> kr.kivo.vpn.WireGuardTunnel (0)",
                           "failed 11"}));
    EXPECT_EQ(service_.installedExtension()->bundleIdentifier,
              QStringLiteral("kr.kivo.other.Tunnel"));

    delegate_.events.clear();
    delegate_.replacement = OSSystemExtensionReplacementAction::Replace;
    submit();
    test::drainEvents();
    EXPECT_EQ(delegate_.events,
              (QStringList{"replace? kr.kivo.other.Tunnel -> kr.kivo.vpn.WireGuardTunnel (0)",
                           "completed"}));
    EXPECT_EQ(service_.installedExtension()->bundleIdentifier, kIdentifier);
}

TEST_F(SystemExtensionsTest, NoAnswersAfterTheDelegateOrQueueIsGone) {
    {
        auto delegate = std::make_unique<RecordingDelegate>();
        auto request = OSSystemExtensionRequest::activationRequest(kIdentifier, &delegate_);
        request->setDelegate(delegate.get());
        service_.sharedManager()->submitRequest(request);
        delegate.reset();
        test::drainEvents();
    }
    {
        auto queue = std::make_unique<QObject>();
        auto request = OSSystemExtensionRequest::activationRequest(kIdentifier, queue.get());
        request->setDelegate(&delegate_);
        service_.sharedManager()->submitRequest(request);
        queue.reset();
        test::drainEvents();
    }
    EXPECT_TRUE(delegate_.events.isEmpty());
    EXPECT_EQ(service_.submittedCount(), 2);
}

}  // namespace
}  // namespace kivo::platform
