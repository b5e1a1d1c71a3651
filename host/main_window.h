// The host's one window: it holds the embedded client view and is the native end of the
// channels the client calls (secure storage, URL opener, VPN).
#pragma once

#include <QMainWindow>
#include <memory>

#include "embedding/engine.h"
#include "embedding/method_channel.h"

namespace kivo::host {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    ViewController* viewController() const { return viewController_; }
    static QString vpnChannelName();

private:
    void registerChannels();
    void handleVpnCall(const MethodCall& call, const MethodResult& result);

    ViewController* viewController_;
};

}  // namespace kivo::host
