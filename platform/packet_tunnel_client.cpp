#include "platform/packet_tunnel_client.h"

#include <openssl/rand.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include "common/lazy_crypto.h"

#include "platform/detached_launch.h"

namespace kivo::platform {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

namespace {

using Json = nlohmann::ordered_json;

constexpr qsizetype kLongestLine = 8 * 1024 * 1024;
constexpr auto kRetryInterval = std::chrono::milliseconds(20);

std::optional<NEVPNStatus> statusFromName(const std::string& name) {
    if (name == "connecting")
        return NEVPNStatus::Connecting;
    if (name == "connected")
        return NEVPNStatus::Connected;
    if (name == "reasserting")
        return NEVPNStatus::Reasserting;
    if (name == "disconnecting")
        return NEVPNStatus::Disconnecting;
    if (name == "disconnected")
        return NEVPNStatus::Disconnected;
    return std::nullopt;
}

// A member's text; empty when it is missing or not text. A frame of another shape is ignored,
// never a reason for the application to end.
std::string textMember(const Json& frame, const char* key) {
    const auto it = frame.find(key);
    return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The options as the extension receives them: every value a text or bytes.
Json encodeOptions(const QVariantMap& options) {
    Json encoded = Json::object();
    for (auto it = options.constBegin(); it != options.constEnd(); ++it) {
        const QVariant& value = it.value();
        if (value.typeId() == QMetaType::QByteArray)
            encoded[it.key().toStdString()] =
                Json{{"data", value.toByteArray().toBase64().toStdString()}};
        else if (value.typeId() == QMetaType::QString)
            encoded[it.key().toStdString()] = Json{{"string", value.toString().toStdString()}};
        else
            throw NSError(
                NEVPNError::ConfigurationInvalid,
                QStringLiteral("the start option %1 is neither text nor bytes").arg(it.key()));
    }
    return encoded;
}

// A configuration is named by the start of its identifier.
QString shortName(const QString& configurationId) {
    return QString(configurationId).remove(QLatin1Char('-')).left(12).toLower();
}

// The extension listens in the abstract socket namespace, whose names (up to 107 bytes) do not
// depend on how long the state folder's path is. The name starts with a digest of the folder,
// so services on different folders never meet, and ends with a random tag per launch. A name
// there has no file permissions: the peer's user is checked on every connection instead.
QString folderPrefix(const QString& folder) {
    const QByteArray digest = QCryptographicHash::hash(
        QFileInfo(folder).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("@kivo-tunnel-") + QString::fromLatin1(digest.left(16).toHex()) +
           QLatin1Char('-');
}

bool isControlNameOf(const QString& name, const QString& folder) {
    static const QRegularExpression tail(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{1,12}-[0-9a-f]{8}")));
    const QString prefix = folderPrefix(folder);
    return name.startsWith(prefix) && tail.match(name.mid(prefix.size())).hasMatch();
}

// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsSameUser(const ControlSocket& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    const int descriptor = socket.descriptor();
    return descriptor >= 0 &&
           getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == geteuid();
}

QString randomTag() {
    unsigned char bytes[4];
    if (crypto::RAND_bytes(bytes, sizeof bytes) != 1)
        throw NSError(NEVPNError::ConnectionFailed, QStringLiteral("no random source"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(bytes), sizeof bytes).toHex());
}

}  // namespace

PacketTunnelClient::PacketTunnelClient(Settings settings, QObject* parent)
    : VpnConnectionBackend(parent), settings_(std::move(settings)) {
    retryTimer_.setSingleShot(true);
    probeTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &PacketTunnelClient::tryConnect);
    connect(&probeTimer_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::Probing)
            socket_.abort();
        finishProbe();
    });
    connect(&socket_, &ControlSocket::connected, this, &PacketTunnelClient::onConnected);
    connect(&socket_, &ControlSocket::errorOccurred, this, &PacketTunnelClient::onSocketError);
    connect(&socket_, &ControlSocket::disconnected, this, &PacketTunnelClient::onDisconnected);
    connect(&socket_, &ControlSocket::readyRead, this, &PacketTunnelClient::readFrames);
    // A session of an earlier run is looked for once the caller has had the chance to wait for
    // the answer; without a recorded socket there is nothing to look for.
    if (const auto path = recordedSocket()) {
        socketName_ = *path;
        QTimer::singleShot(0, this, &PacketTunnelClient::probe);
    } else {
        phase_ = Phase::Idle;
    }
}

PacketTunnelClient::~PacketTunnelClient() {
    socket_.disconnect(this);
    socket_.abort();
}

QString PacketTunnelClient::notePath() const {
    return QDir(settings_.folder).filePath(settings_.configurationId + QStringLiteral(".json"));
}

std::optional<QString> PacketTunnelClient::recordedSocket() const {
    QFile file(notePath());
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    const Json note = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!note.is_object() || !note.contains("socket") || !note["socket"].is_string())
        return std::nullopt;
    const QString name = QString::fromStdString(note["socket"].get<std::string>());
    // Only a name made for this folder is ever followed.
    if (!isControlNameOf(name, settings_.folder))
        return std::nullopt;
    return name;
}

void PacketTunnelClient::recordSocket(const QString& path) const {
    QSaveFile file(notePath());
    const QByteArray bytes = QByteArray::fromStdString(Json{{"socket", path.toStdString()}}.dump());
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw NSError(NEVPNError::ConfigurationReadWriteFailed,
                      QStringLiteral("the tunnel's socket could not be recorded"));
}

void PacketTunnelClient::probe() {
    if (phase_ != Phase::Probing)
        return;
    probeTimer_.start(settings_.probeTimeout);
    socket_.connectTo(socketName_.mid(1));
}

void PacketTunnelClient::finishProbe() {
    if (phase_ != Phase::Probing)
        return;
    probeTimer_.stop();
    phase_ = Phase::Idle;
    setStatus(NEVPNStatus::Disconnected);
    emit settled();
}

void PacketTunnelClient::start(const VpnConfiguration&, const QVariantMap& options) {
    if (phase_ == Phase::Probing)
        throw NSError(NEVPNError::ConnectionFailed,
                      QStringLiteral("the system is still looking for the tunnel's session"));
    if (status() != NEVPNStatus::Disconnected || phase_ == Phase::Launching)
        return;
    const Json encoded = encodeOptions(options);
    if (settings_.program.isEmpty() || !QFileInfo(settings_.program).isExecutable())
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the tunnel extension is not installed"));
    const QString path = folderPrefix(settings_.folder) + shortName(settings_.configurationId) +
                         QLatin1Char('-') + randomTag();
    // A link to an extension that is just ending has nothing more to say.
    socket_.abort();
    failPendingReplies();
    recordSocket(path);

    const std::optional<pid_t> pid =
        launchDetached(settings_.program,
                       QStringList{QStringLiteral("--socket"), path} + settings_.arguments, this);
    if (!pid)
        throw NSError(NEVPNError::ConnectionFailed,
                      QStringLiteral("the tunnel extension could not be launched"));

    clearDisconnectError();
    socketName_ = path;
    launchedProcess_ = *pid;
    processId_ = *pid;
    pendingStart_ = encoded;
    stopRequested_ = false;
    phase_ = Phase::Launching;
    launchClock_.start();
    setStatus(NEVPNStatus::Connecting);
    retryTimer_.start(0);
}

void PacketTunnelClient::tryConnect() {
    if (phase_ != Phase::Launching)
        return;
    socket_.abort();
    socket_.connectTo(socketName_.mid(1));
}

void PacketTunnelClient::onConnected() {
    if (!peerIsSameUser(socket_)) {
        // Someone else holds the name: not our extension, whatever it says.
        socket_.abort();
        onSocketError();
        return;
    }
    if (phase_ == Phase::Probing) {
        send(Json{{"type", "status"}});
        return;
    }
    if (phase_ != Phase::Launching)
        return;
    phase_ = Phase::Linked;
    if (stopRequested_)
        send(Json{{"type", "stop"}});
    else
        send(Json{{"type", "start"}, {"options", pendingStart_}});
    pendingStart_ = Json();
    send(Json{{"type", "status"}});
}

void PacketTunnelClient::onSocketError() {
    if (phase_ == Phase::Probing) {
        finishProbe();
        return;
    }
    if (phase_ != Phase::Launching)
        return;
    if (launchClock_.elapsed() < settings_.launchTimeout.count()) {
        retryTimer_.start(kRetryInterval);
        return;
    }
    // The extension never answered: end the process this service started, by its id.
    if (launchedProcess_)
        ::kill(static_cast<pid_t>(*launchedProcess_), SIGTERM);
    endSession();
}

void PacketTunnelClient::onDisconnected() {
    if (phase_ == Phase::Linked)
        endSession();
}

void PacketTunnelClient::endSession() {
    phase_ = Phase::Idle;
    launchedProcess_.reset();
    failPendingReplies();
    setStatus(NEVPNStatus::Disconnected);
}

void PacketTunnelClient::readFrames() {
    while (socket_.canReadLine()) {
        const QByteArray line = socket_.readLine().trimmed();
        if (line.size() > kLongestLine) {
            socket_.abort();
            return;
        }
        const Json frame = Json::parse(line.begin(), line.end(), nullptr, false);
        if (frame.is_object())
            handleFrame(frame);
    }
    if (socket_.bytesAvailable() > kLongestLine)
        socket_.abort();
}

void PacketTunnelClient::handleFrame(const Json& frame) {
    const std::string type = textMember(frame, "type");
    if (type == "status") {
        const auto status = statusFromName(textMember(frame, "status"));
        if (!status)
            return;
        if (frame.contains("pid") && frame["pid"].is_number_integer())
            processId_ = frame["pid"].get<qint64>();
        // The extension ended with an error of its own (it refused its start options).
        if (*status == NEVPNStatus::Disconnected && frame.contains("error") &&
            frame["error"].is_string())
            setDisconnectError(
                NSError(NEVPNConnectionError::PluginFailed,
                        QStringLiteral("the tunnel extension failed: %1")
                            .arg(QString::fromStdString(frame["error"].get<std::string>()))));
        if (phase_ == Phase::Probing) {
            probeTimer_.stop();
            phase_ = Phase::Linked;
            setStatus(*status);
            emit settled();
            return;
        }
        // A stop asked for while the extension was still connecting is not undone by its late
        // reports of the handshake.
        if (stopRequested_ &&
            (*status == NEVPNStatus::Connecting || *status == NEVPNStatus::Connected))
            return;
        setStatus(*status);
    } else if (type == "reply") {
        if (!frame.contains("id") || !frame["id"].is_number_integer())
            return;
        const auto handler = pendingReplies_.take(frame["id"].get<qint64>());
        if (!handler)
            return;
        std::optional<QByteArray> data;
        if (frame.contains("data") && frame["data"].is_string()) {
            auto decoded = QByteArray::fromBase64Encoding(
                QByteArray::fromStdString(frame["data"].get<std::string>()),
                QByteArray::AbortOnBase64DecodingErrors);
            // The handler is already taken: it learns that no usable answer came.
            if (!decoded) {
                handler(std::nullopt);
                return;
            }
            data = *decoded;
        }
        handler(data);
    }
}

void PacketTunnelClient::stop() {
    switch (phase_) {
        case Phase::Launching:
            stopRequested_ = true;
            setStatus(NEVPNStatus::Disconnecting);
            break;
        case Phase::Linked:
            if (status() == NEVPNStatus::Disconnected || status() == NEVPNStatus::Disconnecting)
                break;
            stopRequested_ = true;
            send(Json{{"type", "stop"}});
            setStatus(NEVPNStatus::Disconnecting);
            break;
        case Phase::Probing:
        case Phase::Idle:
            break;
    }
}

void PacketTunnelClient::interrupt() {
    // The extension ending by itself looks the same on the socket as a stop.
    stop();
}

void PacketTunnelClient::sendMessage(const QByteArray& data,
                                     NETunnelProviderSession::ResponseHandler handler) {
    const NEVPNStatus current = status();
    if (phase_ != Phase::Linked ||
        (current != NEVPNStatus::Connecting && current != NEVPNStatus::Connected &&
         current != NEVPNStatus::Reasserting))
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the tunnel extension is not running"));
    const qint64 id = nextMessageId_++;
    pendingReplies_.insert(id, std::move(handler));
    send(Json{{"type", "message"}, {"id", id}, {"data", data.toBase64().toStdString()}});
}

bool PacketTunnelClient::sendControl(const Json& control) {
    if (phase_ != Phase::Linked)
        return false;
    Json frame = control;
    frame["type"] = "control";
    send(frame);
    return true;
}

void PacketTunnelClient::forget() {
    stop();
    QFile::remove(notePath());
}

void PacketTunnelClient::send(const Json& frame) {
    socket_.write(QByteArray::fromStdString(frame.dump()) + '\n');
}

void PacketTunnelClient::failPendingReplies() {
    // Handlers run later on the main loop, never inside the call that ended the session.
    for (auto& handler : pendingReplies_) {
        QMetaObject::invokeMethod(
            this, [handler = std::move(handler)] { handler(std::nullopt); }, Qt::QueuedConnection);
    }
    pendingReplies_.clear();
}

}  // namespace kivo::platform
