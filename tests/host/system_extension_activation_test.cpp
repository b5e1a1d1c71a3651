/*
 * Tests SystemExtensionActivation against a scripted SystemExtensionService. Each test scripts how
 * the system answers an activation request, then calls activate() with a Reply that records the
 * answer code, or "none" for success. It then runs the event loop until the answer arrives. The
 * fixture builds its activation lazily with a 60 ms guard, and tests that need another identifier
 * or their own service build one directly. The checks cover how outcomes map to codes, that
 * answers come only after activate() returns, one answer per request, the busy reply while a
 * request waits, replacement decisions, and silence after destruction.
 */
#include <gtest/gtest.h>
#include <kivo_settings.h>
#include <QStringList>

#include "host/system_extension_activation.h"
#include "platform/system_extension_service.h"
#include "support/run_task.h"

namespace kivo::host {
namespace {

using platform::OSSystemExtensionProperties;
using platform::SystemExtensionOutcome;
using platform::SystemExtensionService;
using namespace std::chrono_literals;

// Collects the answers of activate(); "none" stands for success.
struct Answers {
    // Answers in order of arrival; tests compare the whole list, which checks both the code and
    // that no second answer came.
    QStringList list;
    // The reply captures this, so the Answers object must stay alive for as long as an activation
    // can still answer into it.
    SystemExtensionActivation::Reply reply() {
        return
            [this](std::optional<QString> code) { list << code.value_or(QStringLiteral("none")); };
    }
};

class SystemExtensionActivationTest : public ::testing::Test {
protected:
    static constexpr auto kGuard = 60ms;

    // Built on first use, so a test can script the service before the activation exists; after
    // activation_.reset() a later call would build a fresh one.
    SystemExtensionActivation& activation() {
        if (!activation_)
            activation_ = std::make_unique<SystemExtensionActivation>(
                service_.sharedManager(), SystemExtensionActivation::tunnelExtensionIdentifier(),
                kGuard);
        return *activation_;
    }
    // Long enough for the guard to have fired, had it anything to do.
    void waitPastGuard() {
        // The predicate is never true, so this just runs the event loop for 180 ms (three guards)
        // and the false result is ignored.
        test::waitUntil([] { return false; }, kGuard * 3);
    }

    // Declared before activation_, so it is constructed first and its sharedManager() is available
    // when activation() builds the activation.
    SystemExtensionService service_;
    std::unique_ptr<SystemExtensionActivation> activation_;
    Answers answers_;
};

TEST_F(SystemExtensionActivationTest, IdentifierIsTheApplicationsTunnelExtension) {
    EXPECT_EQ(SystemExtensionActivation::tunnelExtensionIdentifier(),
              QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral(".WireGuardTunnel"));
    // The constant the product uses; the tests pass kGuard to the constructor instead.
    EXPECT_EQ(SystemExtensionActivation::kAnswerGuard, 60s);
}

TEST_F(SystemExtensionActivationTest, OutcomesBecomeCodes) {
    // NeverAnswers ends with the approval code because the 60 ms guard answers for it, and
    // WillCompleteAfterReboot is reported the same way as NeedsUserApproval.
    const std::pair<SystemExtensionOutcome, const char*> cases[] = {
        {SystemExtensionOutcome::Completed, "none"},
        {SystemExtensionOutcome::Fails, "system_extension_unavailable"},
        {SystemExtensionOutcome::NeedsUserApproval, "system_extension_approval_required"},
        {SystemExtensionOutcome::WillCompleteAfterReboot, "system_extension_approval_required"},
        {SystemExtensionOutcome::NeverAnswers, "system_extension_approval_required"},
    };
    // Each case on a machine of its own: the system remembers what the user answered before.
    for (const auto& [outcome, code] : cases) {
        SystemExtensionService service;
        SystemExtensionActivation activation(service.sharedManager(),
                                             SystemExtensionActivation::tunnelExtensionIdentifier(),
                                             kGuard);
        Answers answers;
        service.scriptOutcome(outcome);
        activation.activate(answers.reply());
        // Checked before any waiting: a reply given synchronously would already be in the list
        // here.
        EXPECT_TRUE(answers.list.isEmpty()) << "answered inside activate()";
        ASSERT_TRUE(test::waitUntil([&answers] { return !answers.list.isEmpty(); }, 2s)) << code;
        EXPECT_EQ(answers.list, QStringList{QString::fromLatin1(code)});
        // Once answered, the activation is idle again, so a later activate() submits a new request
        // instead of being busy.
        EXPECT_FALSE(activation.isRequesting());
    }
}

// Even though the scripted outcome would let later requests complete, every attempt keeps getting
// the approval code while the user's approval is outstanding.
TEST_F(SystemExtensionActivationTest, ApprovalStaysRequiredUntilTheUserGivesIt) {
    service_.scriptOutcome(SystemExtensionOutcome::NeedsUserApproval);
    // The system would complete the later requests, had the user not been asked already.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        activation().activate(answers_.reply());
        ASSERT_TRUE(test::waitUntil([&] { return answers_.list.size() == attempt; }, 2s));
        EXPECT_EQ(answers_.list.last(), QStringLiteral("system_extension_approval_required"))
            << "attempt " << attempt;
    }
    // approve() returns whether there was something to approve; after it, the fourth request
    // completes with "none".
    ASSERT_TRUE(service_.approve(SystemExtensionActivation::tunnelExtensionIdentifier()));
    activation().activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return answers_.list.size() == 4; }, 2s));
    EXPECT_EQ(answers_.list.last(), QStringLiteral("none"));
}

// Appending "2" names an extension the application does not carry, so the request fails as
// unavailable and nothing gets installed.
TEST_F(SystemExtensionActivationTest, ExtensionTheApplicationDoesNotEmbedIsUnavailable) {
    SystemExtensionActivation foreign(
        service_.sharedManager(),
        SystemExtensionActivation::tunnelExtensionIdentifier() + QStringLiteral("2"), kGuard);
    foreign.activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return !answers_.list.isEmpty(); }, 2s));
    EXPECT_EQ(answers_.list, QStringList{"system_extension_unavailable"});
    EXPECT_FALSE(service_.installedExtension().has_value());
}

// The busy reply comes synchronously inside the second activate(), before any waiting, and only
// one request reaches the system.
TEST_F(SystemExtensionActivationTest, SecondActivationWhileOneWaitsIsBusy) {
    service_.setDefaultOutcome(SystemExtensionOutcome::NeverAnswers);
    Answers second;
    activation().activate(answers_.reply());
    activation().activate(second.reply());
    EXPECT_EQ(second.list, QStringList{"engine_busy"});
    EXPECT_TRUE(answers_.list.isEmpty());
    EXPECT_EQ(service_.submittedCount(), 1);
    // The first request is still answered, once, by the guard.
    ASSERT_TRUE(test::waitUntil([this] { return !answers_.list.isEmpty(); }, 2s));
    // The guard answers the first request with the approval code after about 60 ms; the second
    // list still holds its single busy answer.
    EXPECT_EQ(answers_.list, QStringList{"system_extension_approval_required"});
    EXPECT_EQ(second.list.size(), 1);
}

// An approval that arrives after the request was already answered, and the guard firing later,
// must both stay silent.
TEST_F(SystemExtensionActivationTest, LateApprovalGivesNoSecondAnswer) {
    service_.setDefaultOutcome(SystemExtensionOutcome::NeedsUserApproval);
    activation().activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return !answers_.list.isEmpty(); }, 2s));
    service_.approvePendingRequests();
    waitPastGuard();
    EXPECT_EQ(answers_.list, QStringList{"system_extension_approval_required"});
    // Idle again: the next connect asks anew, and the extension is active by now.
    service_.setDefaultOutcome(SystemExtensionOutcome::Completed);
    activation().activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return answers_.list.size() == 2; }, 2s));
    EXPECT_EQ(answers_.list.last(), QStringLiteral("none"));
}

// pendingApprovalCount() of 1 shows the request is still alive when the guard fires, so the guard
// has to recognise that the request was answered already.
TEST_F(SystemExtensionActivationTest, GuardAfterAnAnswerDoesNothing) {
    // The system keeps a request that waits for approval alive, so its guard still finds it.
    service_.setDefaultOutcome(SystemExtensionOutcome::NeedsUserApproval);
    activation().activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return !answers_.list.isEmpty(); }, 2s));
    EXPECT_EQ(service_.pendingApprovalCount(), 1);
    waitPastGuard();
    EXPECT_EQ(answers_.list, QStringList{"system_extension_approval_required"});
}

// The first request is approved only after a second one is pending; its completion must not be
// taken as the second request's answer.
TEST_F(SystemExtensionActivationTest, LateEventOfAnOldRequestLeavesTheNewOneWaiting) {
    service_.scriptOutcome(SystemExtensionOutcome::NeedsUserApproval);
    activation().activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return !answers_.list.isEmpty(); }, 2s));
    service_.scriptOutcome(SystemExtensionOutcome::NeverAnswers);
    Answers next;
    activation().activate(next.reply());
    // Lets the second request be submitted before the first one is approved.
    test::drainEvents();
    // The user approves the first request only now.
    service_.approvePendingRequests();
    test::drainEvents();
    EXPECT_TRUE(next.list.isEmpty()) << "the old request's completion answered the new one";
    // Still requesting after the stale completion; the guard later answers the new request with
    // the approval code.
    EXPECT_TRUE(activation().isRequesting());
    ASSERT_TRUE(test::waitUntil([&next] { return !next.list.isEmpty(); }, 2s));
    EXPECT_EQ(next.list, QStringList{"system_extension_approval_required"});
    EXPECT_EQ(answers_.list.size(), 1);
}

// An installed extension with another bundle identifier is left in place and the activation
// reports unavailable.
TEST_F(SystemExtensionActivationTest, ForeignInstalledExtensionIsNotReplaced) {
    service_.setInstalledExtension(
        OSSystemExtensionProperties{QStringLiteral("com.example.Tunnel"), "7", "7.0"});
    activation().activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return !answers_.list.isEmpty(); }, 2s));
    EXPECT_EQ(answers_.list, QStringList{"system_extension_unavailable"});
    EXPECT_EQ(service_.installedExtension()->bundleIdentifier,
              QStringLiteral("com.example.Tunnel"));
}

// An installed copy of the own extension at bundle version "0" is replaced, leaving version "1"
// installed.
TEST_F(SystemExtensionActivationTest, OlderBuildOfTheOwnExtensionIsReplaced) {
    service_.setInstalledExtension(OSSystemExtensionProperties{
        SystemExtensionActivation::tunnelExtensionIdentifier(), "0", "0.9"});
    activation().activate(answers_.reply());
    ASSERT_TRUE(test::waitUntil([this] { return !answers_.list.isEmpty(); }, 2s));
    EXPECT_EQ(answers_.list, QStringList{"none"});
    EXPECT_EQ(service_.installedExtension()->bundleVersion, QStringLiteral("1"));
}

// A request this activation did not create (no delegate) gets Cancel, even though the existing and
// new properties are identical.
TEST_F(SystemExtensionActivationTest, ReplacementQuestionOfAnotherRequestIsCancelled) {
    auto stranger = platform::OSSystemExtensionRequest::activationRequest(
        SystemExtensionActivation::tunnelExtensionIdentifier(), nullptr);
    const OSSystemExtensionProperties own{SystemExtensionActivation::tunnelExtensionIdentifier(),
                                          "1", "1.0"};
    EXPECT_EQ(activation().actionForReplacingExtension(stranger.get(), own, own),
              platform::OSSystemExtensionReplacementAction::Cancel);
}

// The activation is destroyed while its request waits; neither the guard nor the system may call
// its reply afterwards.
TEST_F(SystemExtensionActivationTest, DestroyedActivationIsNotCalledBack) {
    service_.setDefaultOutcome(SystemExtensionOutcome::NeverAnswers);
    activation().activate(answers_.reply());
    activation_.reset();
    waitPastGuard();
    EXPECT_TRUE(answers_.list.isEmpty());
}

}  // namespace
}  // namespace kivo::host
