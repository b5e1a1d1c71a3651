// The extension's end of its local socket, which the system's VPN service (and a later run of
// the application's VPN service) connects to. One JSON object per line, bytes in base64:
//
//   service -> tunnel                                   tunnel -> service
//   {"type":"status"}                                   {"type":"status","status":S,"pid":N
//                                                        [,"error":E]}
//   {"type":"start","options":{NAME:{"data":B64} |
//                              NAME:{"string":TEXT}}}
//   {"type":"stop"}
//   {"type":"message","id":N,"data":B64}                {"type":"reply","id":N[,"data":B64]}
//   {"type":"control","answers":{METHOD:MODE},          (accepted only with --test-control)
//    "late_ms":N}
//
// S is "connecting", "connected", "disconnecting" or "disconnected"; every change of S is also
// sent, unasked, to every connected client. A reply without "data" carries no bytes at all. E
// says why the extension ended by itself (refused start options), with the final status only.
// Only processes of the same user may connect (checked on each connection, as an abstract
// socket name has no file permissions).
#pragma once

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "tools/tunnel/packet_tunnel_provider.h"
#include "tools/tunnel/reply_script.h"

namespace kivo::tunnel {

class TunnelControlServer : public QObject {
    Q_OBJECT
public:
    // Lines longer than this end the client's connection (a lease document is far smaller).
    static constexpr qsizetype kLongestLine = 8 * 1024 * 1024;

    TunnelControlServer(PacketTunnelProvider* provider, ReplyScript replies, bool testControl,
                        QObject* parent = nullptr);
    ~TunnelControlServer() override;

    // Listens on `address`: a socket file's path, or "@" and a name in the abstract namespace
    // (which outlives no process and does not depend on a folder's path length). Refuses when
    // another extension still answers there; a stale socket file left by an ended one is replaced.
    bool listen(const QString& address);
    // Sends what is queued, disconnects every client and removes the socket file.
    void shutDown();

    int clientCount() const { return static_cast<int>(clients_.size()); }

private:
    void accept();
    void readFrom(QLocalSocket* client);
    void handle(QLocalSocket* client, const nlohmann::ordered_json& frame);
    void answerMessage(QLocalSocket* client, const nlohmann::ordered_json& frame);
    void applyControl(const nlohmann::ordered_json& frame);
    void start(const nlohmann::ordered_json& frame);
    void sendStatus(QLocalSocket* client);
    void broadcastStatus();
    static void send(QLocalSocket* client, const nlohmann::ordered_json& frame);

    PacketTunnelProvider* provider_;
    ReplyScript replies_;
    bool testControl_;
    QLocalServer server_;
    QList<QPointer<QLocalSocket>> clients_;
};

}  // namespace kivo::tunnel
