/*
 * Tests how activation requests for a system extension are answered. Each test builds a request
 * with OSSystemExtensionRequest::activationRequest, submits it through the
 * SystemExtensionService's shared manager, and then drains events, since the outcome reaches the
 * delegate only later. The outcome is either scripted for the next request or taken from the
 * service's default. RecordingDelegate turns every callback into a short string, so a whole
 * sequence of answers can be compared at once. Alongside the answers, the tests check the
 * service's own state: the installed extension, pending approvals and per-identifier state.
 * SystemExtensionRegistry tests show that this state lives in a file that a later service on the
 * same folder reads again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "platform/system_extension_service.h"
#include "support/run_task.h"

namespace kivo::platform {
namespace {

// Writes down every answer the system gives, in order (the question whether to replace the
// extension installed before only when `withReplacements`).
class RecordingDelegate : public QObject, public OSSystemExtensionRequestDelegate {
public:
    // Answer returned to every replacement question; Replace lets the new identifier take over,
    // while tests set Cancel to make the request fail with code 11 and keep the installed one.
    OSSystemExtensionReplacementAction replacement = OSSystemExtensionReplacementAction::Replace;
    QStringList events;
    // Only controls whether the question is logged; the answer in `replacement` is returned either
    // way, so tests that only care about outcomes can turn it off.
    bool withReplacements = true;

    // Logs old identifier, new identifier and the old bundle version, e.g. "replace?
    // kr.kivo.other.Tunnel -> kr.kivo.vpn.WireGuardTunnel (0)" for an installed extension whose
    // version field is "0".
    OSSystemExtensionReplacementAction actionForReplacingExtension(
        OSSystemExtensionRequest*, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& extension) override {
        if (withReplacements)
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
        // Any result other than Completed is logged as "after reboot", so a new result kind would
        // be reported under that label too.
        events << (result == OSSystemExtensionRequestResult::Completed
                       ? QStringLiteral("completed")
                       : QStringLiteral("after reboot"));
    }
    void didFailWithError(OSSystemExtensionRequest*, const NSError& error) override {
        // Only the numeric code is kept, e.g. "failed 9", so tests compare codes and never error
        // text.
        events << QStringLiteral("failed %1").arg(error.code());
    }
};

// The identifier the service accepts; other spellings, including one differing only in letter
// case, fail with code 4.
const QString kIdentifier = QStringLiteral("kr.kivo.vpn.WireGuardTunnel");

class SystemExtensionsTest : public ::testing::Test {
protected:
    // The second argument to activationRequest is the object the answers are queued on; here it is
    // the delegate itself. The request is returned so the caller can hold it while events drain.
    std::shared_ptr<OSSystemExtensionRequest> submit(const QString& identifier = kIdentifier) {
        auto request = OSSystemExtensionRequest::activationRequest(identifier, &delegate_);
        request->setDelegate(&delegate_);
        service_.sharedManager()->submitRequest(request);
        return request;
    }

    SystemExtensionService service_;
    RecordingDelegate delegate_;
};

// Each case gets its own service and delegate so a scripted outcome or recorded state cannot leak
// into the next case; NeverAnswers expects an empty log even after draining.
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
        // Checked before draining: an answer already present would mean the delegate was called
        // inside submitRequest.
        EXPECT_TRUE(delegate.events.isEmpty()) << "answered inside the caller's stack";
        test::drainEvents();
        EXPECT_EQ(delegate.events, expected);
    }
}

// With nothing scripted the default outcome completes, and the service then reports the requested
// identifier as installed.
TEST_F(SystemExtensionsTest, DemoDefaultCompletesAndInstalls) {
    submit();
    test::drainEvents();
    EXPECT_EQ(delegate_.events, QStringList{"completed"});
    ASSERT_TRUE(service_.installedExtension().has_value());
    EXPECT_EQ(service_.installedExtension()->bundleIdentifier, kIdentifier);
}

// NeedsUserApproval keeps the request pending (count 1) after draining; approvePendingRequests
// later finishes that same request, so its delegate hears "completed" after "needs approval" and
// nothing stays pending.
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

// An extension with another identifier is installed first, so both submissions ask the replacement
// question; Cancel yields failure 11 and keeps the old one, Replace completes and installs the new
// identifier.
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

// In the first block the delegate is destroyed before events drain; in the second the queue object
// is. Neither shared delegate_ nor the destroyed one records anything, yet submittedCount shows
// both requests were accepted.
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

// Replacement questions are not logged here, so each request contributes exactly one event.
TEST_F(SystemExtensionsTest, ApprovalIsNeededUntilTheUserGivesIt) {
    delegate_.withReplacements = false;
    // Only the first request meets the scripted "needs approval"; the next ones would complete
    // by default, yet the system keeps waiting for the user.
    service_.scriptOutcome(SystemExtensionOutcome::NeedsUserApproval);
    submit();
    test::drainEvents();
    // These two follow-up requests would complete by default, but the identifier is now awaiting
    // approval, so they wait as well and three "needs approval" events result.
    submit();
    submit();
    test::drainEvents();
    EXPECT_EQ(delegate_.events,
              (QStringList{"needs approval", "needs approval", "needs approval"}));
    EXPECT_EQ(service_.extensionState(kIdentifier), SystemExtensionState::AwaitingApproval);

    delegate_.events.clear();
    // One approval of the identifier finishes all three waiting requests, each with its own
    // "completed".
    EXPECT_TRUE(service_.approve(kIdentifier));
    test::drainEvents();
    EXPECT_EQ(delegate_.events, (QStringList{"completed", "completed", "completed"}));
    EXPECT_EQ(service_.extensionState(kIdentifier), SystemExtensionState::Activated);

    // Approved once, the extension needs no approval again.
    delegate_.events.clear();
    // Scripting approval again has no effect once the state is Activated, and approve returns
    // false because no request waits.
    service_.scriptOutcome(SystemExtensionOutcome::NeedsUserApproval);
    submit();
    test::drainEvents();
    EXPECT_EQ(delegate_.events, QStringList{"completed"});
    EXPECT_FALSE(service_.approve(kIdentifier)) << "nothing waits for approval";
}

TEST_F(SystemExtensionsTest, RestartIsNeededUntilTheMachineRestarts) {
    delegate_.withReplacements = false;
    // Both requests report "after reboot" and the state stays AwaitingReboot until reboot, which
    // switches it to Activated at once, without draining events.
    service_.scriptOutcome(SystemExtensionOutcome::WillCompleteAfterReboot);
    submit();
    submit();
    test::drainEvents();
    EXPECT_EQ(delegate_.events, (QStringList{"after reboot", "after reboot"}));
    EXPECT_EQ(service_.extensionState(kIdentifier), SystemExtensionState::AwaitingReboot);
    service_.reboot();
    EXPECT_EQ(service_.extensionState(kIdentifier), SystemExtensionState::Activated);
}

// Covers a different name, a lowercase spelling, another vendor's name and an empty identifier;
// SCOPED_TRACE labels failures with the identifier being tried.
TEST_F(SystemExtensionsTest, IdentifiersTheApplicationDoesNotEmbedAreNotFound) {
    // Whatever the system would answer otherwise, an extension the bundle lacks is not found
    // (error 4), and nothing is recorded for it.
    for (const QString& identifier :
         {QStringLiteral("kr.kivo.vpn.OtherTunnel"), QStringLiteral("kr.kivo.vpn.wireguardtunnel"),
          QStringLiteral("com.example.WireGuardTunnel"), QString()}) {
        SCOPED_TRACE(identifier.toStdString());
        delegate_.events.clear();
        submit(identifier);
        test::drainEvents();
        EXPECT_EQ(delegate_.events, QStringList{"failed 4"});
        EXPECT_EQ(service_.extensionState(identifier), SystemExtensionState::NotInstalled);
    }
    EXPECT_FALSE(service_.installedExtension().has_value());
}

// The first service defaults to NeedsUserApproval and the second to Completed, yet the second
// still answers "needs approval": the awaiting state read from the shared folder outranks its
// default.
TEST(SystemExtensionRegistryTest, StateFileIsTheApprovalControlAndSurvivesTheService) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    RecordingDelegate delegate;
    delegate.withReplacements = false;
    const auto submitTo = [&delegate](SystemExtensionService& service) {
        auto request = OSSystemExtensionRequest::activationRequest(kIdentifier, &delegate);
        request->setDelegate(&delegate);
        service.sharedManager()->submitRequest(request);
        test::drainEvents();
    };
    {
        SystemExtensionService service({.defaultOutcome = SystemExtensionOutcome::NeedsUserApproval,
                                        .stateFolder = folder.path()});
        submitTo(service);
    }
    // A later run of the application (a new service on the same folder) still waits.
    SystemExtensionService later(
        {.defaultOutcome = SystemExtensionOutcome::Completed, .stateFolder = folder.path()});
    submitTo(later);
    EXPECT_EQ(delegate.events, (QStringList{"needs approval", "needs approval"}));

    // The user approves in the "system settings": the state file says so.
    QFile file(folder.filePath(QString::fromLatin1(SystemExtensionRegistry::kFileName)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Writing "activated" into the file by hand acts as the user's approval; the next request on
    // the same service completes.
    file.write(R"({"extensions": {"kr.kivo.vpn.WireGuardTunnel": "activated"}})");
    file.close();
    delegate.events.clear();
    submitTo(later);
    EXPECT_EQ(delegate.events, QStringList{"completed"});

    // A damaged file is forgotten, as the system forgets what it cannot read.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Unparseable content reads as NotInstalled for the identifier instead of an error.
    file.write("{not json");
    file.close();
    EXPECT_EQ(SystemExtensionRegistry(folder.path()).state(kIdentifier),
              SystemExtensionState::NotInstalled);
}

TEST(SystemExtensionRegistryTest, AnUnchangedStateLeavesTheFileAlone) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SystemExtensionRegistry registry(folder.path());
    const QString path = folder.filePath(QString::fromLatin1(SystemExtensionRegistry::kFileName));
    // Returns the file's inode, or 0 when stat fails, so a nonzero value also proves the file
    // exists.
    const auto fileId = [&path] {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    ASSERT_TRUE(registry.setState(kIdentifier, SystemExtensionState::Activated));
    const ino_t written = fileId();
    ASSERT_NE(written, ino_t(0));
    // Saved files are replaced whole, so a write would show as another file.
    EXPECT_TRUE(registry.setState(kIdentifier, SystemExtensionState::Activated));
    EXPECT_EQ(fileId(), written);
    EXPECT_EQ(registry.state(kIdentifier), SystemExtensionState::Activated);
    EXPECT_TRUE(registry.setState(kIdentifier, SystemExtensionState::AwaitingReboot));
    EXPECT_NE(fileId(), written);
    // A fresh registry on the same folder reads the changed state back from disk.
    EXPECT_EQ(SystemExtensionRegistry(folder.path()).state(kIdentifier),
              SystemExtensionState::AwaitingReboot);
}

}  // namespace
}  // namespace kivo::platform
