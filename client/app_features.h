// What the host application offers beyond the VPN (start at login, connect after an automatic
// start, host actions from a tray or window menu, application updates), reached over the app
// channel, and the desktop update path: the release feed, the installer download over HTTPS and
// its verification. A host without an app-channel handler simply leaves every feature off.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/https_transport.h"
#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"

namespace kivo {

// --- Downloads ---------------------------------------------------------------------------------

// Time limits of one HTTPS download.
struct DownloadLimits {
    std::chrono::milliseconds open{15000};    // connecting and sending the request
    std::chrono::milliseconds head{30000};    // from the request sent to the response head
    std::chrono::milliseconds idle{30000};    // between two pieces of the body
    std::chrono::milliseconds total{180000};  // the whole download
};

// GETs `url` on a client of its own that trusts the CAs `trust` names, follows no redirect and is
// closed at the end. Fails with FormatException "download_rejected" for a status
// other than 200 or an announced length above `maxBytes`, FormatException "download_too_large"
// as soon as the body would pass `maxBytes`, ApiException "network_timeout" when a limit expires
// and ApiException "network_unavailable" for any transport failure (TLS included).
QCoro::Task<QByteArray> downloadOverHttps(QUrl url, qint64 maxBytes, HttpsTrust trust,
                                          DownloadLimits limits = {});

// --- Releases --------------------------------------------------------------------------------

// One desktop release as the release feed describes it.
struct DesktopRelease {
    QString versionName;  // three numbers, "1.2.10"
    int versionCode = 0;  // 1 to 65535
    qint64 bytes = 0;     // installer size, 1 to kMaxBytes
    QString sha256;       // 64 lower-case hexadecimal digits
    QUrl downloadUrl;     // under the service's "/downloads/windows/"

    static constexpr qint64 kMaxBytes = 209'715'200;

    // Reads a release object of the feed; the download URL must lie on `baseUrl`'s origin. Any
    // breach throws FormatException "invalid_release".
    static DesktopRelease parse(const nlohmann::ordered_json& value, const QUrl& baseUrl);
    // The three numbers of a version text; throws FormatException "invalid_version".
    static std::array<int, 3> parts(const QString& version);
    // Whether this release comes after an installed version and build: the sequences (numbers,
    // version code) and (installed numbers, build) compare element by element. Throws
    // FormatException "invalid_version" for an installed version that breaks the version rule.
    bool newerThan(const QString& version, qint64 build) const;
    // Whether `bytes` are exactly this release's installer: size and SHA-256 digest.
    bool verifies(const QByteArray& bytes) const;
};

// --- The model -------------------------------------------------------------------------------

// Construction options of AppFeatures; the defaults are the product's.
struct AppFeatureOptions {
    // The service origin; the release feed and installers live there.
    QUrl baseUrl = defaultBaseUrl();
    // PEM text of CA certificates trusted for the release feed and installers besides the
    // system CAs.
    QByteArray extraCaPem = defaultExtraCaPem();
    // When set, the CAs downloads trust, in place of the system CAs and the extra ones.
    std::optional<HttpsTrust> trust;
    DownloadLimits downloadLimits;
    // Least time between two desktop update checks.
    std::chrono::milliseconds checkInterval{60000};
    // Period of the update-status poll on hosts without desktop features.
    std::chrono::milliseconds statusInterval{2000};
    // Monotonic readings for the check interval; only differences count.
    std::function<std::chrono::milliseconds()> monotonicClock = defaultMonotonicClock();
    // Local time of the last check, as shown to the user.
    std::function<QDateTime()> localClock = [] { return QDateTime::currentDateTime(); };

    // The build's service origin.
    static QUrl defaultBaseUrl();
    // The text of the build's extra CA file, when one is set.
    static QByteArray defaultExtraCaPem();
    // The system's monotonic clock.
    static std::function<std::chrono::milliseconds()> defaultMonotonicClock();
};

class AppFeatures : public QObject {
    Q_OBJECT
public:
    using Options = AppFeatureOptions;
    // Disconnects the VPN before an install; answers whether the tunnel is fully down.
    using StopForInstall = std::function<QCoro::Task<bool>()>;
    using ActionHandler = std::function<void(const QString& action)>;

    // The app channel: the application identifier followed by "/app". The client's calls go
    // here.
    static QString channelName();
    // Where the host's calls to the client ("action") arrive: the app channel followed by
    // "/host". The messenger keeps one handler per name for both directions, so the client
    // listening on the app channel itself would answer its own calls.
    static QString hostCallChannelName();

    inline static const QString kGenericFailure =
        QStringLiteral("작업을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.");
    inline static const QString kCheckTooSoon = QStringLiteral("새 확인은 1분마다 할 수 있습니다.");
    inline static const QString kNoWindowsRelease =
        QStringLiteral("배포된 Windows 업데이트가 없습니다.");
    inline static const QString kDisconnectBeforeInstall =
        QStringLiteral("VPN 연결 해제를 완료한 후 다시 설치해 주세요.");
    static constexpr qint64 kFeedMaxBytes = 16384;

    explicit AppFeatures(BinaryMessenger* messenger, Options options = {},
                         QObject* parent = nullptr);
    ~AppFeatures() override;

    // --- State (all off at first; `changed` tells of every change)
    bool desktop() const { return desktop_; }
    bool updates() const { return updates_; }
    bool settingsAvailable() const { return settingsAvailable_; }
    bool startup() const { return startup_; }
    bool autoConnect() const { return autoConnect_; }
    bool startupLaunch() const { return startupLaunch_; }
    bool busy() const { return busy_; }
    bool disposed() const { return disposed_; }
    // "idle", "checking", "available", "current", "unavailable", "downloading", "downloaded",
    // "verifying", "failed", or any text a host reports.
    const QString& phase() const { return phase_; }
    const QString& message() const { return message_; }
    const std::optional<QString>& version() const { return version_; }
    std::optional<int> progress() const { return progress_; }
    const std::optional<DesktopRelease>& release() const { return release_; }
    const std::optional<QByteArray>& downloaded() const { return downloaded_; }
    const std::optional<QDateTime>& lastCheckTime() const { return lastCheckTime_; }

    // Receives the host's actions ("connect", "disconnect", "pass", "settings", "back", "exit").
    void setActionHandler(ActionHandler handler);

    // Runs once: installs the handler of host calls, reads the capabilities and settings and
    // starts update checking. A host without an app channel leaves everything off without an
    // error; other failures reach the caller.
    QCoro::Task<void> initialize();
    QCoro::Task<void> loadSettings();
    QCoro::Task<void> setStartup(bool enabled);
    QCoro::Task<void> setAutoConnect(bool enabled);
    // Tells a desktop host what its menu may offer. Failures reach the caller.
    QCoro::Task<void> desktopState(bool canConnect, bool canDisconnect, bool connected);
    QCoro::Task<void> check(bool manual = true);
    // Reads the update status of a host that runs its own updates. Failures are ignored.
    QCoro::Task<void> refresh();
    QCoro::Task<void> download();
    QCoro::Task<void> install(StopForInstall stopForInstall);
    QCoro::Task<void> exit();
    // Stops the status poll, removes the host-call handler, forgets the action handler and
    // ends change notification.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    using Operation = std::function<QCoro::Task<void>()>;

    void notify();
    void handleHostCall(const MethodCall& call, const MethodResult& result);
    QCoro::Task<void> initializeSteps();
    // Runs one user operation: one at a time, and any failure ends in the phase "failed".
    QCoro::Task<void> guarded(Operation operation);
    QCoro::Task<void> setSetting(QString method, bool enabled);
    QCoro::Task<void> checkNow(bool manual);
    QCoro::Task<void> checkDesktop();
    QCoro::Task<void> downloadNow();
    QCoro::Task<void> installNow(StopForInstall stopForInstall);
    QCoro::Task<Value> call(const QString& method, Value arguments = {});
    void forgetRelease();
    HttpsTrust trust() const;

    QPointer<BinaryMessenger> messenger_;
    MethodChannel channel_;
    MethodChannel hostCalls_;
    Options options_;
    QTimer statusTimer_;

    bool desktop_ = false;
    // The last state handed to the host: canConnect, canDisconnect, connected.
    std::optional<std::array<bool, 3>> publishedState_;
    bool updates_ = false;
    bool settingsAvailable_ = false;
    bool startup_ = false;
    bool autoConnect_ = false;
    bool startupLaunch_ = false;
    bool busy_ = false;
    QString phase_ = QStringLiteral("idle");
    QString message_;
    std::optional<QString> version_;
    std::optional<int> progress_;
    std::optional<DesktopRelease> release_;
    std::optional<QByteArray> downloaded_;
    std::optional<QDateTime> lastCheckTime_;
    std::optional<std::chrono::milliseconds> lastCheckMark_;
    bool disposed_ = false;
    bool refreshing_ = false;
    bool initialized_ = false;
    bool handlerInstalled_ = false;
    ActionHandler actionHandler_;
};

}  // namespace kivo
