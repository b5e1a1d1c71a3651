// The system's side of a tunnel-provider configuration: it launches the extension program as a
// detached process that outlives the application, reaches it over a local socket whose name is
// noted in the state folder, and finds it again there in a later run of the application. See
// tools/tunnel/tunnel_control_server.h for the lines spoken on that socket.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/control_socket.h"
#include "platform/vpn_connection_backend.h"

namespace kivo::platform {

class PacketTunnelClient : public VpnConnectionBackend {
    Q_OBJECT
public:
    struct Settings {
        // Folder of the note naming each configuration's current socket; the socket names
        // are derived from it.
        QString folder;
        QString configurationId;
        QString program;
        QStringList arguments;
        std::chrono::milliseconds launchTimeout{5000};
        std::chrono::milliseconds probeTimeout{2000};
    };

    explicit PacketTunnelClient(Settings settings, QObject* parent = nullptr);
    ~PacketTunnelClient() override;

    bool isSettled() const override { return phase_ != Phase::Probing; }
    void start(const VpnConfiguration& configuration, const QVariantMap& options) override;
    void stop() override;
    void interrupt() override;

    // Throws NSError when no extension is running.
    void sendMessage(const QByteArray& data, NETunnelProviderSession::ResponseHandler handler);
    // Changes the running extension's reply modes (its test switches); false when none runs.
    bool sendControl(const nlohmann::ordered_json& control);
    // The extension process, once it has told its id.
    std::optional<qint64> processId() const { return processId_; }
    // The configuration was removed: the session ends and is no longer looked for.
    void forget();
    void setLaunchArguments(const QStringList& arguments) { settings_.arguments = arguments; }

private:
    enum class Phase {
        Probing,    // looking for an extension started earlier
        Idle,       // none runs
        Launching,  // process started, socket not reached yet
        Linked,     // talking to the extension
    };

    QString notePath() const;
    std::optional<QString> recordedSocket() const;
    void recordSocket(const QString& path) const;
    void probe();
    void tryConnect();
    void onConnected();
    void onSocketError();
    void onDisconnected();
    void readFrames();
    void handleFrame(const nlohmann::ordered_json& frame);
    void finishProbe();
    void endSession();
    void send(const nlohmann::ordered_json& frame);
    void failPendingReplies();

    Settings settings_;
    Phase phase_ = Phase::Probing;
    ControlSocket socket_;
    QString socketName_;
    QTimer retryTimer_;
    QTimer probeTimer_;
    QElapsedTimer launchClock_;
    nlohmann::ordered_json pendingStart_;
    bool stopRequested_ = false;
    std::optional<qint64> processId_;
    std::optional<qint64> launchedProcess_;
    qint64 nextMessageId_ = 1;
    QHash<qint64, NETunnelProviderSession::ResponseHandler> pendingReplies_;
};

}  // namespace kivo::platform
