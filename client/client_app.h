// The client as a whole: every long-lived service object, created once in a fixed order, and
// the root view whose only screen is the connection screen.
#pragma once

#include <QUrl>
#include <QWidget>
#include <memory>

#include "client/gateway_api.h"
#include "client/main.h"

namespace kivo {

class AppFeatures;
class ClientLeases;
class ConnectionScreen;
class Engine;
class FirstRunStore;
class NativeVpn;
class SecureStorage;
class SocialAuth;
class VpnRoutingStore;
class WireGuardDevices;

// The start-up values fixed for the life of the process.
struct StartupValues {
    QUrl baseUrl;
    QString platform = QStringLiteral("macos");
};

class ClientApp : public QWidget {
    Q_OBJECT
public:
    // Takes the API client made by the entry and creates everything else; nothing here reads
    // storage or the network.
    ClientApp(Engine& engine, StartupValues values, StorageCallbacks callbacks,
              std::unique_ptr<GatewayApi> api, QWidget* parent = nullptr);
    ~ClientApp() override;

    ConnectionScreen* home() const { return home_; }
    GatewayApi* api() const { return api_.get(); }

private:
    StartupValues values_;
    StorageCallbacks callbacks_;
    std::unique_ptr<GatewayApi> api_;
    std::unique_ptr<NativeVpn> vpn_;
    std::unique_ptr<WireGuardDevices> devices_;
    std::unique_ptr<ClientLeases> leases_;
    std::unique_ptr<SocialAuth> social_;
    std::unique_ptr<AppFeatures> features_;
    std::unique_ptr<FirstRunStore> firstRun_;
    std::unique_ptr<VpnRoutingStore> routing_;
    ConnectionScreen* home_ = nullptr;
};

// Runs the start-up of the client library on an engine (the entry "kivo_app_main" calls it).
// Throws ArgumentException "An HTTPS API origin is required" for a base URL that is not a bare
// https origin, before anything is shown.
// `apiOptions` lets a test driver point the client at a local gateway with its own CA.
void startClient(Engine& engine, const QUrl& baseUrl, const GatewayApiOptions& apiOptions = {});

}  // namespace kivo
