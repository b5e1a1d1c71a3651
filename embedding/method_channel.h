// Named method channels over the binary messenger: calls and results travel through the
// standard method codec, so both sides only ever hold copies.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "embedding/binary_messenger.h"
#include "embedding/standard_codec.h"
#include "embedding/value.h"

namespace kivo {

// The answer to one call. Copies share one state: the first answer wins, later ones are ignored.
class MethodResult {
public:
    explicit MethodResult(BinaryMessenger::Reply reply);
    void success(const Value& value = {}) const;
    void error(const QString& code, const QString& message = {}, const Value& details = {}) const;
    void notImplemented() const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class MethodChannel {
public:
    using CallHandler = std::function<void(const MethodCall& call, const MethodResult& result)>;

    MethodChannel(BinaryMessenger* messenger, QString name);

    const QString& name() const { return name_; }

    // Resolves with the handler's value. Throws PlatformException for an error answer and
    // NotImplementedException when the channel has no handler or the handler does not know
    // the method; CodecException when the answer cannot be decoded.
    QCoro::Task<Value> invokeMethod(const QString& method, const Value& arguments = {}) const;

    // An empty handler removes it; calls then meet the missing-handler answer.
    void setMethodCallHandler(CallHandler handler);

private:
    BinaryMessenger* messenger_;
    QString name_;
};

}  // namespace kivo
