// HTTPS exchanges on libcurl's multi interface, driven by the Qt event loop through socket
// notifiers and one timer (no threads of ours). Each exchange goes out exactly once, on a
// connection of its own that is closed after it: an answer lost with its connection is never
// asked for again behind the caller's back, whatever the method.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <optional>
#include <utility>

namespace kivo {

// The certificate authorities a connection trusts.
struct HttpsTrust {
    // The system's store of CA certificates.
    bool systemStore = true;
    // PEM text of more CA certificates (empty: none).
    QByteArray extraPem;

    // The system store and, besides it, the certificates of the PEM text `extraPem`.
    static HttpsTrust systemAnd(const QByteArray& extraPem);
    // Exactly the certificates of the PEM text `pem`, without the system store.
    static HttpsTrust only(const QByteArray& pem);
};

// One request as it goes on the wire.
struct HttpsRequest {
    QByteArray method;  // "GET" or "POST"
    QUrl url;           // https only
    QList<std::pair<QByteArray, QByteArray>> headers;
    // A POST without a body still announces an empty one.
    std::optional<QByteArray> body;
    // Resolving, connecting and the TLS handshake; a transport failure when it runs out.
    std::chrono::milliseconds connectTimeout{15000};
    // The most body bytes kept; a longer answer ends the exchange as `tooLarge`.
    qint64 maxBody = 0;
};

class HttpsClient;

// One request and its answer. Signals arrive from the event loop, in this order, each at most
// once except `bodyReceived`: `sending`, `headReceived`, `bodyReceived`…, `finished`.
class HttpsExchange : public QObject {
    Q_OBJECT

public:
    enum class State {
        running,    // not over yet
        answered,   // the whole answer arrived: status and body
        failed,     // a transport failure (connection, TLS, malformed or cut-off answer, closed)
        tooLarge,   // the body would have passed the request's `maxBody`
        cancelled,  // ended by its owner; it says nothing more
    };

    ~HttpsExchange() override;

    State state() const { return state_; }
    // The status of the final answer head; 0 until it arrived.
    int status() const { return status_; }
    // The length the answer head announced, if it did.
    std::optional<qint64> announcedLength() const { return announcedLength_; }
    const QByteArray& body() const { return body_; }
    QByteArray takeBody() { return std::exchange(body_, {}); }

    // Ends the exchange and closes its connection; no signal follows.
    void cancel();

signals:
    // The connection is open (TLS included) and the request goes out now.
    void sending();
    // The status line and headers of the final answer arrived.
    void headReceived();
    // More body bytes are held.
    void bodyReceived();
    // The exchange is over (answered, failed or too large).
    void finished();

private:
    friend class HttpsClient;
    explicit HttpsExchange(QObject* parent) : QObject(parent) {}

    // libcurl callbacks: they only record; the client delivers signals once libcurl returned.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static int onConnected(void* self, char*, char*, int, int);

    void settle(State state);
    void deliver();

    QPointer<HttpsClient> client_;
    void* easy_ = nullptr;
    void* headerList_ = nullptr;
    qint64 maxBody_ = 0;
    State state_ = State::running;
    int status_ = 0;
    std::optional<qint64> announcedLength_;
    QByteArray body_;
    bool sendingDue_ = false;
    bool headDue_ = false;
    bool bodyDue_ = false;
    bool finishedDue_ = false;
    bool overflowed_ = false;
};

// A set of exchanges under one trust. Requests on it run side by side; none shares a
// connection with another.
class HttpsClient : public QObject {
    Q_OBJECT

public:
    explicit HttpsClient(HttpsTrust trust, QObject* parent = nullptr);
    // Every exchange still running fails.
    ~HttpsClient() override;

    // Starts an exchange owned by `owner`. Throws ArgumentException for a request libcurl
    // refuses (a URL that is not https, a method other than GET and POST).
    HttpsExchange* start(const HttpsRequest& request, QObject* owner);

    // Fails every exchange still running (each emits `finished`).
    void failAll();

private:
    friend class HttpsExchange;
    struct SocketWatch;

    static int onSocket(void* easy, int socket, int what, void* self, void* watch);
    static int onTimer(void* multi, long timeoutMs, void* self);

    void watch(int socket, int what, SocketWatch* watch);
    void act(int socket, int mask);
    void collectFinished();
    void deliverAll();
    void detach(HttpsExchange* exchange);

    const HttpsTrust trust_;
    void* multi_ = nullptr;
    // The TLS session cache the exchanges share.
    void* share_ = nullptr;
    // The trust as one certificate store (X509_STORE) every connection shares; none when
    // libcurl builds it for each connection.
    void* store_ = nullptr;
    bool storeTried_ = false;
    QTimer timer_;
    QSet<HttpsExchange*> running_;
    // Over, with their last signals still to deliver.
    QList<QPointer<HttpsExchange>> finished_;
    QSet<SocketWatch*> watches_;
};

}  // namespace kivo
