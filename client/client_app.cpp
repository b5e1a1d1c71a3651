#include "client/client_app.h"

#include <QApplication>
#include <QVBoxLayout>

#include "client/app_features.h"
#include "client/app_theme.h"
#include "client/client_leases.h"
#include "client/connection_screen.h"
#include "client/first_run.h"
#include "client/gateway_api.h"
#include "client/licenses.h"
#include "client/native_vpn.h"
#include "client/social_auth.h"
#include "client/vpn_routing.h"
#include "client/wireguard_devices.h"
#include "embedding/engine.h"
#include "embedding/navigator.h"
#include "embedding/secure_storage.h"
#include "embedding/url_opener.h"

namespace kivo {
namespace {

QCoro::Task<void> openWith(std::shared_ptr<const UrlOpener> opener, QUrl url) {
    co_await opener->open(url);
}

}  // namespace

ClientApp::ClientApp(Engine& engine, StartupValues values, StorageCallbacks callbacks,
                     std::unique_ptr<GatewayApi> api, QWidget* parent)
    : QWidget(parent),
      values_(std::move(values)),
      callbacks_(std::move(callbacks)),
      api_(std::move(api)) {
    setWindowTitle(QStringLiteral("KIVO VPN"));
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        theme::install(app);

    vpn_ = std::make_unique<NativeVpn>(engine.messenger());
    devices_ = std::make_unique<WireGuardDevices>(*api_, *vpn_, values_.platform, callbacks_.read,
                                                  callbacks_.writeOrDelete);
    leases_ = std::make_unique<ClientLeases>(*api_, callbacks_.read, callbacks_.writeOrDelete);
    social_ = std::make_unique<SocialAuth>(api_.get(), callbacks_.openUrl, values_.platform,
                                           callbacks_.socialReader, callbacks_.socialWriter);
    AppFeatureOptions featureOptions;
    featureOptions.baseUrl = values_.baseUrl;
    features_ = std::make_unique<AppFeatures>(engine.messenger(), featureOptions);
    firstRun_ = std::make_unique<FirstRunStore>(
        callbacks_.firstRunReader, callbacks_.priorDataCheck, callbacks_.firstRunWriter);
    routing_ =
        std::make_unique<VpnRoutingStore>(values_.baseUrl, callbacks_.read, callbacks_.write);

    ConnectionScreen::Dependencies deps;
    deps.services = ConnectionController::Services{api_.get(),
                                                   vpn_.get(),
                                                   devices_.get(),
                                                   leases_.get(),
                                                   routing_.get(),
                                                   {},
                                                   callbacks_.eraseAccountData};
    deps.social = social_.get();
    deps.features = features_.get();
    deps.firstRun = firstRun_.get();
    deps.navigator = engine.navigator();
    deps.licenses = engine.licenses();
    deps.openUrl = callbacks_.openUrl;
    home_ = new ConnectionScreen(std::move(deps), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(home_);
}

ClientApp::~ClientApp() {
    // The screen's teardown closes the API client and disposes the features and social login,
    // so it goes before the objects it uses.
    delete home_;
    home_ = nullptr;
}

void startClient(Engine& engine, const QUrl& baseUrl, const GatewayApiOptions& apiOptions) {
    for (const LicenseNotice& notice : licenseNotices()) {
        const QString path = notice.assetPath;
        engine.licenses()->add(notice.label, [path] { return readLicenseText(path); });
    }
    auto storage = std::make_shared<const SecureStorage>(engine.messenger());
    auto opener = std::make_shared<const UrlOpener>(engine.messenger());
    StorageCallbacks callbacks = StorageCallbacks::over(
        storage, baseUrl, [opener](QUrl url) { return openWith(opener, url); });
    // The keyring's answer is the start's longest wait: it is asked before anything is built.
    callbacks.readSessionAhead();
    auto api = std::make_unique<GatewayApi>(baseUrl, callbacks.sessionReader,
                                            callbacks.sessionWriter, apiOptions);
    engine.runApp(new ClientApp(engine, StartupValues{baseUrl}, std::move(callbacks),
                                std::move(api), engine.navigator()->container()));
}

}  // namespace kivo
