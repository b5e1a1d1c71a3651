// A scripted host on the app channel: answers the client's calls from a script and records
// them. Shared by the tests of the desktop-feature model and of its screens.
#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <initializer_list>
#include <utility>

#include "client/app_features.h"
#include "embedding/method_channel.h"

namespace kivo::test {

struct AppChannelCall {
    QString method;
    Value arguments;
};

// Answers the client's app-channel calls from a script: a value per method, an error code, or
// (for methods it does not know) the missing-method answer. Answers can be held back.
class AppChannelScript {
public:
    explicit AppChannelScript(BinaryMessenger* messenger)
        : channel_(messenger, AppFeatures::channelName()) {
        channel_.setMethodCallHandler(
            [this](const MethodCall& c, const MethodResult& r) { handle(c, r); });
    }
    ~AppChannelScript() { channel_.setMethodCallHandler({}); }

    void answer(const QString& method, Value value) { values_[method] = std::move(value); }
    void fail(const QString& method, const QString& code) { errors_[method] = code; }
    // Calls of `method` wait until release() answers them.
    void hold(const QString& method) { held_.insert(method); }
    void release() {
        const auto pending = std::move(pending_);
        pending_.clear();
        for (const auto& [call, result] : pending)
            respond(call, result);
    }

    const QList<AppChannelCall>& calls() const { return calls_; }
    QStringList methods() const {
        QStringList names;
        for (const AppChannelCall& c : calls_)
            names.append(c.method);
        return names;
    }
    int count(const QString& method) const { return methods().count(method); }

private:
    void handle(const MethodCall& call, const MethodResult& result) {
        calls_.append({call.method, call.arguments});
        if (held_.contains(call.method)) {
            pending_.append({call, result});
            return;
        }
        respond(call, result);
    }
    void respond(const MethodCall& call, const MethodResult& result) {
        if (errors_.contains(call.method)) {
            result.error(errors_[call.method]);
        } else if (values_.contains(call.method)) {
            result.success(values_[call.method]);
        } else {
            result.notImplemented();
        }
    }

    MethodChannel channel_;
    QHash<QString, Value> values_;
    QHash<QString, QString> errors_;
    QSet<QString> held_;
    QList<std::pair<MethodCall, MethodResult>> pending_;
    QList<AppChannelCall> calls_;
};

inline Value map(std::initializer_list<std::pair<const char*, Value>> members) {
    Value::Map m;
    for (const auto& [key, value] : members)
        m.emplace_back(Value(key), value);
    return Value(std::move(m));
}

}  // namespace kivo::test
