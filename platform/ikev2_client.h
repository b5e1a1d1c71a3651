// The system's own IPsec/IKEv2 client, simulated: it reads the account password through the
// configuration's keychain reference when a session starts, goes through a short handshake, and
// keeps its session in a record of the state folder, so the session survives the application and
// a later run finds it again. The far end is a stand-in IKEv2 server whose accounts (server name,
// user name, salted password digest) live in a file of the state folder; a session whose server,
// user name or password it does not know ends after the handshake with an authentication
// failure as its last disconnect error.
#pragma once

#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

#include "platform/continuous_clock.h"
#include "platform/keychain.h"
#include "platform/vpn_connection_backend.h"

namespace kivo::platform {

class Ikev2Client : public VpnConnectionBackend {
    Q_OBJECT
public:
    struct Settings {
        QString recordPath;
        std::chrono::milliseconds handshake{300};
        std::chrono::milliseconds teardown{100};
        // The stand-in server's accounts (none: it accepts nobody).
        QString serverPath;
    };

    Ikev2Client(Settings settings, const Keychain* keychain, const ContinuousClock* clock,
                QObject* parent = nullptr);

    // Follows the session of this saved configuration (none: no configuration is saved), as
    // recorded now; another process may have changed it.
    void attach(const QString& configurationId);

    void start(const VpnConfiguration& configuration, const QVariantMap& options) override;
    void stop() override;
    void interrupt() override;

    // The server accepts this account from now on; false when the file cannot be written.
    bool acceptAccount(const QString& server, const QString& username, const QString& password);

private:
    enum class Phase { Connecting, Connected, Disconnecting };
    struct Record {
        QString configurationId;
        Phase phase;
        // When the phase ends, on the continuous clock (shared by all processes of one boot).
        quint64 until;
        // The server refuses the credentials when the handshake ends.
        bool refused = false;
    };

    std::optional<Record> readRecord() const;
    bool writeRecord(const Record& record) const;
    void removeRecord() const;
    // Moves the recorded session on as far as the clock says, shows its status and waits for its
    // next step.
    void follow();
    // The password of the configuration's keychain reference; throws NSError when the system
    // cannot read what it needs to authenticate.
    QByteArray checkCredentials(const VpnConfiguration& configuration) const;
    std::optional<QByteArray> readSecret(const QByteArray& reference) const;
    // Whether the stand-in server knows this server name, user name and password.
    bool serverAccepts(const QString& server, const QString& username,
                       const QByteArray& password) const;

    Settings settings_;
    const Keychain* keychain_;
    const ContinuousClock* clock_;
    QString configurationId_;
    QTimer step_;
};

}  // namespace kivo::platform
