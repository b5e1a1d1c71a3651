#include "tools/tunnel/tunnel_control_server.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QTimer>
#include <QVariantMap>

namespace kivo::tunnel {

namespace {

using Json = nlohmann::ordered_json;

bool sameUser(const QLocalSocket* client) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const int descriptor = static_cast<int>(client->socketDescriptor());
    return descriptor >= 0 &&
           getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == geteuid();
}

std::optional<QByteArray> base64Field(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(found->get<std::string>()),
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Start options arrive typed: bytes or text, as the system passes them to the extension.
std::optional<QVariantMap> startOptions(const Json& options) {
    if (!options.is_object())
        return std::nullopt;
    QVariantMap decoded;
    for (const auto& [name, value] : options.items()) {
        if (!value.is_object() || value.size() != 1)
            return std::nullopt;
        if (const auto bytes = base64Field(value, "data")) {
            decoded.insert(QString::fromStdString(name), *bytes);
        } else if (value.contains("string") && value["string"].is_string()) {
            decoded.insert(QString::fromStdString(name),
                           QString::fromStdString(value["string"].get<std::string>()));
        } else {
            return std::nullopt;
        }
    }
    return decoded;
}

QString methodOf(const QByteArray& message) {
    const Json document = Json::parse(message.begin(), message.end(), nullptr, false);
    if (document.is_object() && document.contains("method") && document["method"].is_string())
        return QString::fromStdString(document["method"].get<std::string>());
    return {};
}

}  // namespace

TunnelControlServer::TunnelControlServer(PacketTunnelProvider* provider, ReplyScript replies,
                                         bool testControl, QObject* parent)
    : QObject(parent),
      provider_(provider),
      replies_(std::move(replies)),
      testControl_(testControl) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &TunnelControlServer::accept);
    connect(provider_, &PacketTunnelProvider::stateChanged, this,
            &TunnelControlServer::broadcastStatus);
}

TunnelControlServer::~TunnelControlServer() {
    shutDown();
}

bool TunnelControlServer::listen(const QString& address) {
    const bool abstract = address.startsWith(QLatin1Char('@'));
    const QString name = abstract ? address.mid(1) : address;
    QLocalSocket probe;
    if (abstract)
        probe.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    probe.connectToServer(name);
    if (probe.waitForConnected(200))
        return false;
    if (abstract) {
        // Nobody else may read or write a name anyone could bind: peers are checked instead.
        server_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    } else {
        QLocalServer::removeServer(name);
    }
    return server_.listen(name);
}

void TunnelControlServer::shutDown() {
    for (const QPointer<QLocalSocket>& client : std::as_const(clients_)) {
        if (!client)
            continue;
        client->flush();
        client->waitForBytesWritten(200);
        client->disconnectFromServer();
    }
    clients_.clear();
    server_.close();
}

void TunnelControlServer::accept() {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
        if (!sameUser(client)) {
            client->abort();
            client->deleteLater();
            continue;
        }
        clients_.append(client);
        connect(client, &QLocalSocket::readyRead, this, [this, client] { readFrom(client); });
        connect(client, &QLocalSocket::disconnected, this, [this, client] {
            clients_.removeAll(client);
            client->deleteLater();
        });
    }
}

void TunnelControlServer::readFrom(QLocalSocket* client) {
    while (client->canReadLine()) {
        const QByteArray line = client->readLine(kLongestLine).trimmed();
        const Json frame = Json::parse(line.begin(), line.end(), nullptr, false);
        if (frame.is_discarded() || !frame.is_object()) {
            client->abort();
            return;
        }
        handle(client, frame);
    }
    if (client->bytesAvailable() > kLongestLine)
        client->abort();
}

void TunnelControlServer::handle(QLocalSocket* client, const Json& frame) {
    // Only a text names a frame's type; any other shape is ignored, as an unknown name is.
    const auto typeMember = frame.find("type");
    const std::string type = typeMember != frame.end() && typeMember->is_string()
                                 ? typeMember->get<std::string>()
                                 : std::string();
    if (type == "status") {
        sendStatus(client);
    } else if (type == "start") {
        start(frame);
    } else if (type == "stop") {
        provider_->stopTunnel();
    } else if (type == "message") {
        answerMessage(client, frame);
    } else if (type == "control" && testControl_) {
        applyControl(frame);
    }
}

void TunnelControlServer::start(const Json& frame) {
    const auto options = startOptions(frame.value("options", Json()));
    if (provider_->state() != TunnelState::Idle)
        return;
    // Options that cannot even be decoded are refused like any other bad options.
    provider_->startTunnel(options ? *options : QVariantMap());
}

void TunnelControlServer::answerMessage(QLocalSocket* client, const Json& frame) {
    const auto id = frame.find("id");
    const auto message = base64Field(frame, "data");
    if (id == frame.end() || !id->is_number_integer() || !message)
        return;
    const ReplyMode mode = replies_.modeFor(methodOf(*message));
    const auto reply = shapeReply(mode, provider_->handleAppMessage(*message));
    if (mode == ReplyMode::Silent)
        return;
    Json answer{{"type", "reply"}, {"id", *id}};
    if (reply)
        answer["data"] = reply->toBase64().toStdString();
    if (mode != ReplyMode::Late) {
        send(client, answer);
        return;
    }
    const QPointer<QLocalSocket> target(client);
    QTimer::singleShot(replies_.lateDelay(), this, [target, answer] {
        if (target)
            send(target, answer);
    });
}

void TunnelControlServer::applyControl(const Json& frame) {
    if (const auto answers = frame.find("answers");
        answers != frame.end() && answers->is_object()) {
        for (const auto& [method, name] : answers->items()) {
            if (!name.is_string())
                continue;
            if (const auto mode =
                    replyModeFromName(QString::fromStdString(name.get<std::string>())))
                replies_.setMode(QString::fromStdString(method), *mode);
        }
    }
    if (const auto late = frame.find("late_ms"); late != frame.end() && late->is_number_unsigned())
        replies_.setLateDelay(std::chrono::milliseconds(late->get<quint64>()));
}

void TunnelControlServer::sendStatus(QLocalSocket* client) {
    Json status{{"type", "status"},
                {"status", stateName(provider_->state()).toStdString()},
                {"pid", QCoreApplication::applicationPid()}};
    if (provider_->state() == TunnelState::Disconnected && !provider_->error().isEmpty())
        status["error"] = provider_->error().toStdString();
    send(client, status);
}

void TunnelControlServer::broadcastStatus() {
    for (const QPointer<QLocalSocket>& client : std::as_const(clients_))
        if (client)
            sendStatus(client);
}

void TunnelControlServer::send(QLocalSocket* client, const Json& frame) {
    if (client->state() != QLocalSocket::ConnectedState)
        return;
    client->write(QByteArray::fromStdString(frame.dump()) + '\n');
}

}  // namespace kivo::tunnel
