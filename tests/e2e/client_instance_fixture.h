// One whole client (its own storage, API client, scripted host and connection screen in a page
// stack) against a shared kivo-gateway process, so a test can sign two devices in to one
// account.
#pragma once

#include <QMap>
#include <QStackedWidget>
#include <memory>

#include "client/client_leases.h"
#include "client/connection_screen.h"
#include "client/gateway_api.h"
#include "client/native_vpn.h"
#include "client/vpn_routing.h"
#include "client/wireguard_devices.h"
#include "connection_harness_fixture.h"
#include "embedding/binary_messenger.h"
#include "embedding/navigator.h"
#include "gateway/gateway_fixture.h"
#include "ui_driver_fixture.h"

namespace kivo::test {

class ClientInstance {
public:
    // `platform` names the device at the service ("KIVO macos", "KIVO windows").
    ClientInstance(gateway::test::GatewayProcess& gateway, const QString& platform);
    ~ClientInstance();

    UiDriver ui() const { return UiDriver(const_cast<QStackedWidget*>(&stack)); }
    // Types the credentials into the sign-in view and waits for the connection view.
    bool signIn(const QString& email, const QString& password);
    // Opens the side menu and chooses an entry.
    bool choose(const QString& menuEntry);

    BinaryMessenger messenger;
    ScriptedHost host{&messenger};
    std::shared_ptr<QMap<QString, QString>> storage = std::make_shared<QMap<QString, QString>>();
    std::unique_ptr<GatewayApi> api;
    std::unique_ptr<NativeVpn> vpn;
    std::unique_ptr<WireGuardDevices> devices;
    std::unique_ptr<ClientLeases> leases;
    std::unique_ptr<VpnRoutingStore> routing;
    QStackedWidget stack;
    Navigator navigator{&stack};
    ConnectionScreen* screen = nullptr;
};

}  // namespace kivo::test
