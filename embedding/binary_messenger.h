// Byte messages on named channels between the client and the host, in one process. Every message
// and every reply is delivered later on the event loop, never inside the sender's stack.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace kivo {

class BinaryMessenger : public QObject {
    Q_OBJECT
public:
    // An empty reply means that no handler took the message.
    using Reply = std::function<void(const QByteArray& reply)>;
    // The handler must call `reply` exactly once; later calls are ignored.
    using Handler = std::function<void(const QByteArray& message, Reply reply)>;

    // Runs instead of the reply when the messenger is destroyed before the reply was delivered.
    using Closed = std::function<void()>;

    explicit BinaryMessenger(QObject* parent = nullptr);
    // Ends every send still waiting for its reply through its `closed`, so that nothing waits
    // forever on a messenger that is gone.
    ~BinaryMessenger() override;

    void send(const QString& channel, const QByteArray& message, Reply reply = {},
              Closed closed = {});
    // An empty handler removes the channel's handler.
    void setMessageHandler(const QString& channel, Handler handler);
    bool hasHandler(const QString& channel) const;

private:
    void deliver(const QString& channel, const QByteArray& message, Reply reply);
    QHash<QString, Handler> handlers_;
    std::map<quint64, Closed> waiting_;
    quint64 lastSend_ = 0;
};

}  // namespace kivo
