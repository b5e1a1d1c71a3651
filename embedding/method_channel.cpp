#include "embedding/method_channel.h"

#include <coroutine>

#include "embedding/channel_errors.h"
#include "embedding/standard_codec.h"

namespace kivo {

struct MethodResult::State {
    BinaryMessenger::Reply reply;
    bool answered = false;

    void answer(const QByteArray& bytes) {
        if (answered)
            return;
        answered = true;
        if (reply)
            reply(bytes);
    }
};

MethodResult::MethodResult(BinaryMessenger::Reply reply) : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
}

void MethodResult::success(const Value& value) const {
    state_->answer(StandardCodec::encodeSuccessEnvelope(value));
}

void MethodResult::error(const QString& code, const QString& message, const Value& details) const {
    state_->answer(StandardCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() const {
    state_->answer(QByteArray());
}

bool MethodResult::answered() const {
    return state_->answered;
}

MethodChannel::MethodChannel(BinaryMessenger* messenger, QString name)
    : messenger_(messenger), name_(std::move(name)) {}

namespace {

// Suspends the calling coroutine until the messenger delivers the reply bytes.
class ReplyAwaiter {
public:
    ReplyAwaiter(BinaryMessenger* messenger, QString channel, QByteArray message)
        : messenger_(messenger), channel_(std::move(channel)), message_(std::move(message)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        messenger_->send(
            channel_, message_,
            [this, handle](const QByteArray& reply) {
                reply_ = reply;
                handle.resume();
            },
            [this, handle] {
                closed_ = true;
                handle.resume();
            });
    }
    QByteArray await_resume() {
        if (closed_)
            throw ChannelClosedException();
        return std::move(reply_);
    }

private:
    BinaryMessenger* messenger_;
    QString channel_;
    QByteArray message_;
    QByteArray reply_;
    bool closed_ = false;
};

}  // namespace

QCoro::Task<Value> MethodChannel::invokeMethod(const QString& method,
                                               const Value& arguments) const {
    // Parameters are references: copy what is needed after the first suspension.
    const QString methodName = method;
    const QByteArray message = StandardCodec::encodeMethodCall(MethodCall{method, arguments});
    const QString channel = name_;
    // A named awaiter: GCC 12 may destroy a temporary of a co_await expression twice.
    ReplyAwaiter awaiter(messenger_, channel, message);
    const QByteArray reply = co_await awaiter;
    if (reply.isEmpty())
        throw NotImplementedException(channel + QLatin1Char(' ') + methodName);
    Envelope envelope = StandardCodec::decodeEnvelope(reply);
    if (!envelope.ok) {
        throw PlatformException(envelope.code, envelope.message, envelope.details);
    }
    co_return std::move(envelope.value);
}

void MethodChannel::setMethodCallHandler(CallHandler handler) {
    if (!handler) {
        messenger_->setMessageHandler(name_, {});
        return;
    }
    messenger_->setMessageHandler(
        name_,
        [handler = std::move(handler)](const QByteArray& message, BinaryMessenger::Reply reply) {
            MethodResult result(std::move(reply));
            MethodCall call;
            try {
                call = StandardCodec::decodeMethodCall(message);
            } catch (const CodecException& e) {
                result.error(QStringLiteral("bad_message"), QString::fromUtf8(e.what()));
                return;
            }
            handler(call, result);
        });
}

}  // namespace kivo
