// The main screen's clean-up after an account was deleted, against a kivo-gateway process and a
// scripted host: a tunnel on its way down is waited for, one that stays up is reported, and the
// sign-out happens either way.
#include <gtest/gtest.h>

#include "client/errors.h"
#include "connection_harness_fixture.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;

namespace {

// Connects with IKEv2 and makes the host answer "disconnect" with a tunnel still stopping; it
// reports "disconnected" after `readsUntilDown` more state queries (never when negative).
void connectWithSlowStop(ConnectionHarness& h, int readsUntilDown) {
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::ikev2);
    runTask(h.controller->_connect());
    ASSERT_EQ(h.controller->tunnelState(), VpnState::connected);
    h.host.stateAfterDisconnect = QStringLiteral("disconnecting");
    auto reads = std::make_shared<int>(-1);
    h.host.onCall = [&h, reads, readsUntilDown](const MethodCall& call) {
        if (call.method == QLatin1String("disconnect"))
            *reads = 0;
        if (call.method == QLatin1String("state") && *reads >= 0 && readsUntilDown >= 0 &&
            ++*reads > readsUntilDown) {
            h.host.state = QStringLiteral("disconnected");
        }
    };
}

TEST(DeletedAccountCleanup, ATunnelOnItsWayDownIsWaitedFor) {
    ConnectionHarness h;
    connectWithSlowStop(h, 3);
    const QString account = h.accountId();
    runTask(h.controller->_clearDeletedAccount(account));
    EXPECT_EQ(h.controller->tunnelState(), VpnState::disconnected);
    EXPECT_FALSE(h.controller->signedIn());
    EXPECT_FALSE(h.controller->configuration());
    EXPECT_EQ(h.requestCount("POST logout"), 1);
    h.host.onCall = nullptr;
}

TEST(DeletedAccountCleanup, ATunnelThatStaysUpIsReportedAfterTheLimitAndTheUserIsSignedOut) {
    ConnectionHarness h;
    connectWithSlowStop(h, -1);
    const QString account = h.accountId();
    const Duration before = h.time->now();
    try {
        runTask(h.controller->_clearDeletedAccount(account));
        ADD_FAILURE() << "expected local_cleanup_pending";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), "local_cleanup_pending");
    }
    EXPECT_GE(h.time->now() - before, ConnectionController::kDisconnectLimit);
    EXPECT_EQ(h.controller->tunnelState(), VpnState::disconnecting);
    EXPECT_FALSE(h.controller->signedIn());
    h.host.onCall = nullptr;
}

}  // namespace
