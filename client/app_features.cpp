#include "client/app_features.h"

#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <exception>
#include <memory>
#include <utility>

#include "client/errors.h"
#include "client/https_transport.h"
#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo {

// --- Downloads ---------------------------------------------------------------------------------

// One GET on a client of its own. Ends exactly once, with the body or an error, and then emits
// `finished`.
class HttpsDownload : public QObject {
    Q_OBJECT
public:
    HttpsDownload(QUrl url, qint64 maxBytes, const HttpsTrust& trust, DownloadLimits limits)
        : limits_(limits), client_(trust, this) {
        HttpsRequest request;
        request.method = "GET";
        request.url = std::move(url);
        request.connectTimeout = limits_.open;
        request.maxBody = maxBytes;
        request.headers.emplaceBack("user-agent", "KIVO/1.0");
        maxBytes_ = maxBytes;

        stage_.setSingleShot(true);
        total_.setSingleShot(true);
        connect(&stage_, &QTimer::timeout, this, [this] { timedOut(); });
        connect(&total_, &QTimer::timeout, this, [this] { timedOut(); });
        stage_.start(limits_.open);
        total_.start(limits_.total);

        exchange_ = client_.start(request, this);
        connect(exchange_, &HttpsExchange::sending, this, [this] {
            if (!headRead_)
                stage_.start(limits_.head);
        });
        connect(exchange_, &HttpsExchange::headReceived, this, [this] { readHead(); });
        connect(exchange_, &HttpsExchange::bodyReceived, this,
                [this] { stage_.start(limits_.idle); });
        connect(exchange_, &HttpsExchange::finished, this, [this] { exchangeFinished(); });
    }

    // Nothing of the exchange may reach a half-destroyed download.
    ~HttpsDownload() override { exchange_->cancel(); }

    bool done() const { return done_; }
    QByteArray takeBody() { return std::move(body_); }
    std::exception_ptr error() const { return error_; }

Q_SIGNALS:
    void finished();

private:
    void readHead() {
        if (done_ || headRead_)
            return;
        headRead_ = true;
        const auto announced = exchange_->announcedLength();
        if (exchange_->status() != 200 || (announced && *announced > maxBytes_)) {
            fail(FormatException(QStringLiteral("download_rejected")));
            return;
        }
        stage_.start(limits_.idle);
    }

    void exchangeFinished() {
        if (done_)
            return;
        switch (exchange_->state()) {
            case HttpsExchange::State::answered:
                readHead();
                if (done_)
                    return;
                body_ = exchange_->takeBody();
                return end();
            case HttpsExchange::State::tooLarge:
                return fail(FormatException(QStringLiteral("download_too_large")));
            default:
                return fail(ApiException(QStringLiteral("network_unavailable")));
        }
    }

    void timedOut() {
        if (!done_)
            fail(ApiException(QStringLiteral("network_timeout")));
    }

    template <typename E>
    void fail(E error) {
        error_ = std::make_exception_ptr(std::move(error));
        body_.clear();
        exchange_->cancel();
        end();
    }

    void end() {
        done_ = true;
        stage_.stop();
        total_.stop();
        Q_EMIT finished();
    }

    qint64 maxBytes_ = 0;
    const DownloadLimits limits_;
    // A client per download: its connection and trust end with it.
    HttpsClient client_;
    HttpsExchange* exchange_ = nullptr;
    QTimer stage_;
    QTimer total_;
    QByteArray body_;
    std::exception_ptr error_;
    bool headRead_ = false;
    bool done_ = false;
};

QCoro::Task<QByteArray> downloadOverHttps(QUrl url, qint64 maxBytes, HttpsTrust trust,
                                          DownloadLimits limits) {
    // Deleted later: the last signal may still be on its way out of the network client.
    const auto later = [](HttpsDownload* d) { d->deleteLater(); };
    std::unique_ptr<HttpsDownload, decltype(later)> download(
        new HttpsDownload(std::move(url), maxBytes, trust, limits), later);
    if (!download->done())
        co_await qCoro(download.get(), &HttpsDownload::finished);
    if (download->error())
        std::rethrow_exception(download->error());
    co_return download->takeBody();
}

// --- Releases --------------------------------------------------------------------------------

namespace {

using Json = nlohmann::ordered_json;

const QRegularExpression& versionPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"((0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4}))")));
    return pattern;
}

const QRegularExpression& digestPattern() {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    return pattern;
}

// "scheme://host[:port]" of the service.
QString originText(const QUrl& baseUrl) {
    return baseUrl.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                            QUrl::RemoveFragment | QUrl::StripTrailingSlash);
}

bool validDownloadUrl(const QString& text, const QUrl& baseUrl) {
    if (text.contains(QStringLiteral("..")))
        return false;
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(originText(baseUrl)) +
        QStringLiteral("/downloads/windows/[A-Za-z0-9][A-Za-z0-9._-]{0,47}/kivo-vpn-[A-Za-z0-9._-]+"
                       "\\.exe")));
    if (!pattern.match(text).hasMatch())
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == baseUrl.scheme() && url.host() == baseUrl.host() &&
           url.port() == baseUrl.port();
}

QString jsonText(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

std::optional<qint64> integerIn(const Json& value, qint64 low, qint64 high) {
    if (!value.is_number_integer())
        return std::nullopt;
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
        return std::nullopt;
    }
    const qint64 number = value.get<qint64>();
    if (number < low || number > high)
        return std::nullopt;
    return number;
}

bool hasExactly(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size())
        return false;
    for (const char* key : keys) {
        if (!object.contains(key))
            return false;
    }
    return true;
}

[[noreturn]] void invalidRelease() {
    throw FormatException(QStringLiteral("invalid_release"));
}

}  // namespace

std::array<int, 3> DesktopRelease::parts(const QString& version) {
    const QRegularExpressionMatch match = versionPattern().match(version);
    if (!match.hasMatch())
        throw FormatException(QStringLiteral("invalid_version"));
    std::array<int, 3> numbers{};
    for (int i = 0; i < 3; ++i) {
        numbers[i] = match.captured(i + 1).toInt();
        if (numbers[i] >= 65536)
            throw FormatException(QStringLiteral("invalid_version"));
    }
    return numbers;
}

DesktopRelease DesktopRelease::parse(const Json& value, const QUrl& baseUrl) {
    if (!hasExactly(value, {"version_name", "version_code", "bytes", "sha256", "architecture",
                            "download_url"})) {
        invalidRelease();
    }
    const Json& name = value["version_name"];
    const Json& digest = value["sha256"];
    const Json& architecture = value["architecture"];
    const Json& url = value["download_url"];
    if (!name.is_string() || !digest.is_string() || !architecture.is_string() || !url.is_string()) {
        invalidRelease();
    }
    DesktopRelease release;
    release.versionName = jsonText(name);
    try {
        parts(release.versionName);
    } catch (const FormatException&) {
        invalidRelease();
    }
    const auto code = integerIn(value["version_code"], 1, 65535);
    const auto bytes = integerIn(value["bytes"], 1, kMaxBytes);
    if (!code || !bytes)
        invalidRelease();
    release.versionCode = static_cast<int>(*code);
    release.bytes = *bytes;
    release.sha256 = jsonText(digest);
    if (!digestPattern().match(release.sha256).hasMatch())
        invalidRelease();
    if (jsonText(architecture) != QStringLiteral("x64"))
        invalidRelease();
    const QString urlText = jsonText(url);
    if (!validDownloadUrl(urlText, baseUrl))
        invalidRelease();
    release.downloadUrl = QUrl(urlText, QUrl::StrictMode);
    return release;
}

bool DesktopRelease::newerThan(const QString& version, qint64 build) const {
    const std::array<int, 3> mine = parts(versionName);
    const std::array<int, 3> installed = parts(version);
    const std::array<qint64, 4> left{mine[0], mine[1], mine[2], versionCode};
    const std::array<qint64, 4> right{installed[0], installed[1], installed[2], build};
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i])
            return left[i] > right[i];
    }
    return false;
}

bool DesktopRelease::verifies(const QByteArray& data) const {
    if (data.size() != bytes)
        return false;
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest) == sha256;
}

// --- Options -----------------------------------------------------------------------------------

QUrl AppFeatureOptions::defaultBaseUrl() {
    return QUrl(QString::fromUtf8(settings::kBaseUrl), QUrl::StrictMode);
}

QByteArray AppFeatureOptions::defaultExtraCaPem() {
    const QString path = QString::fromUtf8(settings::kExtraCaFile);
    if (path.isEmpty())
        return {};
    // An unreadable file trusts nothing more, as one without certificates does.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::function<std::chrono::milliseconds()> AppFeatureOptions::defaultMonotonicClock() {
    auto stopwatch = std::make_shared<QElapsedTimer>();
    stopwatch->start();
    return [stopwatch] { return std::chrono::milliseconds(stopwatch->elapsed()); };
}

// --- The model -------------------------------------------------------------------------------

namespace {

// Only an exact true counts; a missing map or member is false.
bool isTrue(const Value& map, const char* key) {
    const Value* member = map.isMap() ? map.find(QString::fromLatin1(key)) : nullptr;
    return member != nullptr && member->isBool() && member->toBool();
}

const Value* member(const Value& map, const char* key) {
    return map.isMap() ? map.find(QString::fromLatin1(key)) : nullptr;
}

// A text member or none; nullopt in `ok` when the member is present with another type.
std::optional<QString> optionalText(const Value& map, const char* key, bool& ok) {
    const Value* m = member(map, key);
    if (m == nullptr || m->isNull())
        return std::nullopt;
    if (!m->isString())
        ok = false;
    return m->isString() ? std::optional<QString>(m->toString()) : std::nullopt;
}

Value enabledArgument(bool enabled) {
    Value::Map arguments;
    arguments.emplace_back(Value("enabled"), Value(enabled));
    return Value(std::move(arguments));
}

const QString kPhaseIdle = QStringLiteral("idle");

}  // namespace

QString AppFeatures::channelName() {
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral("/app");
}

QString AppFeatures::hostCallChannelName() {
    return channelName() + QStringLiteral("/host");
}

AppFeatures::AppFeatures(BinaryMessenger* messenger, Options options, QObject* parent)
    : QObject(parent),
      messenger_(messenger),
      channel_(messenger, channelName()),
      hostCalls_(messenger, hostCallChannelName()),
      options_(std::move(options)) {
    connect(&statusTimer_, &QTimer::timeout, this, [this] { refresh(); });
}

AppFeatures::~AppFeatures() {
    // The handler refers to this object; the messenger outlives it in the product, not always
    // in tests.
    if (handlerInstalled_ && messenger_)
        hostCalls_.setMethodCallHandler({});
}

void AppFeatures::notify() {
    if (!disposed_)
        Q_EMIT changed();
}

void AppFeatures::setActionHandler(ActionHandler handler) {
    if (!disposed_)
        actionHandler_ = std::move(handler);
}

void AppFeatures::handleHostCall(const MethodCall& call, const MethodResult& result) {
    result.success();
    if (call.method != QStringLiteral("action") || !call.arguments.isString())
        return;
    // A copy: the handler may replace itself.
    const ActionHandler handler = actionHandler_;
    if (handler && !disposed_)
        handler(call.arguments.toString());
}

QCoro::Task<Value> AppFeatures::call(const QString& method, Value arguments) {
    return channel_.invokeMethod(method, arguments);
}

QCoro::Task<void> AppFeatures::initialize() {
    if (initialized_ || disposed_)
        co_return;
    initialized_ = true;
    QPointer<AppFeatures> self(this);
    std::exception_ptr failure;
    try {
        co_await initializeSteps();
    } catch (const NotImplementedException&) {
        // A host without the app channel: the features stay off.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    notify();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> AppFeatures::initializeSteps() {
    QPointer<AppFeatures> self(this);
    handlerInstalled_ = true;
    hostCalls_.setMethodCallHandler(
        [this](const MethodCall& c, const MethodResult& r) { handleHostCall(c, r); });

    const Value capabilities = co_await call(QStringLiteral("capabilities"));
    if (!self || disposed_)
        co_return;
    desktop_ = isTrue(capabilities, "desktop");
    updates_ = isTrue(capabilities, "updates");

    if (desktop_) {
        co_await loadSettings();
        if (!self || disposed_)
            co_return;
    }
    if (updates_) {
        co_await check(false);
        if (!self || disposed_)
            co_return;
        if (!desktop_)
            statusTimer_.start(options_.statusInterval);
    }
}

QCoro::Task<void> AppFeatures::loadSettings() {
    QPointer<AppFeatures> self(this);
    const Value settings = co_await call(QStringLiteral("desktopSettings"));
    if (!self)
        co_return;
    startup_ = isTrue(settings, "startup");
    autoConnect_ = isTrue(settings, "autoConnect");
    startupLaunch_ = isTrue(settings, "startupLaunch");
    settingsAvailable_ = isTrue(settings, "available");
    notify();
}

QCoro::Task<void> AppFeatures::guarded(Operation operation) {
    if (busy_ || disposed_)
        co_return;
    QPointer<AppFeatures> self(this);
    busy_ = true;
    message_.clear();
    notify();
    bool failed = false;
    try {
        co_await operation();
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed) {
        phase_ = QStringLiteral("failed");
        message_ = kGenericFailure;
    }
    busy_ = false;
    notify();
}

QCoro::Task<void> AppFeatures::setStartup(bool enabled) {
    return guarded([this, enabled] { return setSetting(QStringLiteral("setStartup"), enabled); });
}

QCoro::Task<void> AppFeatures::setAutoConnect(bool enabled) {
    return guarded(
        [this, enabled] { return setSetting(QStringLiteral("setAutoConnect"), enabled); });
}

QCoro::Task<void> AppFeatures::setSetting(QString method, bool enabled) {
    QPointer<AppFeatures> self(this);
    co_await call(method, enabledArgument(enabled));
    if (!self)
        co_return;
    co_await loadSettings();
}

QCoro::Task<void> AppFeatures::desktopState(bool canConnect, bool canDisconnect, bool connected) {
    if (!desktop_ || disposed_)
        co_return;
    // Every poll publishes; the host hears only of a change.
    const std::array<bool, 3> published{canConnect, canDisconnect, connected};
    if (publishedState_ == published)
        co_return;
    publishedState_ = published;
    Value::Map state;
    state.emplace_back(Value("canConnect"), Value(canConnect));
    state.emplace_back(Value("canDisconnect"), Value(canDisconnect));
    state.emplace_back(Value("connected"), Value(connected));
    QPointer<AppFeatures> self(this);
    try {
        co_await call(QStringLiteral("desktopState"), Value(std::move(state)));
    } catch (...) {
        if (self)
            publishedState_.reset();  // the host may not have it: the next publish tells again
        throw;
    }
}

QCoro::Task<void> AppFeatures::check(bool manual) {
    return guarded([this, manual] { return checkNow(manual); });
}

QCoro::Task<void> AppFeatures::checkNow(bool manual) {
    if (!updates_)
        co_return;
    if (desktop_) {
        co_await checkDesktop();
        co_return;
    }
    phase_ = QStringLiteral("checking");
    notify();
    Value::Map arguments;
    arguments.emplace_back(Value("manual"), Value(manual));
    co_await call(QStringLiteral("updateCheck"), Value(std::move(arguments)));
}

HttpsTrust AppFeatures::trust() const {
    return options_.trust ? *options_.trust : HttpsTrust::systemAnd(options_.extraCaPem);
}

void AppFeatures::forgetRelease() {
    release_.reset();
    downloaded_.reset();
    // On a desktop host the version names the kept release; without one nothing can be
    // downloaded, so nothing may be offered.
    version_.reset();
}

QCoro::Task<void> AppFeatures::checkDesktop() {
    QPointer<AppFeatures> self(this);
    const std::chrono::milliseconds now = options_.monotonicClock();
    if (lastCheckMark_ && now - *lastCheckMark_ < options_.checkInterval) {
        message_ = kCheckTooSoon;
        co_return;
    }
    lastCheckMark_ = now;
    lastCheckTime_ = options_.localClock();
    phase_ = QStringLiteral("checking");
    notify();

    QUrl feed = options_.baseUrl;
    feed.setPath(QStringLiteral("/apps/windows/latest"));
    const QByteArray answer =
        co_await downloadOverHttps(feed, kFeedMaxBytes, trust(), options_.downloadLimits);
    if (!self)
        co_return;
    Json document;
    try {
        document = Json::parse(answer.constData(), answer.constData() + answer.size());
    } catch (const Json::exception&) {
        invalidRelease();
    }
    const bool shapeOk = document.is_object() && document.contains("version") &&
                         document["version"].is_number_integer() && document["version"] == 1 &&
                         document.contains("available") && document["available"].is_boolean();
    if (!shapeOk)
        invalidRelease();
    for (const auto& [key, value] : document.items()) {
        if (key != "version" && key != "available" && key != "release")
            invalidRelease();
    }

    forgetRelease();
    if (!document["available"].get<bool>()) {
        phase_ = QStringLiteral("unavailable");
        message_ = kNoWindowsRelease;
        co_return;
    }
    if (!document.contains("release"))
        invalidRelease();
    const DesktopRelease release = DesktopRelease::parse(document["release"], options_.baseUrl);

    const Value installed = co_await call(QStringLiteral("installedVersion"));
    if (!self)
        co_return;
    const Value* version = member(installed, "version");
    const Value* build = member(installed, "build");
    if (version == nullptr || !version->isString() || build == nullptr || !build->isInt()) {
        throw FormatException(QStringLiteral("invalid_version"));
    }
    if (release.newerThan(version->toString(), build->toInt())) {
        release_ = release;
        version_ = release.versionName;
        phase_ = QStringLiteral("available");
    } else {
        phase_ = QStringLiteral("current");
    }
}

QCoro::Task<void> AppFeatures::refresh() {
    if (desktop_ || !updates_ || busy_ || disposed_ || refreshing_)
        co_return;
    QPointer<AppFeatures> self(this);
    refreshing_ = true;
    Value status;
    bool answered = false;
    try {
        status = co_await call(QStringLiteral("updateStatus"));
        answered = true;
    } catch (...) {
        // The next poll asks again.
    }
    if (!self)
        co_return;
    refreshing_ = false;
    if (!answered || disposed_)
        co_return;

    bool ok = true;
    const std::optional<QString> phase = optionalText(status, "phase", ok);
    const std::optional<QString> version = optionalText(status, "version", ok);
    const std::optional<QString> message = optionalText(status, "message", ok);
    std::optional<int> progress;
    if (const Value* p = member(status, "progress"); p != nullptr && !p->isNull()) {
        if (p->isInt() && p->toInt() >= 0 && p->toInt() <= 100) {
            progress = static_cast<int>(p->toInt());
        } else {
            ok = false;
        }
    }
    if (!ok)
        co_return;
    phase_ = phase.value_or(kPhaseIdle);
    version_ = version;
    progress_ = progress;
    message_ = message.value_or(QString());
    notify();
}

QCoro::Task<void> AppFeatures::download() {
    return guarded([this] { return downloadNow(); });
}

QCoro::Task<void> AppFeatures::downloadNow() {
    if (!desktop_) {
        co_await call(QStringLiteral("updateDownload"));
        co_return;
    }
    if (!release_)
        co_return;
    QPointer<AppFeatures> self(this);
    const DesktopRelease release = *release_;
    phase_ = QStringLiteral("downloading");
    notify();
    const QByteArray installer = co_await downloadOverHttps(release.downloadUrl, release.bytes,
                                                            trust(), options_.downloadLimits);
    if (!self)
        co_return;
    if (!release.verifies(installer)) {
        throw FormatException(QStringLiteral("update_verification_failed"));
    }
    downloaded_ = installer;
    phase_ = QStringLiteral("downloaded");
}

QCoro::Task<void> AppFeatures::install(StopForInstall stopForInstall) {
    return guarded(
        [this, stopForInstall = std::move(stopForInstall)] { return installNow(stopForInstall); });
}

QCoro::Task<void> AppFeatures::installNow(StopForInstall stopForInstall) {
    QPointer<AppFeatures> self(this);
    const bool tunnelDown = co_await stopForInstall();
    if (!self)
        co_return;
    if (!tunnelDown) {
        message_ = kDisconnectBeforeInstall;
        co_return;
    }
    if (!desktop_) {
        co_await call(QStringLiteral("updateInstall"));
        co_return;
    }
    if (!release_ || !downloaded_ || !release_->verifies(*downloaded_)) {
        throw FormatException(QStringLiteral("update_verification_failed"));
    }
    const DesktopRelease release = *release_;
    const QByteArray installer = *downloaded_;
    phase_ = QStringLiteral("verifying");
    notify();
    Value::Map arguments;
    arguments.emplace_back(Value("version"), Value(release.versionName));
    arguments.emplace_back(Value("build"), Value(release.versionCode));
    arguments.emplace_back(Value("sha256"), Value(release.sha256));
    arguments.emplace_back(Value("bytes"), Value(installer));
    co_await call(QStringLiteral("installUpdate"), Value(std::move(arguments)));
    if (!self)
        co_return;
    co_await call(QStringLiteral("exit"));
}

QCoro::Task<void> AppFeatures::exit() {
    co_await call(QStringLiteral("exit"));
}

void AppFeatures::dispose() {
    disposed_ = true;
    statusTimer_.stop();
    if (handlerInstalled_ && messenger_)
        hostCalls_.setMethodCallHandler({});
    handlerInstalled_ = false;
    actionHandler_ = nullptr;
}

}  // namespace kivo

#include "app_features.moc"
