/*
 * Runs the real kivo-tunnel program on a socket in a temporary folder and talks to it through
 * TunnelLink, a newline-delimited JSON client that keeps every frame it receives and hands them
 * out in order through a cursor. Tests cover the status sequence, status broadcasts to every
 * client, lease expiry and extension, the reply modes set by --answer or by control messages,
 * refused start options, start timeout and SIGTERM, socket ownership, usage errors and the start
 * record. TearDown ends both processes, killing any that ignore SIGTERM for 3 s. Tests that loop
 * call TearDown themselves and replace link_ between rounds.
 */
#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

#include "support/run_task.h"
#include "tunnel_fixture.h"

namespace kivo::tunnel {
namespace {

using namespace std::chrono_literals;
using test::Json;

// A client of the extension's socket, as the system's VPN service is.
class TunnelLink {
public:
    TunnelLink() {
        // Only whole lines are taken; a partial line stays in the socket until the rest arrives.
        // Frames are never removed from frames_.
        QObject::connect(&socket_, &QLocalSocket::readyRead, [this] {
            while (socket_.canReadLine())
                frames_.append(test::parse(socket_.readLine().trimmed()));
        });
    }

    bool connectTo(const QString& path) {
        // Each poll aborts any half-open attempt and tries again for 50 ms, which covers the time
        // before the process creates its socket; it gives up after 5 s, stretched by timeScale().
        return kivo::test::waitUntil(
            [&] {
                if (socket_.state() == QLocalSocket::ConnectedState)
                    return true;
                socket_.abort();
                socket_.connectToServer(path);
                return socket_.waitForConnected(50);
            },
            5s);
    }
    void send(const Json& frame) {
        // One frame per line; flush pushes it out without waiting for the event loop.
        socket_.write(QByteArray::fromStdString(frame.dump()) + '\n');
        socket_.flush();
    }
    void start(const QVariantMap& options) {
        // Byte arrays are sent as {"data": base64} and everything else as {"string": text}, so a
        // numeric option would arrive as text.
        Json encoded = Json::object();
        for (auto it = options.begin(); it != options.end(); ++it) {
            if (it.value().typeId() == QMetaType::QByteArray)
                encoded[it.key().toStdString()] = {
                    {"data", it.value().toByteArray().toBase64().toStdString()}};
            else
                encoded[it.key().toStdString()] = {{"string", it.value().toString().toStdString()}};
        }
        send(Json{{"type", "start"}, {"options", encoded}});
    }
    void message(int id, const Json& message) {
        // The message JSON travels base64-encoded under the caller's id, and the reply is matched
        // by that id.
        send(Json{{"type", "message"},
                  {"id", id},
                  {"data", test::bytes(message).toBase64().toStdString()}});
    }

    // The next frame (after those already taken) that fits, waiting for it up to `limit`.
    std::optional<Json> next(const std::function<bool(const Json&)>& fits,
                             std::chrono::milliseconds limit = 3s) {
        std::optional<Json> found;
        kivo::test::waitUntil(
            [&] {
                // The scan starts at cursor_ and moves it past the match. With frames [connecting,
                // connected] and cursor 0, status("connected") returns index 1 and sets the cursor
                // to 2, so a later status("connecting") only sees newer frames.
                for (qsizetype i = cursor_; i < frames_.size(); ++i) {
                    if (fits(frames_[i])) {
                        found = frames_[i];
                        cursor_ = i + 1;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::optional<Json> status(const char* status, std::chrono::milliseconds limit = 3s) {
        return next(
            [status](const Json& f) { return f["type"] == "status" && f["status"] == status; },
            limit);
    }
    std::optional<Json> reply(int id, std::chrono::milliseconds limit = 3s) {
        return next([id](const Json& f) { return f["type"] == "reply" && f["id"] == id; }, limit);
    }
    // Ignores the cursor: lists every status frame received so far.
    QStringList statuses() const {
        QStringList list;
        for (const Json& frame : frames_)
            if (frame["type"] == "status")
                list << QString::fromStdString(frame["status"].get<std::string>());
        return list;
    }

private:
    QLocalSocket socket_;
    QList<Json> frames_;
    qsizetype cursor_ = 0;
};

Json replyData(const Json& reply) {
    // The "malformed" reply mode relies on this returning a discarded value rather than throwing.
    return test::parse(
        QByteArray::fromBase64(QByteArray::fromStdString(reply["data"].get<std::string>())));
}

class KivoTunnelProcessTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Each process gets SIGTERM first, then a kill if it has not ended within 3 s.
        for (QProcess* process : {&process_, &other_}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }

    void launch(const QStringList& extra = {}, QProcess* process = nullptr) {
        // Uses process_ unless another process is given; the timings are kept short so tests stay
        // fast, and extra arguments are appended.
        process = process ? process : &process_;
        process->setProgram(QStringLiteral(KIVO_BIN_DIR "/kivo-tunnel"));
        process->setArguments(
            QStringList{"--socket", socket_, "--handshake-ms", "30", "--teardown-ms", "20"} +
            extra);
        // The tunnel's stderr shows up in the test output.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start();
        ASSERT_TRUE(process->waitForStarted(5000));
    }
    // remaining is Json, so tests can pass any value as the lease's access time.
    void launchConnected(const QStringList& extra = {}, test::Json remaining = 60000) {
        launch(extra);
        ASSERT_TRUE(link_->connectTo(socket_));
        link_->start(test::startOptions(QStringLiteral("wireguard"), remaining));
        ASSERT_TRUE(link_->status("connected"));
    }
    bool ended(QProcess& process, std::chrono::milliseconds limit = 5s) {
        return kivo::test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                     limit);
    }

    QTemporaryDir folder_;
    // folder_ is declared first, so it exists before the socket path is built from it.
    const QString socket_ = folder_.filePath(QStringLiteral("tunnel.sock"));
    QProcess process_;
    QProcess other_;
    // A pointer, so loops can swap in a fresh client with empty frames and cursor 0.
    std::unique_ptr<TunnelLink> link_ = std::make_unique<TunnelLink>();
};

TEST_F(KivoTunnelProcessTest, StartsAnswersAndStopsWhenTold) {
    launch();
    ASSERT_TRUE(link_->connectTo(socket_));
    // Before any start, a status request is answered with "connecting" and the process id.
    link_->send(Json{{"type", "status"}});
    const auto first = link_->status("connecting");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["pid"], process_.processId());

    link_->start(test::startOptions());
    ASSERT_TRUE(link_->status("connected"));
    link_->message(1, test::hostMessage("state"));
    const auto state = link_->reply(1);
    ASSERT_TRUE(state);
    EXPECT_EQ(replyData(*state)["state"], "connected");
    EXPECT_EQ(replyData(*state)["nonce"], test::kNonce.toStdString());

    Json extension = test::hostMessage("extend_wireguard_lease");
    extension["remaining_access_ms"] = 90000;
    link_->message(2, extension);
    const auto extended = link_->reply(2);
    ASSERT_TRUE(extended);
    EXPECT_EQ(replyData(*extended)["ok"], true);

    // The cursor makes these two waits also check the order: disconnecting, then disconnected.
    link_->send(Json{{"type", "stop"}});
    ASSERT_TRUE(link_->status("disconnecting"));
    ASSERT_TRUE(link_->status("disconnected"));
    ASSERT_TRUE(ended(process_));
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(socket_)) << "the socket outlived the extension";
}

TEST_F(KivoTunnelProcessTest, EveryClientHearsStatusChanges) {
    launch();
    TunnelLink observer;
    ASSERT_TRUE(link_->connectTo(socket_));
    ASSERT_TRUE(observer.connectTo(socket_));
    // Waiting for the observer's own answer makes sure its connection is registered before link_
    // starts the tunnel.
    observer.send(Json{{"type", "status"}});
    ASSERT_TRUE(observer.status("connecting"));
    link_->start(test::startOptions());
    EXPECT_TRUE(observer.status("connected"));
    link_->send(Json{{"type", "stop"}});
    EXPECT_TRUE(observer.status("disconnected"));
}

TEST_F(KivoTunnelProcessTest, EndsByItselfWhenTheAccessTimeRunsOut) {
    // A 150 ms grant with nothing extending it: the process has to stop and exit on its own.
    launchConnected({}, 150);
    ASSERT_TRUE(link_->status("disconnecting"));
    ASSERT_TRUE(link_->status("disconnected"));
    EXPECT_TRUE(ended(process_));
    EXPECT_EQ(process_.exitCode(), 0);
}

TEST_F(KivoTunnelProcessTest, ExtensionKeepsItRunning) {
    launch();
    ASSERT_TRUE(link_->connectTo(socket_));
    // The grants scale with the waits below, so the window still falls between them.
    link_->start(
        test::startOptions(QStringLiteral("wireguard"), kivo::test::scaled(300ms).count()));
    // The start is taken asynchronously: the lease is the extension's once it says so.
    ASSERT_TRUE(link_->status("connecting"));
    Json extension = test::hostMessage("extend_wireguard_lease");
    extension["remaining_access_ms"] = kivo::test::scaled(1500ms).count();
    link_->message(1, extension);
    const auto reply = link_->reply(1);
    ASSERT_TRUE(reply);
    ASSERT_EQ(replyData(*reply)["ok"], true);
    // Well past the first grant, well before the extension ends.
    EXPECT_FALSE(link_->status("disconnecting", 700ms)) << "stopped at the first grant's end";
    EXPECT_EQ(process_.state(), QProcess::Running);
    EXPECT_TRUE(link_->status("disconnected", 5s));
    EXPECT_TRUE(ended(process_));
}

TEST_F(KivoTunnelProcessTest, ReplyModesFromTheCommandLine) {
    // silent sends no reply, nil a reply without data, empty an empty data string, malformed data
    // that is not JSON, and foreign a state reply with a different nonce.
    const std::pair<const char*, std::function<void(const std::optional<Json>&)>> modes[] = {
        {"silent", [](const auto& reply) { EXPECT_FALSE(reply); }},
        {"nil",
         [](const auto& reply) {
             ASSERT_TRUE(reply);
             EXPECT_FALSE(reply->contains("data"));
         }},
        {"empty",
         [](const auto& reply) {
             ASSERT_TRUE(reply);
             EXPECT_EQ((*reply)["data"], "");
         }},
        {"malformed",
         [](const auto& reply) {
             ASSERT_TRUE(reply);
             EXPECT_TRUE(replyData(*reply).is_discarded());
         }},
        {"foreign",
         [](const auto& reply) {
             ASSERT_TRUE(reply);
             const Json data = replyData(*reply);
             EXPECT_EQ(data["state"], "connected");
             EXPECT_EQ(data["lease_id"], test::kLeaseId.toStdString());
             EXPECT_NE(data["nonce"], test::kNonce.toStdString());
         }},
    };
    for (const auto& [mode, check] : modes) {
        SCOPED_TRACE(mode);
        // --answer sets only the state method's mode, which the extension check below confirms.
        launchConnected({"--answer", QStringLiteral("state=%1").arg(QLatin1String(mode))});
        link_->message(1, test::hostMessage("state"));
        // A short wait, since in silent mode no reply ever comes.
        check(link_->reply(1, 400ms));
        // Other methods keep their normal answers.
        Json extension = test::hostMessage("extend_wireguard_lease");
        extension["remaining_access_ms"] = 1000;
        link_->message(2, extension);
        const auto normal = link_->reply(2);
        ASSERT_TRUE(normal);
        EXPECT_EQ(replyData(*normal)["ok"], true);
        // Stops this round's process so the next launch can reuse process_ and the same socket
        // path.
        TearDown();
        link_ = std::make_unique<TunnelLink>();
    }
}

TEST_F(KivoTunnelProcessTest, LateRepliesComeAfterTheDelay) {
    // "*" applies the late mode to every method, with a 250 ms delay.
    launchConnected({"--answer", "*=late", "--late-ms", "250"});
    QElapsedTimer clock;
    clock.start();
    link_->message(1, test::hostMessage("state"));
    const auto reply = link_->reply(1);
    ASSERT_TRUE(reply);
    EXPECT_GE(clock.elapsed(), 250);
    EXPECT_EQ(replyData(*reply)["state"], "connected");
}

TEST_F(KivoTunnelProcessTest, RepliesChangeByControlMessageOnlyWithTestControl) {
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control);
        launchConnected(control ? QStringList{"--test-control"} : QStringList{});
        // With --test-control this sets every method to silent, so no reply comes; without it the
        // control frame is ignored and the normal reply arrives.
        link_->send(Json{{"type", "control"}, {"answers", {{"*", "silent"}}}});
        link_->message(1, test::hostMessage("state"));
        EXPECT_EQ(link_->reply(1, 400ms).has_value(), !control);
        TearDown();
        link_ = std::make_unique<TunnelLink>();
    }
}

TEST_F(KivoTunnelProcessTest, RefusedStartOptionsEndTheProcess) {
    launch();
    ASSERT_TRUE(link_->connectTo(socket_));
    // An access time of 0 is refused before the tunnel ever connects.
    link_->start(test::startOptions(QStringLiteral("wireguard"), 0));
    const auto last = link_->status("disconnected");
    ASSERT_TRUE(last);
    // The extension says why, with its last status.
    EXPECT_EQ((*last)["error"], "invalid_start_options: remaining_access_ms") << last->dump();
    EXPECT_TRUE(ended(process_));
    // statuses() looks at every frame, not just those after the cursor, so a brief "connected"
    // would also be caught.
    EXPECT_FALSE(link_->statuses().contains(QStringLiteral("connected")));
}

TEST_F(KivoTunnelProcessTest, UndecodableStartOptionsAreRefusedLikeBadOnes) {
    launch();
    ASSERT_TRUE(link_->connectTo(socket_));
    // "number" is neither of the data or string encodings start() uses, so the whole options
    // object is refused.
    link_->send(Json{{"type", "start"}, {"options", {{"lease", {{"number", 5}}}}}});
    const auto last = link_->status("disconnected");
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["error"], "invalid_start_options: options") << last->dump();
    EXPECT_TRUE(ended(process_));
}

TEST_F(KivoTunnelProcessTest, EndsWithoutStartOptionsAndOnTerminationSignal) {
    // Phase one: no start within 100 ms ends the process with exit code 0 and removes its socket.
    launch({"--start-timeout-ms", "100"});
    EXPECT_TRUE(ended(process_));
    EXPECT_EQ(process_.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(socket_));

    launchConnected();
    // Phase two: SIGTERM while connected still sends a final disconnected status and exits with 0.
    process_.terminate();
    EXPECT_TRUE(link_->status("disconnected"));
    EXPECT_TRUE(ended(process_));
    EXPECT_EQ(process_.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(socket_));
}

TEST_F(KivoTunnelProcessTest, LeavesASocketAnotherExtensionAnswersOn) {
    launchConnected();
    // A second instance on a socket that is in use exits with code 1 and leaves the first one
    // answering.
    launch({}, &other_);
    EXPECT_TRUE(ended(other_));
    EXPECT_EQ(other_.exitCode(), 1);
    link_->message(1, test::hostMessage("state"));
    EXPECT_TRUE(link_->reply(1));
}

TEST_F(KivoTunnelProcessTest, ReplacesAStaleSocketFile) {
    // An empty plain file at the socket path must not keep the extension from listening there.
    QFile stale(socket_);
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    launch();
    EXPECT_TRUE(link_->connectTo(socket_));
}

TEST_F(KivoTunnelProcessTest, UsageErrorsExitWithTwo) {
    // No arguments at all, --answer without '=', an unknown mode, a non-numeric time and a stray
    // extra argument each exit with code 2.
    const QStringList wrong[] = {
        {},
        {"--socket", "x", "--answer", "state"},
        {"--socket", "x", "--answer", "state=sometimes"},
        {"--socket", "x", "--handshake-ms", "soon"},
        {"--socket", "x", "extra"},
    };
    for (const QStringList& arguments : wrong) {
        QProcess process;
        process.setProgram(QStringLiteral(KIVO_BIN_DIR "/kivo-tunnel"));
        process.setArguments(arguments);
        process.start();
        ASSERT_TRUE(process.waitForFinished(5000)) << arguments.join(' ').toStdString();
        EXPECT_EQ(process.exitCode(), 2) << arguments.join(' ').toStdString();
    }
}

TEST_F(KivoTunnelProcessTest, RecordsTheAcceptedStartOptionsWithoutCredentials) {
    const QString record = folder_.filePath(QStringLiteral("start.json"));
    launch({"--start-record", record});
    ASSERT_TRUE(link_->connectTo(socket_));
    Json lease = test::leaseDocument(QStringLiteral("wireguard"), 60000);
    // The check below looks for a leading piece of this credential value in the raw record text.
    lease["credentials"] = {{"private_key", "cHJhyyY7VQ9eQXiwaVlgcB1maEV4KT3kmD2yGPPm"}};
    lease["routing_policy"] = {{"schema_version", 1},
                               {"excluded_applications", Json::array()},
                               {"excluded_routes", {"1.1.8.0/24", "10.0.0.0/8"}}};
    link_->start(QVariantMap{{QStringLiteral("lease"), test::bytes(lease)},
                             {QStringLiteral("protocol"), QStringLiteral("wireguard")},
                             {QStringLiteral("nonce"), test::kNonce}});
    ASSERT_TRUE(link_->status("connected"));

    QFile file(record);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The record keeps only protocol, lease_id, remaining_access_ms and routing_policy;
    // configuration and credentials are left out.
    EXPECT_EQ(test::parse(text), (Json{{"protocol", "wireguard"},
                                       {"lease_id", test::kLeaseId.toStdString()},
                                       {"remaining_access_ms", 60000},
                                       {"routing_policy", lease["routing_policy"]}}));
    EXPECT_FALSE(text.contains("cHJpdmF0ZS1rZXk")) << "a credential reached the record";
    // Group and others must not be able to read the record.
    EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
}

TEST_F(KivoTunnelProcessTest, RefusedStartOptionsLeaveNoRecord) {
    const QString record = folder_.filePath(QStringLiteral("start.json"));
    launch({"--start-record", record});
    ASSERT_TRUE(link_->connectTo(socket_));
    link_->start(test::startOptions(QStringLiteral("wireguard"), 0));
    ASSERT_TRUE(link_->status("disconnected"));
    // A refused start writes nothing, not even a partial record.
    EXPECT_FALSE(QFile::exists(record));
}

TEST_F(KivoTunnelProcessTest, FramesWhoseTypeIsNotTextAreIgnored) {
    // Before the fix such a frame ended the extension with an uncaught exception.
    launch();
    ASSERT_TRUE(link_->connectTo(socket_));
    // A number and an array holding "stop" must not act as commands; the later status request
    // proves the process is still running and answering.
    link_->send(Json{{"type", 1}});
    link_->send(Json{{"type", Json::array({"stop"})}});
    link_->send(Json{{"type", "status"}});
    ASSERT_TRUE(link_->status("connecting"));
    EXPECT_EQ(process_.state(), QProcess::Running);
}

}  // namespace
}  // namespace kivo::tunnel
