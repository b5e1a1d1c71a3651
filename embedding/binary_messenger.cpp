#include "embedding/binary_messenger.h"

#include <QPointer>
#include <memory>

namespace kivo {
namespace {

// Wraps a reply so that it is delivered at most once, and always later on the event loop.
BinaryMessenger::Reply deferredOnce(QObject* context, BinaryMessenger::Reply reply) {
    auto answered = std::make_shared<bool>(false);
    return [context = QPointer<QObject>(context), reply = std::move(reply),
            answered](const QByteArray& bytes) {
        if (*answered || !context)
            return;
        *answered = true;
        if (!reply)
            return;
        QMetaObject::invokeMethod(
            context, [reply, copy = QByteArray(bytes.constData(), bytes.size())] { reply(copy); },
            Qt::QueuedConnection);
    };
}

}  // namespace

BinaryMessenger::BinaryMessenger(QObject* parent) : QObject(parent) {}

BinaryMessenger::~BinaryMessenger() {
    // Taken out before they run: an ended caller may send again, and that send is ended in the
    // next round.
    while (!waiting_.empty()) {
        std::map<quint64, Closed> waiting;
        waiting.swap(waiting_);
        for (auto& [id, closed] : waiting)
            closed();
    }
}

void BinaryMessenger::send(const QString& channel, const QByteArray& message, Reply reply,
                           Closed closed) {
    // The message is copied now: the sender may change or drop its buffer at once.
    QByteArray copy(message.constData(), message.size());
    if (closed) {
        const quint64 id = ++lastSend_;
        waiting_.emplace(id, std::move(closed));
        // The reply runs on this messenger's queue, so it runs only while the messenger lives.
        reply = [this, id, reply = std::move(reply)](const QByteArray& bytes) {
            waiting_.erase(id);
            if (reply)
                reply(bytes);
        };
    }
    QMetaObject::invokeMethod(
        this, [this, channel, copy, reply = std::move(reply)] { deliver(channel, copy, reply); },
        Qt::QueuedConnection);
}

void BinaryMessenger::deliver(const QString& channel, const QByteArray& message, Reply reply) {
    Reply once = deferredOnce(this, std::move(reply));
    const auto it = handlers_.constFind(channel);
    if (it == handlers_.constEnd()) {
        once(QByteArray());
        return;
    }
    // A copy, so a handler that replaces itself does not destroy the function it runs in.
    const Handler handler = it.value();
    handler(message, once);
}

void BinaryMessenger::setMessageHandler(const QString& channel, Handler handler) {
    if (handler) {
        handlers_.insert(channel, std::move(handler));
    } else {
        handlers_.remove(channel);
    }
}

bool BinaryMessenger::hasHandler(const QString& channel) const {
    return handlers_.contains(channel);
}

}  // namespace kivo
