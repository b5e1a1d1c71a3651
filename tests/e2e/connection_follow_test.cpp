// After a connect the state of a tunnel still on its way up is read again soon, not at the next
// 2 s poll; and a poll that finds nothing changed leaves the window as it is.
#include <gtest/gtest.h>

#include <QEvent>
#include <QStackedWidget>
#include <QWidget>

#include "client/connection_screen.h"
#include "connection_harness_fixture.h"
#include "embedding/channel_errors.h"
#include "embedding/navigator.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::ConnectionHarness;
using kivo::test::runTask;
using kivo::test::waitUntil;

namespace {

// The host answers the state reads after a "connect" from `states` in turn, then the last one
// for good.
void answerStatesAfterConnect(ConnectionHarness& h, QStringList states) {
    auto left = std::make_shared<std::optional<QStringList>>();
    h.host.onCall = [&h, left, states](const MethodCall& call) {
        if (call.method == QLatin1String("connect")) {
            *left = states;
        } else if (call.method == QLatin1String("state") && left->has_value() &&
                   !(*left)->isEmpty()) {
            h.host.state = (*left)->size() > 1 ? (*left)->takeFirst() : (*left)->first();
        }
    };
}

// Lets the event loop run for `duration` of real time.
void runFor(std::chrono::milliseconds duration) {
    waitUntil([] { return false; }, duration);
}

TEST(ConnectionFollow, TunnelComingUpAfterTheConnectShowsWithoutWaitingForThePoll) {
    ConnectionHarness h;
    h.signIn();
    answerStatesAfterConnect(h, {"connecting", "connecting", "connected"});
    h.controller->setSelectedProtocol(VpnProtocol::ikev2);
    runTask(h.controller->_connect());
    ASSERT_FALSE(h.controller->errorText()) << h.controller->errorText()->toStdString();
    EXPECT_EQ(h.controller->tunnelState(), VpnState::connecting);

    // The poll's timer never runs here: only the follow reads the state.
    ASSERT_TRUE(waitUntil([&] { return h.controller->tunnelState() == VpnState::connected; },
                          std::chrono::seconds(5)));
    EXPECT_EQ(h.controller->tick(), 0);
    EXPECT_FALSE(h.controller->polling());
    // Settled: nothing is read any more.
    ASSERT_TRUE(waitUntil([&] { return !h.controller->followingTransition(); }));
    const int reads = h.host.count("state");
    runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(h.host.count("state"), reads);
}

TEST(ConnectionFollow, TunnelThatNeverSettlesIsLeftToThePollAfterTheLimit) {
    ConnectionHarness h;
    h.signIn();
    answerStatesAfterConnect(h, {"connecting"});
    h.controller->setSelectedProtocol(VpnProtocol::ikev2);
    const Duration start = h.controller->now();
    runTask(h.controller->_connect());
    ASSERT_TRUE(
        waitUntil([&] { return !h.controller->followingTransition(); }, std::chrono::seconds(20)));
    EXPECT_EQ(h.controller->tunnelState(), VpnState::connecting);
    EXPECT_GE(h.controller->now() - start, ConnectionController::kDisconnectLimit);
    // One read a check at most, and none after the limit.
    const int reads = h.host.count("state");
    EXPECT_LE(reads,
              2 + ConnectionController::kDisconnectLimit / ConnectionController::kTransitionCheck);
    runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(h.host.count("state"), reads);
}

TEST(ConnectionFollow, ConnectThatFindsTheTunnelUpReadsNothingMore) {
    ConnectionHarness h;
    h.signIn();
    h.controller->setSelectedProtocol(VpnProtocol::ikev2);
    runTask(h.controller->_connect());
    EXPECT_EQ(h.controller->tunnelState(), VpnState::connected);
    EXPECT_FALSE(h.controller->followingTransition());
    const int reads = h.host.count("state");
    runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(h.host.count("state"), reads);
}

// After a window closed the event loop may never run again: a wait still pending on a timer
// would keep its sequence suspended (and its frame allocated) for good.
TEST(ConnectionFollow, DisposingTheControllerEndsItsWaitsAtOnce) {
    ConnectionHarness h;
    h.host.state = QStringLiteral("connected");
    h.host.protocol = QStringLiteral("ikev2");
    h.host.stateAfterDisconnect = QStringLiteral("disconnecting");
    const ConnectionController::Services services{
        h.api.get(), h.vpn.get(), h.devices.get(), h.leases.get(), h.routing.get(), {}, {}};
    ConnectionController controller(services, ConnectionTiming{});  // real timers
    auto disconnect = controller._disconnect();
    // Read as still on its way down: the disconnect now waits before it reads again.
    ASSERT_TRUE(waitUntil([&] { return controller.tunnelState() == VpnState::disconnecting; }));
    ASSERT_FALSE(disconnect.isReady());
    controller.dispose();
    EXPECT_TRUE(disconnect.isReady());
    EXPECT_THROW(runTask(std::move(disconnect)), WindowClosedException);
}

// Counts the paints of a widget tree.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* root) {
        root->installEventFilter(this);
        for (QWidget* child : root->findChildren<QWidget*>())
            child->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST(ConnectionFollow, PollThatFindsNothingChangedLeavesTheWindowAlone) {
    ConnectionHarness h;
    runTask(h.api->login("demo@kivo.test", "kivo-demo-pass"));
    QStackedWidget stack;
    stack.resize(420, 760);
    Navigator navigator(&stack);
    ConnectionScreen::Dependencies deps;
    deps.services = ConnectionController::Services{
        h.api.get(), h.vpn.get(), h.devices.get(), h.leases.get(), h.routing.get(), {}, {}};
    deps.navigator = &navigator;
    auto* screen = new ConnectionScreen(deps);
    navigator.setRoot(screen);
    stack.show();
    const test::UiDriver ui(&stack);
    ASSERT_TRUE(ui.waitForEnabledButton(QStringLiteral("연결")));
    // Both the connected and the disconnected view stay still.
    for (const QString& state : {QStringLiteral("disconnected"), QStringLiteral("connected")}) {
        h.host.state = state;
        h.host.protocol = state == QLatin1String("connected") ? QStringLiteral("ikev2") : QString();
        runTask(screen->controller()->_poll());
        runFor(std::chrono::milliseconds(100));
        const PaintCounter counter(&stack);
        for (int poll = 0; poll < 3; ++poll) {
            runTask(screen->controller()->_poll());
            runFor(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(counter.paints, 0) << state.toStdString();
    }
}

}  // namespace
