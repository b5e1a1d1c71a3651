#include "client/https_transport.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <QSocketNotifier>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/errors.h"
#include "common/lazy_crypto.h"

namespace kivo {

namespace {

namespace crypto = ::kivo::lazy::crypto;

// The libcurl functions this transport calls. The library is loaded with the first client, not
// with the program: it and the libraries it pulls in would cost every start, even one that sends
// nothing, about ten milliseconds and several MiB.
struct CurlApi {
    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_multi_init) multiInit = nullptr;
    decltype(&::curl_multi_setopt) multiSetopt = nullptr;
    decltype(&::curl_multi_cleanup) multiCleanup = nullptr;
    decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&::curl_multi_socket_action) multiSocketAction = nullptr;
    decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&::curl_multi_assign) multiAssign = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&::curl_share_init) shareInit = nullptr;
    decltype(&::curl_share_setopt) shareSetopt = nullptr;
    decltype(&::curl_share_cleanup) shareCleanup = nullptr;
    decltype(&::curl_version_info) versionInfo = nullptr;
};

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function)
        throw std::runtime_error(std::string("libcurl lacks ") + name);
}

CurlApi loadCurl() {
    // The soname of libcurl's stable ABI; loaded for good (never closed).
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        throw std::runtime_error("libcurl.so.4 could not be loaded");
    CurlApi loaded;
    resolve(library, "curl_global_init", loaded.globalInit);
    resolve(library, "curl_easy_init", loaded.easyInit);
    resolve(library, "curl_easy_setopt", loaded.easySetopt);
    resolve(library, "curl_easy_getinfo", loaded.easyGetinfo);
    resolve(library, "curl_easy_cleanup", loaded.easyCleanup);
    resolve(library, "curl_multi_init", loaded.multiInit);
    resolve(library, "curl_multi_setopt", loaded.multiSetopt);
    resolve(library, "curl_multi_cleanup", loaded.multiCleanup);
    resolve(library, "curl_multi_add_handle", loaded.multiAddHandle);
    resolve(library, "curl_multi_remove_handle", loaded.multiRemoveHandle);
    resolve(library, "curl_multi_socket_action", loaded.multiSocketAction);
    resolve(library, "curl_multi_info_read", loaded.multiInfoRead);
    resolve(library, "curl_multi_assign", loaded.multiAssign);
    resolve(library, "curl_slist_append", loaded.slistAppend);
    resolve(library, "curl_slist_free_all", loaded.slistFreeAll);
    resolve(library, "curl_share_init", loaded.shareInit);
    resolve(library, "curl_share_setopt", loaded.shareSetopt);
    resolve(library, "curl_share_cleanup", loaded.shareCleanup);
    resolve(library, "curl_version_info", loaded.versionInfo);
    if (loaded.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("libcurl could not be initialised");
    return loaded;
}

// Loads libcurl at the first call; a failed load is tried again at the next.
const CurlApi& api() {
    static const CurlApi loaded = loadCurl();
    return loaded;
}

// libssl's one call that hands a prepared certificate store to a TLS context; none when
// libcurl does not run on OpenSSL 3 (it is libcurl's libssl, loaded with libcurl).
using SetCertStore = decltype(&::SSL_CTX_set1_cert_store);

SetCertStore loadSetCertStore() {
    // The TLS context libcurl hands out is OpenSSL's only when libcurl runs on OpenSSL.
    const curl_version_info_data* version = api().versionInfo(CURLVERSION_NOW);
    if (!version || !version->ssl_version ||
        std::string(version->ssl_version).rfind("OpenSSL/3.", 0) != 0)
        return nullptr;
    void* library = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return library ? reinterpret_cast<SetCertStore>(dlsym(library, "SSL_CTX_set1_cert_store"))
                   : nullptr;
}

SetCertStore setCertStore() {
    static const SetCertStore loaded = loadSetCertStore();
    return loaded;
}

// libcurl's built-in CA file or folder (CURLINFO_CAINFO, CURLINFO_CAPATH); empty when it has
// none.
QByteArray builtInTrust(CURLINFO which) {
    CURL* easy = api().easyInit();
    if (!easy)
        return {};
    char* value = nullptr;
    QByteArray found;
    if (api().easyGetinfo(easy, which, &value) == CURLE_OK && value)
        found = value;
    api().easyCleanup(easy);
    return found;
}

// Every certificate (and revocation list) of PEM text into `store`, as libcurl loads a CA blob;
// false when the text holds no certificate.
bool addPem(X509_STORE* store, const QByteArray& pem) {
    BIO* bio = crypto::BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (!bio)
        return false;
    STACK_OF(X509_INFO)* items = crypto::PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    crypto::BIO_free(bio);
    if (!items)
        return false;
    // The typed stack calls are inline wrappers of the generic ones, which are what is loaded.
    auto* stack = reinterpret_cast<OPENSSL_STACK*>(items);
    int certificates = 0;
    bool added = true;
    for (int i = 0; i < crypto::OPENSSL_sk_num(stack); ++i) {
        const auto* item = static_cast<const X509_INFO*>(crypto::OPENSSL_sk_value(stack, i));
        if (item->x509) {
            added = added && crypto::X509_STORE_add_cert(store, item->x509) == 1;
            ++certificates;
        }
        if (item->crl)
            added = added && crypto::X509_STORE_add_crl(store, item->crl) == 1;
    }
    for (int i = 0; i < crypto::OPENSSL_sk_num(stack); ++i)
        crypto::X509_INFO_free(static_cast<X509_INFO*>(crypto::OPENSSL_sk_value(stack, i)));
    crypto::OPENSSL_sk_free(stack);
    return added && certificates > 0;
}

// The store libcurl would build for `trust` at every connection, built once: the extra
// certificates in place of the built-in CA file, the built-in CA folder for the system store,
// and libcurl's chain-building flags. None when any part fails: libcurl then builds (and
// reports) it itself.
X509_STORE* buildTrustStore(const HttpsTrust& trust) {
    if (!setCertStore())
        return nullptr;
    X509_STORE* store = crypto::X509_STORE_new();
    if (!store)
        return nullptr;
    bool built = true;
    if (!trust.extraPem.isEmpty()) {
        built = addPem(store, trust.extraPem);
    } else if (trust.systemStore) {
        const QByteArray file = builtInTrust(CURLINFO_CAINFO);
        built = !file.isEmpty() && crypto::X509_STORE_load_file(store, file.constData()) == 1;
    }
    if (built && trust.systemStore) {
        const QByteArray folder = builtInTrust(CURLINFO_CAPATH);
        if (!folder.isEmpty())
            built = crypto::X509_STORE_load_path(store, folder.constData()) == 1;
    }
    if (built)
        built = crypto::X509_STORE_set_flags(
                    store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!built) {
        crypto::X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

// Runs as libcurl prepares a connection's TLS context: the client's store replaces the one
// libcurl made.
CURLcode installTrustStore(CURL*, void* context, void* store) {
    setCertStore()(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

CURL* easyOf(void* handle) {
    return static_cast<CURL*>(handle);
}

CURLM* multiOf(void* handle) {
    return static_cast<CURLM*>(handle);
}

CURLSH* shareOf(void* handle) {
    return static_cast<CURLSH*>(handle);
}

void applyTrust(CURL* easy, const HttpsTrust& trust, X509_STORE* store) {
    api().easySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    api().easySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Parsing the certificates again for every connection cost about a fifth of a request's
    // CPU: the store built once takes the place of what libcurl would load.
    if (store && api().easySetopt(easy, CURLOPT_SSL_CTX_FUNCTION, &installTrustStore) == CURLE_OK &&
        api().easySetopt(easy, CURLOPT_SSL_CTX_DATA, store) == CURLE_OK) {
        api().easySetopt(easy, CURLOPT_CAINFO, nullptr);
        api().easySetopt(easy, CURLOPT_CAPATH, nullptr);
        return;
    }
    api().easySetopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    if (!trust.extraPem.isEmpty()) {
        // The blob takes the place of the default CA file; the system's CA folder, left as
        // it is, still serves the system store.
        curl_blob blob{const_cast<char*>(trust.extraPem.constData()),
                       static_cast<std::size_t>(trust.extraPem.size()), CURL_BLOB_COPY};
        api().easySetopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!trust.systemStore) {
        api().easySetopt(easy, CURLOPT_CAINFO, nullptr);
        api().easySetopt(easy, CURLOPT_CAPATH, nullptr);
    }
}

// The proxy the desktop's environment names for HTTPS, read as the Qt network stack reads it:
// "https_proxy", else "http_proxy", with the hosts of "no_proxy" reached directly. Nothing
// else (no other variable, no upper-case spelling) picks a proxy.
void applyProxy(CURL* easy) {
    QByteArray proxy = qgetenv("https_proxy");
    if (proxy.isEmpty())
        proxy = qgetenv("http_proxy");
    api().easySetopt(easy, CURLOPT_PROXY, proxy.constData());
    const QByteArray direct = qgetenv("no_proxy");
    api().easySetopt(easy, CURLOPT_NOPROXY, direct.isEmpty() ? nullptr : direct.constData());
}

// Everything of a request that does not depend on its method or body.
void applyConnection(CURL* easy, const HttpsRequest& request) {
    api().easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
    api().easySetopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    api().easySetopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    api().easySetopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A connection of its own, closed afterwards: libcurl only ever sends a request again when
    // a reused connection died under it, so with none reused every request goes out once.
    api().easySetopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    api().easySetopt(easy, CURLOPT_FORBID_REUSE, 1L);
    api().easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    applyProxy(easy);
    api().easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    api().easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    api().easySetopt(easy, CURLOPT_URL, request.url.toEncoded().constData());
}

curl_slist* headerList(const HttpsRequest& request) {
    curl_slist* list = nullptr;
    const auto add = [&list](const QByteArray& line) {
        curl_slist* longer = api().slistAppend(list, line.constData());
        if (!longer) {
            api().slistFreeAll(list);
            throw std::bad_alloc();
        }
        list = longer;
    };
    for (const auto& [name, value] : request.headers) {
        // A line break or NUL would end the header and start another one.
        const QByteArray line = name + ": " + value;
        if (name.contains(':') || line.contains('\r') || line.contains('\n') ||
            line.contains('\0')) {
            api().slistFreeAll(list);
            throw ArgumentException(QStringLiteral("Invalid request header"));
        }
        add(line);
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
        api().easySetopt(easy, CURLOPT_HTTPGET, 1L);
        return;
    }
    const QByteArray body = request.body.value_or(QByteArray());
    api().easySetopt(easy, CURLOPT_POST, 1L);
    api().easySetopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api().easySetopt(easy, CURLOPT_COPYPOSTFIELDS, body.constData());
}

}  // namespace

// --- Trust -----------------------------------------------------------------------------------

HttpsTrust HttpsTrust::systemAnd(const QByteArray& extraPem) {
    return {true, extraPem};
}

HttpsTrust HttpsTrust::only(const QByteArray& pem) {
    return {false, pem};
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
    api().easyGetinfo(easyOf(exchange->easy_), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return bytes;
    exchange->status_ = static_cast<int>(status);
    curl_off_t length = -1;
    api().easyGetinfo(easyOf(exchange->easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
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
        api().easyGetinfo(easyOf(easy_), CURLINFO_RESPONSE_CODE, &status);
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
    multi_ = api().multiInit();
    if (!multi_)
        throw std::bad_alloc();
    // Every request still gets a connection of its own, but the TLS sessions of this client's
    // earlier connections are offered for resumption: a resumed handshake skips parsing and
    // verifying the server's certificates again, most of the CPU a request costs. A session
    // is only ever resumed under this client's trust (libcurl compares the TLS settings), and a
    // new client (after a change of network) starts with none.
    share_ = api().shareInit();
    if (!share_ || api().shareSetopt(shareOf(share_), CURLSHOPT_SHARE,
                                     CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        if (share_)
            api().shareCleanup(shareOf(share_));
        api().multiCleanup(multiOf(multi_));
        throw std::bad_alloc();
    }
    api().multiSetopt(multiOf(multi_), CURLMOPT_SOCKETFUNCTION, &HttpsClient::onSocket);
    api().multiSetopt(multiOf(multi_), CURLMOPT_SOCKETDATA, this);
    api().multiSetopt(multiOf(multi_), CURLMOPT_TIMERFUNCTION, &HttpsClient::onTimer);
    api().multiSetopt(multiOf(multi_), CURLMOPT_TIMERDATA, this);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

HttpsClient::~HttpsClient() {
    failAll();
    const auto left = running_;
    for (HttpsExchange* exchange : left)
        detach(exchange);
    api().multiSetopt(multiOf(multi_), CURLMOPT_SOCKETFUNCTION, nullptr);
    api().multiSetopt(multiOf(multi_), CURLMOPT_TIMERFUNCTION, nullptr);
    api().multiCleanup(multiOf(multi_));
    // Every handle that used the share is cleaned up by now.
    api().shareCleanup(shareOf(share_));
    if (store_)
        crypto::X509_STORE_free(static_cast<X509_STORE*>(store_));
    for (SocketWatch* watch : std::as_const(watches_))
        delete watch;  // its notifiers are children of this object
}

HttpsExchange* HttpsClient::start(const HttpsRequest& request, QObject* owner) {
    if (request.url.scheme() != QLatin1String("https") ||
        (request.method != "GET" && request.method != "POST")) {
        throw ArgumentException(QStringLiteral("Unsupported HTTPS request"));
    }
    CURL* easy = api().easyInit();
    if (!easy)
        throw std::bad_alloc();
    auto exchange = std::unique_ptr<HttpsExchange>(new HttpsExchange(owner));
    exchange->easy_ = easy;
    exchange->maxBody_ = request.maxBody;
    try {
        exchange->headerList_ = headerList(request);
    } catch (...) {
        api().easyCleanup(easy);
        exchange->easy_ = nullptr;
        throw;
    }
    applyConnection(easy, request);
    // Built at the first request, not with the client: libcurl and its TLS libraries are
    // opened only when the first request needs them.
    if (!storeTried_) {
        storeTried_ = true;
        store_ = buildTrustStore(trust_);
    }
    applyTrust(easy, trust_, static_cast<X509_STORE*>(store_));
    applyMethod(easy, request);
    api().easySetopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(exchange->headerList_));
    api().easySetopt(easy, CURLOPT_WRITEFUNCTION, &HttpsExchange::onBody);
    api().easySetopt(easy, CURLOPT_WRITEDATA, exchange.get());
    api().easySetopt(easy, CURLOPT_HEADERFUNCTION, &HttpsExchange::onHeader);
    api().easySetopt(easy, CURLOPT_HEADERDATA, exchange.get());
    api().easySetopt(easy, CURLOPT_PREREQFUNCTION, &HttpsExchange::onConnected);
    api().easySetopt(easy, CURLOPT_PREREQDATA, exchange.get());
    api().easySetopt(easy, CURLOPT_PRIVATE, exchange.get());
    api().easySetopt(easy, CURLOPT_SHARE, shareOf(share_));

    exchange->client_ = this;
    if (api().multiAddHandle(multiOf(multi_), easy) != CURLM_OK) {
        exchange->client_ = nullptr;
        api().slistFreeAll(static_cast<curl_slist*>(exchange->headerList_));
        api().easyCleanup(easy);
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
        api().multiRemoveHandle(multiOf(multi_), easyOf(exchange->easy_));
        api().easyCleanup(easyOf(exchange->easy_));
        exchange->easy_ = nullptr;
    }
    api().slistFreeAll(static_cast<curl_slist*>(exchange->headerList_));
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
        api().multiAssign(multiOf(multi_), socket, nullptr);
        return;
    }
    if (!watch) {
        watch = new SocketWatch;
        watches_.insert(watch);
        api().multiAssign(multiOf(multi_), socket, watch);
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
    api().multiSocketAction(multiOf(multi_), socket, mask, &running);
    collectFinished();
    if (self)
        deliverAll();
}

void HttpsClient::collectFinished() {
    int left = 0;
    while (CURLMsg* message = api().multiInfoRead(multiOf(multi_), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        HttpsExchange* exchange = nullptr;
        api().easyGetinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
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
