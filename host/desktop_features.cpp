#include "host/desktop_features.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <vector>

#include "embedding/channel_errors.h"
#include "host/desktop_tray.h"
#include "kivo_settings.h"

namespace kivo::host {
namespace {

Value answerMap(std::initializer_list<std::pair<const char*, bool>> members) {
    Value::Map map;
    for (const auto& [key, value] : members)
        map.emplace_back(Value(key), Value(value));
    return Value(std::move(map));
}

// The booleans of an argument map that holds exactly `keys`, or none.
std::optional<std::vector<bool>> exactBooleans(const Value& arguments,
                                               std::initializer_list<const char*> keys) {
    if (!arguments.isMap() || arguments.toMap().size() != keys.size())
        return std::nullopt;
    std::vector<bool> values;
    for (const char* key : keys) {
        const Value* value = arguments.find(QString::fromLatin1(key));
        if (!value || !value->isBool())
            return std::nullopt;
        values.push_back(value->toBool());
    }
    return values;
}

// A client that has not started listening yet simply misses the action.
QCoro::Task<void> deliver(MethodChannel channel, QString action) {
    try {
        co_await channel.invokeMethod(QStringLiteral("action"), Value(action));
    } catch (...) {
    }
}

}  // namespace

DesktopFeatures::DesktopFeatures(BinaryMessenger* messenger, DesktopEnvironment environment,
                                 QObject* parent)
    : QObject(parent),
      messenger_(messenger),
      channel_(messenger, appChannelName()),
      hostCalls_(messenger, hostCallChannelName()),
      environment_(std::move(environment)),
      startup_(environment_.configHome, environment_.program),
      preferences_(environment_.configHome),
      tray_(new DesktopTray(this)) {
    channel_.setMethodCallHandler(
        [this](const MethodCall& call, const MethodResult& result) { handleCall(call, result); });
    connect(tray_, &DesktopTray::showWindowRequested, this, &DesktopFeatures::showWindowRequested);
    connect(tray_, &DesktopTray::actionRequested, this, &DesktopFeatures::sendAction);
}

DesktopFeatures::~DesktopFeatures() {
    if (messenger_)
        channel_.setMethodCallHandler({});
}

QString DesktopFeatures::appChannelName() {
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral("/app");
}

QString DesktopFeatures::hostCallChannelName() {
    return appChannelName() + QStringLiteral("/host");
}

void DesktopFeatures::sendAction(const QString& action) {
    if (messenger_)
        deliver(hostCalls_, action);
}

void DesktopFeatures::handleCall(const MethodCall& call, const MethodResult& result) {
    const QString& method = call.method;
    if (method == QLatin1String("capabilities")) {
        result.success(answerMap({{"desktop", true}, {"updates", false}}));
    } else if (method == QLatin1String("desktopSettings")) {
        result.success(answerMap({{"startup", startup_.enabled()},
                                  {"autoConnect", preferences_.autoConnect()},
                                  {"startupLaunch", environment_.startupLaunch},
                                  {"available", startup_.available()}}));
    } else if (method == QLatin1String("setStartup") || method == QLatin1String("setAutoConnect")) {
        setSetting(call, result);
    } else if (method == QLatin1String("desktopState")) {
        setDesktopState(call, result);
    } else if (method == QLatin1String("exit")) {
        result.success();
        emit exitRequested();
    } else {
        // The update methods included: this host has no update path.
        result.notImplemented();
    }
}

void DesktopFeatures::setSetting(const MethodCall& call, const MethodResult& result) {
    const auto enabled = exactBooleans(call.arguments, {"enabled"});
    if (!enabled) {
        result.error(QStringLiteral("invalid_arguments"));
        return;
    }
    try {
        if (call.method == QLatin1String("setStartup"))
            startup_.setEnabled(enabled->front());
        else
            preferences_.setAutoConnect(enabled->front());
        result.success();
    } catch (const PlatformException& failure) {
        result.error(failure.code());
    }
}

void DesktopFeatures::setDesktopState(const MethodCall& call, const MethodResult& result) {
    const auto state = exactBooleans(call.arguments, {"canConnect", "canDisconnect", "connected"});
    if (!state) {
        result.error(QStringLiteral("invalid_arguments"));
        return;
    }
    tray_->setState((*state)[0], (*state)[1], (*state)[2]);
    result.success();
}

}  // namespace kivo::host
