#include "client/https_transport.h"

#include <curl/curl.h>

#include <QSocketNotifier>
#include <memory>
#include <stdexcept>

#include "client/errors.h"

namespace kivo {

namespace {

// libcurl's process-wide set-up, done once before the first handle.
void initializeCurl() {
    static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    if (!ready)
        throw std::runtime_error("libcurl could not be initialised");
}

QByteArray pemOf(const QList<QSslCertificate>& certificates) {
    QByteArray pem;
    for (const QSslCertificate& certificate : certificates)
        pem += certificate.toPem();
    return pem;
}

CURL* easyOf(void* handle) {
    return static_cast<CURL*>(handle);
}

CURLM* multiOf(void* handle) {
    return static_cast<CURLM*>(handle);
}

void applyTrust(CURL* easy, const HttpsTrust& trust) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.extraPem.isEmpty()) {
        // The blob takes the place of the default CA file; the system's CA folder, left as
        // it is, still serves the system store.
        curl_blob blob{const_cast<char*>(trust.extraPem.constData()),
                       static_cast<std::size_t>(trust.extraPem.size()), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!trust.systemStore) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
}

// The proxy the desktop's environment names for HTTPS, read as the Qt network stack reads it:
// "https_proxy", else "http_proxy", with the hosts of "no_proxy" reached directly. Nothing
// else (no other variable, no upper-case spelling) picks a proxy.
void applyProxy(CURL* easy) {
    QByteArray proxy = qgetenv("https_proxy");
    if (proxy.isEmpty())
        proxy = qgetenv("http_proxy");
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
    const QByteArray direct = qgetenv("no_proxy");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, direct.isEmpty() ? nullptr : direct.constData());
}

// Everything of a request that does not depend on its method or body.
void applyConnection(CURL* easy, const HttpsRequest& request) {
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A connection of its own, closed afterwards: libcurl only ever sends a request again when
    // a reused connection died under it, so with none reused every request goes out once.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    applyProxy(easy);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_URL, request.url.toEncoded().constData());
}

curl_slist* headerList(const HttpsRequest& request) {
    curl_slist* list = nullptr;
    const auto add = [&list](const QByteArray& line) {
        curl_slist* longer = curl_slist_append(list, line.constData());
        if (!longer) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = longer;
    };
    for (const auto& [name, value] : request.headers) {
        // A line break or NUL would end the header and start another one.
        static const QByteArray forbidden("\r\n\0", 3);
        for (const char c : forbidden) {
            if (name.contains(c) || value.contains(c) || name.contains(':')) {
                curl_slist_free_all(list);
                throw ArgumentException(QStringLiteral("Invalid request header"));
            }
        }
        add(name + ": " + value);
    }
    // One request per connection, and no "Expect: 100-continue" round trip before a body.
    add("Connection: close");
    add("Expect:");
    if (request.method == "POST" && !request.body)
        add("Content-Type:");
    return list;
}

void applyMethod(CURL* easy, const HttpsRequest& request) {
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        return;
    }
    const QByteArray body = request.body.value_or(QByteArray());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.constData());
}

}  // namespace

// --- Trust -----------------------------------------------------------------------------------

HttpsTrust HttpsTrust::systemAnd(const QList<QSslCertificate>& extra) {
    return {true, pemOf(extra)};
}

HttpsTrust HttpsTrust::only(const QList<QSslCertificate>& certificates) {
    return {false, pemOf(certificates)};
}

// --- Exchange --------------------------------------------------------------------------------

HttpsExchange::~HttpsExchange() {
    cancel();
}

void HttpsExchange::cancel() {
    if (state_ == State::running)
        state_ = State::cancelled;
    sendingDue_ = headDue_ = bodyDue_ = finishedDue_ = false;
    if (client_)
        client_->detach(this);
}

std::size_t HttpsExchange::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<HttpsExchange*>(self);
    const std::size_t bytes = size * count;
    if (exchange->body_.size() + static_cast<qint64>(bytes) > exchange->maxBody_) {
        // Refused before it is kept; libcurl ends the transfer with a write error.
        exchange->overflowed_ = true;
        return 0;
    }
    exchange->body_.append(data, static_cast<qsizetype>(bytes));
    exchange->bodyDue_ = true;
    return bytes;
}

std::size_t HttpsExchange::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<HttpsExchange*>(self);
    const std::size_t bytes = size * count;
    const QByteArray line = QByteArray::fromRawData(data, static_cast<qsizetype>(bytes)).trimmed();
    if (!line.isEmpty())
        return bytes;
    // The blank line that ends a head; interim (1xx) heads are not the answer.
    long status = 0;
    curl_easy_getinfo(easyOf(exchange->easy_), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return bytes;
    exchange->status_ = static_cast<int>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(easyOf(exchange->easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0)
        exchange->announcedLength_ = static_cast<qint64>(length);
    exchange->headDue_ = true;
    return bytes;
}

int HttpsExchange::onConnected(void* self, char*, char*, int, int) {
    static_cast<HttpsExchange*>(self)->sendingDue_ = true;
    return CURL_PREREQFUNC_OK;
}

void HttpsExchange::settle(State state) {
    if (state_ != State::running)
        return;
    state_ = state;
    if (state == State::answered) {
        long status = 0;
        curl_easy_getinfo(easyOf(easy_), CURLINFO_RESPONSE_CODE, &status);
        status_ = static_cast<int>(status);
    } else {
        body_.clear();
    }
    finishedDue_ = true;
}

void HttpsExchange::deliver() {
    QPointer<HttpsExchange> self(this);
    const auto emitDue = [&self](bool HttpsExchange::*due, void (HttpsExchange::*signal)()) {
        if (!self || self->state_ == State::cancelled || !(self.data()->*due))
            return;
        self.data()->*due = false;
        emit(self.data()->*signal)();
    };
    emitDue(&HttpsExchange::sendingDue_, &HttpsExchange::sending);
    emitDue(&HttpsExchange::headDue_, &HttpsExchange::headReceived);
    emitDue(&HttpsExchange::bodyDue_, &HttpsExchange::bodyReceived);
    emitDue(&HttpsExchange::finishedDue_, &HttpsExchange::finished);
}

// --- Client ----------------------------------------------------------------------------------

// The notifiers of one socket libcurl asked us to watch.
struct HttpsClient::SocketWatch {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
};

HttpsClient::HttpsClient(HttpsTrust trust, QObject* parent)
    : QObject(parent), trust_(std::move(trust)) {
    initializeCurl();
    multi_ = curl_multi_init();
    if (!multi_)
        throw std::bad_alloc();
    curl_multi_setopt(multiOf(multi_), CURLMOPT_SOCKETFUNCTION, &HttpsClient::onSocket);
    curl_multi_setopt(multiOf(multi_), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multiOf(multi_), CURLMOPT_TIMERFUNCTION, &HttpsClient::onTimer);
    curl_multi_setopt(multiOf(multi_), CURLMOPT_TIMERDATA, this);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

HttpsClient::~HttpsClient() {
    failAll();
    const auto left = running_;
    for (HttpsExchange* exchange : left)
        detach(exchange);
    curl_multi_setopt(multiOf(multi_), CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multiOf(multi_), CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multiOf(multi_));
    for (SocketWatch* watch : std::as_const(watches_))
        delete watch;  // its notifiers are children of this object
}

HttpsExchange* HttpsClient::start(const HttpsRequest& request, QObject* owner) {
    if (request.url.scheme() != QLatin1String("https") ||
        (request.method != "GET" && request.method != "POST")) {
        throw ArgumentException(QStringLiteral("Unsupported HTTPS request"));
    }
    CURL* easy = curl_easy_init();
    if (!easy)
        throw std::bad_alloc();
    auto exchange = std::unique_ptr<HttpsExchange>(new HttpsExchange(owner));
    exchange->easy_ = easy;
    exchange->maxBody_ = request.maxBody;
    try {
        exchange->headerList_ = headerList(request);
    } catch (...) {
        curl_easy_cleanup(easy);
        exchange->easy_ = nullptr;
        throw;
    }
    applyConnection(easy, request);
    applyTrust(easy, trust_);
    applyMethod(easy, request);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(exchange->headerList_));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpsExchange::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpsExchange::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpsExchange::onConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, exchange.get());

    exchange->client_ = this;
    if (curl_multi_add_handle(multiOf(multi_), easy) != CURLM_OK) {
        exchange->client_ = nullptr;
        curl_slist_free_all(static_cast<curl_slist*>(exchange->headerList_));
        curl_easy_cleanup(easy);
        exchange->easy_ = nullptr;
        throw std::bad_alloc();
    }
    running_.insert(exchange.get());
    return exchange.release();
}

void HttpsClient::failAll() {
    const auto running = running_;
    QList<QPointer<HttpsExchange>> failed;
    for (HttpsExchange* exchange : running) {
        if (exchange->state_ != HttpsExchange::State::running)
            continue;
        exchange->settle(HttpsExchange::State::failed);
        detach(exchange);
        failed.append(exchange);
    }
    for (const auto& exchange : failed) {
        if (exchange)
            exchange->deliver();
    }
}

void HttpsClient::detach(HttpsExchange* exchange) {
    running_.remove(exchange);
    exchange->client_ = nullptr;
    if (exchange->easy_) {
        // May tell us to stop watching its socket; never called from inside libcurl.
        curl_multi_remove_handle(multiOf(multi_), easyOf(exchange->easy_));
        curl_easy_cleanup(easyOf(exchange->easy_));
        exchange->easy_ = nullptr;
    }
    curl_slist_free_all(static_cast<curl_slist*>(exchange->headerList_));
    exchange->headerList_ = nullptr;
}

int HttpsClient::onSocket(void*, int socket, int what, void* self, void* watch) {
    static_cast<HttpsClient*>(self)->watch(socket, what, static_cast<SocketWatch*>(watch));
    return 0;
}

int HttpsClient::onTimer(void*, long timeoutMs, void* self) {
    // Only armed here: libcurl must not be driven from inside its own callback.
    auto* client = static_cast<HttpsClient*>(self);
    if (timeoutMs < 0) {
        client->timer_.stop();
    } else {
        client->timer_.start(static_cast<int>(timeoutMs));
    }
    return 0;
}

void HttpsClient::watch(int socket, int what, SocketWatch* watch) {
    // A notifier may be the one whose signal is running now: switched off and deleted later.
    const auto retire = [](QSocketNotifier*& notifier) {
        if (!notifier)
            return;
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    };
    if (what == CURL_POLL_REMOVE) {
        if (watch) {
            retire(watch->read);
            retire(watch->write);
            watches_.remove(watch);
            delete watch;
        }
        curl_multi_assign(multiOf(multi_), socket, nullptr);
        return;
    }
    if (!watch) {
        watch = new SocketWatch;
        watches_.insert(watch);
        curl_multi_assign(multiOf(multi_), socket, watch);
    }
    const auto follow = [this, socket](QSocketNotifier*& notifier, QSocketNotifier::Type type,
                                       bool wanted, int mask) {
        if (!notifier && wanted) {
            notifier = new QSocketNotifier(socket, type, this);
            connect(notifier, &QSocketNotifier::activated, this,
                    [this, socket, mask] { act(socket, mask); });
        }
        if (notifier)
            notifier->setEnabled(wanted);
    };
    follow(watch->read, QSocketNotifier::Read, what == CURL_POLL_IN || what == CURL_POLL_INOUT,
           CURL_CSELECT_IN);
    follow(watch->write, QSocketNotifier::Write, what == CURL_POLL_OUT || what == CURL_POLL_INOUT,
           CURL_CSELECT_OUT);
}

void HttpsClient::act(int socket, int mask) {
    QPointer<HttpsClient> self(this);
    int running = 0;
    curl_multi_socket_action(multiOf(multi_), socket, mask, &running);
    collectFinished();
    if (self)
        deliverAll();
}

void HttpsClient::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multiOf(multi_), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        HttpsExchange* exchange = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
        const CURLcode result = message->data.result;
        if (!exchange || !running_.contains(exchange))
            continue;
        if (result == CURLE_OK) {
            exchange->settle(HttpsExchange::State::answered);
        } else if (exchange->overflowed_) {
            exchange->settle(HttpsExchange::State::tooLarge);
        } else {
            exchange->settle(HttpsExchange::State::failed);
        }
        detach(exchange);
        finished_.append(exchange);
    }
}

void HttpsClient::deliverAll() {
    QList<QPointer<HttpsExchange>> due;
    for (HttpsExchange* exchange : std::as_const(running_))
        due.append(exchange);
    for (const auto& exchange : std::as_const(finished_))
        due.append(exchange);
    finished_.clear();
    // Receivers may start, cancel or delete exchanges, or this client.
    QPointer<HttpsClient> self(this);
    for (const auto& exchange : due) {
        if (!self)
            return;
        if (exchange)
            exchange->deliver();
    }
}

}  // namespace kivo
