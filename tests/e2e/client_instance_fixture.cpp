#include "client_instance_fixture.h"

#include <QApplication>

#include "client/app_theme.h"

#include "support/run_task.h"

namespace kivo::test {
namespace {

QCoro::Task<std::optional<QString>> readFrom(std::shared_ptr<QMap<QString, QString>> map,
                                             QString key) {
    if (!map->contains(key))
        co_return std::nullopt;
    co_return map->value(key);
}

QCoro::Task<void> writeTo(std::shared_ptr<QMap<QString, QString>> map, QString key,
                          std::optional<QString> value) {
    if (value) {
        map->insert(key, *value);
    } else {
        map->remove(key);
    }
    co_return;
}

}  // namespace

ClientInstance::ClientInstance(gateway::test::GatewayProcess& gateway, const QString& platform) {
    // The product's look, as the client's start-up gives it.
    theme::install(qobject_cast<QApplication*>(QCoreApplication::instance()));
    const QUrl baseUrl(QStringLiteral("https://127.0.0.1:%1").arg(gateway.port()));
    auto map = storage;
    GatewayApi::Options options;
    options.extraCaFile = QString::fromStdString(gateway.caFile());
    options.platform = platform;
    const QString sessionKey = QStringLiteral("session");
    api = std::make_unique<GatewayApi>(
        baseUrl, [map, sessionKey] { return readFrom(map, sessionKey); },
        [map, sessionKey](std::optional<QString> text) { return writeTo(map, sessionKey, text); },
        options);
    vpn = std::make_unique<NativeVpn>(&messenger);
    const StorageRead read = [map](QString key) { return readFrom(map, key); };
    const StorageWriteOrDelete write = [map](QString key, std::optional<QString> value) {
        return writeTo(map, key, value);
    };
    devices = std::make_unique<WireGuardDevices>(*api, *vpn, QStringLiteral("macos"), read, write);
    leases = std::make_unique<ClientLeases>(*api, read, write);
    routing = std::make_unique<VpnRoutingStore>(
        baseUrl, read, [map](QString key, QString value) { return writeTo(map, key, value); });
    stack.resize(420, 760);
    ConnectionScreen::Dependencies deps;
    deps.services = ConnectionController::Services{
        api.get(), vpn.get(), devices.get(), leases.get(), routing.get(), {}, {}};
    deps.navigator = &navigator;
    screen = new ConnectionScreen(deps);
    navigator.setRoot(screen);
    stack.show();
    waitUntil([this] { return !screen->loading(); });
}

ClientInstance::~ClientInstance() {
    navigator.setRoot(new QWidget);  // the screen's teardown closes the API client
}

bool ClientInstance::signIn(const QString& email, const QString& password) {
    const UiDriver driver = ui();
    if (!driver.waitForText(QStringLiteral("키본 계정으로 로그인")))
        return false;
    driver.type(QStringLiteral("아이디 또는 이메일"), email);
    driver.type(QStringLiteral("비밀번호"), password);
    return driver.click(QStringLiteral("로그인")) &&
           driver.waitForEnabledButton(QStringLiteral("연결"), std::chrono::seconds(30));
}

bool ClientInstance::choose(const QString& menuEntry) {
    const UiDriver driver = ui();
    return driver.click(QStringLiteral("메뉴")) && driver.waitForEnabledButton(menuEntry) &&
           driver.click(menuEntry);
}

}  // namespace kivo::test
