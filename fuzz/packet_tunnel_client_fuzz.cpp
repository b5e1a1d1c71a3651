// libFuzzer target for what the packet-tunnel client reads from outside: the note that names a
// running extension's socket, and the frames the extension sends on it.
// Input: one selector byte, then
//  - bit 0 clear: the note file's text. A stand-in extension listens on the one name a note may
//    lawfully give and reports itself connected, so a note that is followed links.
//  - bit 0 set: frames. The note names the stand-in, which sends the text up to the first NUL
//    (then a "connected" status, so the session links), takes one provider message and answers
//    with the text after the NUL before it hangs up.
// Rules checked: the probe always settles; a provider message is answered exactly once; a session
// whose extension hung up ends disconnected.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/packet_tunnel_client_fuzz/, replayed by the
// tests.
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "platform/ns_error.h"
#include "platform/packet_tunnel_client.h"

namespace {

using kivo::fuzz::check;
using kivo::fuzz::runUntil;
using kivo::platform::NEVPNStatus;
using kivo::platform::PacketTunnelClient;

const QString kConfigurationId = QStringLiteral("6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b");
const QByteArray kConnected = R"({"type":"status","status":"connected"})"
                              "\n";

struct Stage {
    QString folder;
    QString socketName;  // with the leading '@' of the abstract namespace
    QLocalServer server;

    Stage() {
        folder = QDir::tempPath() + QStringLiteral("/kivo-fuzz-ptc-%1").arg(::getpid());
        QDir().mkpath(folder);
        // The only names a note may give: a digest of the folder, the configuration's short
        // name and a tag, in the abstract namespace.
        const QByteArray digest = QCryptographicHash::hash(
            QFileInfo(folder).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
        socketName = QStringLiteral("@kivo-tunnel-") +
                     QString::fromLatin1(digest.left(16).toHex()) +
                     QStringLiteral("-6f1d2c3b4a5e-0badc0de");
        server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        check(server.listen(socketName.mid(1)));
    }

    void writeNote(const QByteArray& text) const {
        QFile file(QDir(folder).filePath(kConfigurationId + QStringLiteral(".json")));
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
};

Stage& stage() {
    kivo::fuzz::application();
    static Stage* made = new Stage;
    return *made;
}

std::unique_ptr<PacketTunnelClient> makeClient(const Stage& s) {
    PacketTunnelClient::Settings settings;
    settings.folder = s.folder;
    settings.configurationId = kConfigurationId;
    settings.launchTimeout = std::chrono::milliseconds(200);
    settings.probeTimeout = std::chrono::milliseconds(500);
    return std::make_unique<PacketTunnelClient>(settings);
}

// The extension's end of the one connection the client makes, once it is there.
QLocalSocket* accepted(Stage& s) {
    if (!runUntil([&s] { return s.server.hasPendingConnections(); }, std::chrono::seconds(2)))
        return nullptr;
    return s.server.nextPendingConnection();
}

void followNote(Stage& s, const QByteArray& note) {
    s.writeNote(note);
    auto client = makeClient(s);
    // Answered at once when the note leads to the stand-in.
    QLocalSocket* peer = nullptr;
    check(runUntil([&] {
        if (!peer && s.server.hasPendingConnections()) {
            peer = s.server.nextPendingConnection();
            peer->write(kConnected);
        }
        return client->isSettled();
    }));
    if (peer)
        peer->deleteLater();
    client.reset();
    kivo::fuzz::drainEvents();
}

void readFrames(Stage& s, const QByteArray& frames) {
    const qsizetype cut = frames.indexOf('\0');
    const QByteArray first = cut < 0 ? frames : frames.left(cut);
    const QByteArray answer = cut < 0 ? QByteArray() : frames.mid(cut + 1);
    s.writeNote(QByteArray(R"({"socket":")") + s.socketName.toUtf8() + "\"}");
    auto client = makeClient(s);
    QLocalSocket* peer = accepted(s);
    check(peer != nullptr);
    peer->write(first + '\n' + kConnected);
    check(runUntil([&] { return client->isSettled(); }));

    int answers = 0;
    bool sent = true;
    try {
        client->sendMessage("ping", [&answers](std::optional<QByteArray>) { ++answers; });
    } catch (const kivo::platform::NSError&) {
        sent = false;
    }
    if (sent) {
        // The message reaches the stand-in before the answer goes out.
        runUntil([peer] { return peer->canReadLine() && peer->peek(4096).contains("message"); },
                 std::chrono::seconds(2));
    }
    peer->write(answer + '\n');
    peer->flush();
    peer->disconnectFromServer();
    if (sent) {
        check(runUntil([&] { return answers > 0; }));
        kivo::fuzz::drainEvents();
        check(answers == 1);
        check(runUntil([&] { return client->status() == NEVPNStatus::Disconnected; }));
    }
    client.reset();
    peer->deleteLater();
    kivo::fuzz::drainEvents();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192)
        return 0;
    Stage& s = stage();
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1,
                          static_cast<qsizetype>(size - 1));
    if ((data[0] & 1) == 0)
        followNote(s, rest);
    else
        readFrames(s, rest);
    return 0;
}
