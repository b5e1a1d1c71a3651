// The tunnel control socket against a Qt local server in the abstract namespace (what the tunnel
// extension listens with): the names meet, lines cross both ways whatever the pieces they arrive
// in, and the ends of a connection are reported as the packet-tunnel client expects them.
#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QStringList>
#include <QUuid>

#include "platform/control_socket.h"
#include "support/run_task.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using kivo::test::waitUntil;

class ControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = QStringLiteral("kivo-control-test-") + QUuid::createUuid().toString(QUuid::Id128);
        server_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        ASSERT_TRUE(server_.listen(name_));
        QObject::connect(&socket_, &ControlSocket::connected, [this] { events_ << "connected"; });
        QObject::connect(&socket_, &ControlSocket::errorOccurred, [this] { events_ << "error"; });
        QObject::connect(&socket_, &ControlSocket::disconnected,
                         [this] { events_ << "disconnected"; });
    }

    // Connects and answers the server's end of the connection.
    QLocalSocket* link() {
        socket_.connectTo(name_);
        if (!waitUntil([this] { return server_.hasPendingConnections(); }, 5s))
            return nullptr;
        return server_.nextPendingConnection();
    }

    QString name_;
    QLocalServer server_;
    ControlSocket socket_;
    QStringList events_;
};

TEST_F(ControlSocketTest, LinesCrossBothWaysInAnyPieces) {
    QLocalSocket* peer = link();
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(socket_.isConnected());
    EXPECT_GE(socket_.descriptor(), 0);
    EXPECT_EQ(events_, QStringList{"connected"});

    socket_.write("hello\n");
    socket_.write("world\n");
    ASSERT_TRUE(waitUntil([peer] { return peer->bytesAvailable() >= 12; }, 5s));
    EXPECT_EQ(peer->readAll(), QByteArray("hello\nworld\n"));

    peer->write("one\ntw");
    peer->flush();
    ASSERT_TRUE(waitUntil([this] { return socket_.bytesAvailable() >= 6; }, 5s));
    EXPECT_TRUE(socket_.canReadLine());
    EXPECT_EQ(socket_.readLine(), QByteArray("one\n"));
    EXPECT_FALSE(socket_.canReadLine());
    peer->write("o\n");
    ASSERT_TRUE(waitUntil([this] { return socket_.canReadLine(); }, 5s));
    EXPECT_EQ(socket_.readLine(), QByteArray("two\n"));
}

TEST_F(ControlSocketTest, AWriteLargerThanTheSocketBufferArrivesWhole) {
    QLocalSocket* peer = link();
    ASSERT_NE(peer, nullptr);
    QByteArray big(4 * 1024 * 1024, 'x');
    big.append('\n');
    socket_.write(big);
    QByteArray received;
    ASSERT_TRUE(waitUntil(
        [&] {
            received += peer->readAll();
            return received.size() >= big.size();
        },
        10s));
    EXPECT_EQ(received, big);
}

TEST_F(ControlSocketTest, PeerCloseIsAnErrorThenADisconnectAfterTheLastLines) {
    QLocalSocket* peer = link();
    ASSERT_NE(peer, nullptr);
    peer->write("last\n");
    peer->disconnectFromServer();
    ASSERT_TRUE(waitUntil([this] { return !socket_.isConnected(); }, 5s));
    EXPECT_EQ(events_, (QStringList{"connected", "error", "disconnected"}));
    EXPECT_EQ(socket_.descriptor(), -1);
    EXPECT_EQ(socket_.readLine(), QByteArray("last\n"));
}

TEST_F(ControlSocketTest, AbortEndsAnOpenConnectionOnlyWithADisconnect) {
    QLocalSocket* peer = link();
    ASSERT_NE(peer, nullptr);
    peer->write("unread\n");
    ASSERT_TRUE(waitUntil([this] { return socket_.canReadLine(); }, 5s));
    socket_.abort();
    EXPECT_EQ(events_, (QStringList{"connected", "disconnected"}));
    EXPECT_EQ(socket_.bytesAvailable(), 0);
    // The peer sees the end; a second abort says nothing more.
    ASSERT_TRUE(waitUntil([peer] { return peer->state() == QLocalSocket::UnconnectedState; }, 5s));
    socket_.abort();
    EXPECT_EQ(events_, (QStringList{"connected", "disconnected"}));
}

TEST_F(ControlSocketTest, ANameNobodyListensOnFailsAtOnce) {
    // Also a name in the file system's spelling: abstract names never reach a file.
    for (const QString& name : {name_ + QStringLiteral("-other"), QStringLiteral("/tmp/x")}) {
        events_.clear();
        socket_.connectTo(name);
        EXPECT_EQ(events_, QStringList{"error"}) << name.toStdString();
        EXPECT_FALSE(socket_.isConnected());
        EXPECT_EQ(socket_.descriptor(), -1);
    }
    EXPECT_FALSE(server_.hasPendingConnections());
}

}  // namespace
}  // namespace kivo::platform
