// The application's end of a tunnel extension's control socket: a Unix stream socket in the
// abstract namespace, driven by the event loop through socket notifiers. Plain sockets instead of
// Qt Network's local socket, so that the application does not load Qt Network (and what it
// pulls in: GSSAPI, Kerberos, the proxy resolver) before its first view.
// It reports as a local socket does: `connected` or `errorOccurred` from within connectTo() when
// the answer is immediate (later when the listener's queue is full), `readyRead` as bytes
// arrive, `errorOccurred` then `disconnected` when the peer closes or a write fails, and
// `disconnected` when abort() ends an open connection.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <memory>

namespace kivo::platform {

class ControlSocket : public QObject {
    Q_OBJECT
public:
    explicit ControlSocket(QObject* parent = nullptr);
    ~ControlSocket() override;

    // Connects to the abstract name `name` (without the leading "@"), ending any connection
    // before.
    void connectTo(const QString& name);
    // Closes at once; what was not written yet is dropped.
    void abort();
    bool isConnected() const { return connected_; }
    // The connection's descriptor, -1 when there is none.
    int descriptor() const { return descriptor_; }

    bool canReadLine() const { return received_.contains('\n'); }
    // The next line with its "\n", or everything buffered when no line is complete.
    QByteArray readLine();
    qsizetype bytesAvailable() const { return received_.size(); }
    // Queues `bytes` and sends what the socket takes now; the rest follows as it drains.
    void write(const QByteArray& bytes);

signals:
    void connected();
    void errorOccurred();
    void disconnected();
    void readyRead();

private:
    bool tryConnect();
    void connectionOpened();
    void receive();
    void flush();
    // Sends what waits for as long as the socket takes it, without reporting a failure.
    enum class Sending { done, full, failed };
    Sending sendUnsent();
    void fail();
    void closeDescriptor();

    int descriptor_ = -1;
    bool connected_ = false;
    // Counts the connections ended, so that a retry meant for an earlier one is dropped.
    quint64 attempt_ = 0;
    QByteArray address_;
    QByteArray received_;
    QByteArray unsent_;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
};

}  // namespace kivo::platform
