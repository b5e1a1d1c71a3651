#include "connection_harness_fixture.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

#include "host/wireguard_keys.h"
#include "support/run_task.h"

namespace kivo::test {

FakeTime::FakeTime() {
    real.start();
}

Duration FakeTime::now() const {
    return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(real.nsecsElapsed())) +
           offset;
}

ScriptedHost::ScriptedHost(BinaryMessenger* messenger)
    : channel_(messenger, NativeVpn::channelName()) {
    channel_.setMethodCallHandler(
        [this](const MethodCall& call, const MethodResult& result) { answer(call, result); });
}

int ScriptedHost::count(const QString& method) const {
    int n = 0;
    for (const auto& c : calls)
        n += c.method == method;
    return n;
}

const MethodCall* ScriptedHost::last(const QString& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->method == method)
            return &*it;
    return nullptr;
}

void ScriptedHost::answer(const MethodCall& call, const MethodResult& result) {
    calls.append(call);
    if (onCall)
        onCall(call);
    const QString& m = call.method;
    if (m == QLatin1String("protocols")) {
        Value::List list;
        for (const QString& p : protocols)
            list.emplace_back(p);
        result.success(Value(std::move(list)));
    } else if (m == QLatin1String("platform_info")) {
        result.success(Value(platformInfo));
    } else if (m == QLatin1String("routing_capabilities")) {
        Value::Map caps;
        for (const QString& p : protocols) {
            if (p == QLatin1String("ikev2"))
                continue;
            Value::Map support;
            support.emplace_back("apps", false);
            support.emplace_back("cidr", true);
            support.emplace_back("app_picker", false);
            caps.emplace_back(p, Value(std::move(support)));
        }
        result.success(Value(std::move(caps)));
    } else if (m == QLatin1String("state")) {
        Value::Map answer;
        answer.emplace_back("state", state);
        answer.emplace_back("protocol", protocol.isEmpty() ? Value() : Value(protocol));
        result.success(Value(std::move(answer)));
    } else if (m == QLatin1String("connect")) {
        state = QStringLiteral("connected");
        protocol = call.arguments.find("protocol")->toString();
        result.success();
    } else if (m == QLatin1String("disconnect")) {
        state = stateAfterDisconnect;
        if (state == QLatin1String("disconnected"))
            protocol.clear();
        result.success();
    } else if (m.startsWith(QLatin1String("extend_"))) {
        result.success();
    } else if (m == QLatin1String("generate_wireguard_key")) {
        result.success(host::generateWireGuardKey());
    } else {
        result.notImplemented();
    }
}

namespace {

QCoro::Task<void> fakeSleep(std::shared_ptr<FakeTime> time, std::chrono::milliseconds duration) {
    time->advance(duration);
    ++time->sleeps;
    if (time->onSleep)
        co_await time->onSleep();
    QTimer tick;
    tick.setSingleShot(true);
    tick.start(0);
    co_await tick;  // let the event loop run, as a real wait would
}

QCoro::Task<std::optional<QString>> memoryRead(std::shared_ptr<QMap<QString, QString>> map,
                                               QString key) {
    if (!map->contains(key))
        co_return std::nullopt;
    co_return map->value(key);
}

QCoro::Task<void> memoryWrite(std::shared_ptr<QMap<QString, QString>> map, QString key,
                              std::optional<QString> value) {
    if (value) {
        map->insert(key, *value);
    } else {
        map->remove(key);
    }
    co_return;
}

}  // namespace

ConnectionHarness::ConnectionHarness(const QStringList& gatewayArguments)
    : gateway(gatewayArguments) {
    const QUrl baseUrl(QStringLiteral("https://127.0.0.1:%1").arg(gateway.port()));
    auto map = storage;
    GatewayApi::Options options;
    options.extraCaFile = QString::fromStdString(gateway.caFile());
    api = std::make_unique<GatewayApi>(
        baseUrl, [map] { return memoryRead(map, QStringLiteral("session")); },
        [map](std::optional<QString> text) {
            return memoryWrite(map, QStringLiteral("session"), text);
        },
        options);
    auto t = time;
    const MonotonicClock clock = [t] { return t->now(); };
    vpn = std::make_unique<NativeVpn>(&messenger, clock);
    const StorageRead read = [map](QString key) { return memoryRead(map, key); };
    const StorageWriteOrDelete write = [map](QString key, std::optional<QString> value) {
        return memoryWrite(map, key, value);
    };
    devices = std::make_unique<WireGuardDevices>(*api, *vpn, QStringLiteral("macos"), read, write);
    leases = std::make_unique<ClientLeases>(
        *api, read, write, [t](std::chrono::milliseconds d) { return fakeSleep(t, d); });
    routing = std::make_unique<VpnRoutingStore>(
        baseUrl, read, [map](QString key, QString value) { return memoryWrite(map, key, value); });
    ConnectionController::Services services{
        api.get(), vpn.get(), devices.get(), leases.get(), routing.get(), {}, {}};
    ConnectionTiming timing{clock, [t](std::chrono::milliseconds d) { return fakeSleep(t, d); },
                            std::chrono::milliseconds(2000)};
    controller = std::make_unique<ConnectionController>(services, timing);
}

ConnectionHarness::~ConnectionHarness() {
    controller->dispose();
    api->close();
}

void ConnectionHarness::signIn() {
    runTask(api->login(QString::fromLatin1(gateway::test::kDemoEmail),
                       QString::fromLatin1(gateway::test::kDemoPassword)));
    runTask(controller->_queryHost());
    runTask(controller->_reload());
}

QStringList ConnectionHarness::requests() {
    const auto answer = gateway.adminGet("/admin/requests");
    QStringList out;
    for (const auto& r : answer.json.at("requests")) {
        out << QString::fromStdString(r.at("method").get<std::string>() + " " +
                                      r.at("path").get<std::string>());
    }
    return out;
}

int ConnectionHarness::requestCount(const QString& methodAndPath) {
    int n = 0;
    for (const QString& r : requests())
        n += r.startsWith(methodAndPath);
    return n;
}

QString ConnectionHarness::accountId() const {
    return controller->configuration()
               ? controller->configuration()->accountId().value_or(QString())
               : QString();
}

QString ConnectionHarness::errorCode() const {
    const auto& text = controller->errorText();
    if (!text)
        return {};
    const QString line = text->section(QLatin1Char('\n'), 1);
    return line.section(QStringLiteral(" · "), 1).section(QLatin1Char(' '), 0, 0);
}

}  // namespace kivo::test
