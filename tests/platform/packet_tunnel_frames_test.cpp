// What the packet-tunnel client does with frames of the wrong shape from the extension's socket:
// a stand-in extension on the one name the note may give says what the test wants.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "platform/ns_error.h"
#include "platform/packet_tunnel_client.h"
#include "support/run_task.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using kivo::test::waitUntil;

const QString kConfigurationId = QStringLiteral("6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b");

class PacketTunnelFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        const QByteArray digest = QCryptographicHash::hash(
            QFileInfo(folder_.path()).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
        const QString name = QStringLiteral("@kivo-tunnel-") +
                             QString::fromLatin1(digest.left(16).toHex()) +
                             QStringLiteral("-6f1d2c3b4a5e-0badc0de");
        server_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        ASSERT_TRUE(server_.listen(name.mid(1)));
        QFile note(QDir(folder_.path()).filePath(kConfigurationId + QStringLiteral(".json")));
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write(QByteArray(R"({"socket":")") + name.toUtf8() + "\"}");
    }

    // The client finds the stand-in through the note; the stand-in sends `frames` at once.
    QLocalSocket* linkWith(const QByteArray& frames) {
        PacketTunnelClient::Settings settings;
        settings.folder = folder_.path();
        settings.configurationId = kConfigurationId;
        client_ = std::make_unique<PacketTunnelClient>(settings);
        if (!waitUntil([this] { return server_.hasPendingConnections(); }, 5s))
            return nullptr;
        QLocalSocket* peer = server_.nextPendingConnection();
        peer->write(frames);
        return peer;
    }

    QTemporaryDir folder_;
    QLocalServer server_;
    std::unique_ptr<PacketTunnelClient> client_;
};

TEST_F(PacketTunnelFramesTest, FramesOfAnotherShapeAreIgnored) {
    // Before the fix a type or status that is not text ended the whole application.
    QLocalSocket* peer = linkWith(R"({"type":1})"
                                  "\n"
                                  R"({"type":"status","status":7})"
                                  "\n"
                                  R"({"type":["status"],"status":"disconnected"})"
                                  "\n"
                                  R"({"type":"status","status":"connected"})"
                                  "\n");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(waitUntil([this] { return client_->isSettled(); }, 5s));
    EXPECT_EQ(client_->status(), NEVPNStatus::Connected);
}

TEST_F(PacketTunnelFramesTest, ReplyWithUndecodableDataAnswersWithoutData) {
    QLocalSocket* peer = linkWith(R"({"type":"status","status":"connected"})"
                                  "\n");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(waitUntil([this] { return client_->isSettled(); }, 5s));
    int answers = 0;
    std::optional<QByteArray> answer = QByteArray("unset");
    client_->sendMessage("ping", [&](std::optional<QByteArray> data) {
        ++answers;
        answer = std::move(data);
    });
    // The message is waiting for its answer from the moment it was sent.
    peer->write(R"({"type":"reply","id":1,"data":"***"})"
                "\n");
    ASSERT_TRUE(waitUntil([&answers] { return answers > 0; }, 5s));
    EXPECT_EQ(answer, std::nullopt);
    // The session ending later does not answer the same message twice.
    peer->disconnectFromServer();
    ASSERT_TRUE(waitUntil([this] { return client_->status() == NEVPNStatus::Disconnected; }, 5s));
    waitUntil([] { return false; }, 50ms);
    EXPECT_EQ(answers, 1);
}

TEST_F(PacketTunnelFramesTest, AMessageGoesOutAsTheJsonWritersLine) {
    QLocalSocket* peer = linkWith(R"({"type":"status","status":"connected"})"
                                  "\n");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(waitUntil([this] { return client_->isSettled(); }, 5s));
    // Bytes whose base64 text has "+", "/" and "=" in it, and a plain JSON message.
    const QByteArray messages[] = {QByteArray("\xfb\xff\xbf\x00\x01", 5),
                                   R"({"method":"state","nonce":"n"})"};
    QByteArray expected;
    qint64 id = 1;
    for (const QByteArray& message : messages) {
        client_->sendMessage(message, [](std::optional<QByteArray>) {});
        const nlohmann::ordered_json frame{
            {"type", "message"}, {"id", id++}, {"data", message.toBase64().toStdString()}};
        expected += QByteArray::fromStdString(frame.dump()) + '\n';
    }
    // What the client asked before (its status probe) comes first.
    QByteArray received;
    const auto messagesPart = [&received] {
        return received.mid(std::max<qsizetype>(0, received.indexOf(R"({"type":"message")")));
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            received += peer->readAll();
            return messagesPart().size() >= expected.size();
        },
        5s));
    EXPECT_EQ(messagesPart(), expected);
}

}  // namespace
}  // namespace kivo::platform
