#include <gtest/gtest.h>
#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <thread>

#include "client/app_channel_fixture.h"
#include "client/app_features.h"
#include "client/errors.h"
#include "embedding/channel_errors.h"
#include "https_server_fixture.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::drainEvents;
using kivo::test::HttpsServer;
using kivo::test::runTask;
using kivo::test::waitUntil;
using Json = nlohmann::ordered_json;
using ScriptedHost = kivo::test::AppChannelScript;
using kivo::test::map;
using namespace std::chrono_literals;

namespace {

// --- Releases ------------------------------------------------------------------------------

const QUrl kBase("https://gw.example:8443");

Json releaseJson(const QString& url =
                     "https://gw.example:8443/downloads/windows/v1.2.10/"
                     "kivo-vpn-1.2.10-x64.exe") {
    return Json{{"version_name", "1.2.10"},
                {"version_code", 5},
                {"bytes", 1024},
                {"sha256", std::string(64, 'a')},
                {"architecture", "x64"},
                {"download_url", url.toStdString()}};
}

QString formatCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const FormatException& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

TEST(DesktopRelease, ReadsAValidRelease) {
    const DesktopRelease r = DesktopRelease::parse(releaseJson(), kBase);
    EXPECT_EQ(r.versionName, "1.2.10");
    EXPECT_EQ(r.versionCode, 5);
    EXPECT_EQ(r.bytes, 1024);
    EXPECT_EQ(r.sha256, QString(64, 'a'));
    EXPECT_EQ(r.downloadUrl,
              QUrl("https://gw.example:8443/downloads/windows/v1.2.10/kivo-vpn-1.2.10-x64.exe"));
}

TEST(DesktopRelease, RefusesEveryBreachOfTheReleaseRules) {
    const QString base = "https://gw.example:8443/downloads/windows/";
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    auto url = [](QString text) {
        return [text](Json& j) { j["download_url"] = text.toStdString(); };
    };
    const Case cases[] = {
        {"other host", url("https://evil.example:8443/downloads/windows/v1/kivo-vpn-1.exe")},
        {"other port", url("https://gw.example:9443/downloads/windows/v1/kivo-vpn-1.exe")},
        {"no port", url("https://gw.example/downloads/windows/v1/kivo-vpn-1.exe")},
        {"http", url("http://gw.example:8443/downloads/windows/v1/kivo-vpn-1.exe")},
        {"user info", url("https://me@gw.example:8443/downloads/windows/v1/kivo-vpn-1.exe")},
        {"dot dot", url(base + "v1/kivo-vpn-1..exe")},
        {"dot dot directory", url(base + "../kivo-vpn-1.exe")},
        {"no prefix", url(base + "v1/setup-1.exe")},
        {"empty name", url(base + "v1/kivo-vpn-.exe")},
        {"not exe", url(base + "v1/kivo-vpn-1.msi")},
        {"exe then more", url(base + "v1/kivo-vpn-1.exe.zip")},
        {"query", url(base + "v1/kivo-vpn-1.exe?x=1")},
        {"fragment", url(base + "v1/kivo-vpn-1.exe#x")},
        {"trailing newline", url(base + "v1/kivo-vpn-1.exe\n")},
        {"no directory", url(base + "kivo-vpn-1.exe")},
        {"two directories", url(base + "a/b/kivo-vpn-1.exe")},
        {"directory starts with dot", url(base + ".v1/kivo-vpn-1.exe")},
        {"directory of 49", url(base + QString(49, 'a') + "/kivo-vpn-1.exe")},
        {"other path", url("https://gw.example:8443/downloads/linux/v1/kivo-vpn-1.exe")},
        {"url not text", [](Json& j) { j["download_url"] = 1; }},
        {"digest short", [](Json& j) { j["sha256"] = std::string(63, 'a'); }},
        {"digest upper case", [](Json& j) { j["sha256"] = std::string(64, 'A'); }},
        {"digest not hex", [](Json& j) { j["sha256"] = std::string(64, 'g'); }},
        {"architecture", [](Json& j) { j["architecture"] = "arm64"; }},
        {"code zero", [](Json& j) { j["version_code"] = 0; }},
        {"code too big", [](Json& j) { j["version_code"] = 65536; }},
        {"code as text", [](Json& j) { j["version_code"] = "5"; }},
        {"code as float", [](Json& j) { j["version_code"] = 5.0; }},
        {"bytes zero", [](Json& j) { j["bytes"] = 0; }},
        {"bytes too many", [](Json& j) { j["bytes"] = 209715201; }},
        {"bytes huge unsigned", [](Json& j) { j["bytes"] = UINT64_MAX; }},
        {"version leading zero", [](Json& j) { j["version_name"] = "1.02.3"; }},
        {"version part 65536", [](Json& j) { j["version_name"] = "1.65536.0"; }},
        {"version two parts", [](Json& j) { j["version_name"] = "1.2"; }},
        {"extra member", [](Json& j) { j["notes"] = "x"; }},
        {"missing member", [](Json& j) { j.erase("architecture"); }},
        {"not an object", [](Json& j) { j = Json::array(); }},
    };
    for (const Case& c : cases) {
        Json j = releaseJson();
        c.change(j);
        EXPECT_EQ(formatCode([&] { DesktopRelease::parse(j, kBase); }), "invalid_release")
            << c.name;
    }
    // The limits themselves are allowed.
    Json edge = releaseJson(base + QString(48, 'a') + "/kivo-vpn-a.b_c-d.exe");
    edge["version_code"] = 65535;
    edge["bytes"] = 209715200;
    EXPECT_NO_THROW(DesktopRelease::parse(edge, kBase));
}

TEST(DesktopRelease, VersionRule) {
    for (const char* good : {"0.0.0", "1.2.10", "65535.65535.65535"}) {
        EXPECT_NO_THROW(DesktopRelease::parts(good)) << good;
    }
    for (const char* bad : {"65536.0.0", "1.2.65536", "01.2.3", "1.2", "1.2.3.4", "1.2.3\n",
                            " 1.2.3", "1.2.-3", "99999.0.0", "1.2.3a", "", "１.2.3"}) {
        EXPECT_EQ(formatCode([&] { DesktopRelease::parts(QString::fromUtf8(bad)); }),
                  "invalid_version")
            << bad;
    }
}

TEST(DesktopRelease, NewerComparesNumbersThenCode) {
    auto release = [](const char* version, int code) {
        DesktopRelease r;
        r.versionName = version;
        r.versionCode = code;
        return r;
    };
    struct Case {
        const char* release;
        int code;
        const char* installed;
        qint64 build;
        bool newer;
    };
    const Case cases[] = {
        {"1.2.10", 5, "1.2.9", 99, true},   // numbers, not text
        {"1.2.10", 5, "1.2.10", 5, false},  // equal is not newer
        {"1.2.10", 5, "1.2.10", 4, true},   // same version, later build
        {"1.2.10", 5, "1.2.10", 6, false},  //
        {"1.3.0", 1, "1.2.65535", 65535, true}, {"2.0.0", 1, "10.0.0", 1, false},
        {"1.2.9", 99, "1.2.10", 5, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(release(c.release, c.code).newerThan(c.installed, c.build), c.newer)
            << c.release << " " << c.code << " vs " << c.installed << " " << c.build;
    }
    EXPECT_EQ(formatCode([&] { release("1.2.10", 5).newerThan("1.2", 1); }), "invalid_version");
}

TEST(DesktopRelease, VerifiesSizeAndDigest) {
    const QByteArray installer(1000, 'x');
    DesktopRelease r;
    r.bytes = installer.size();
    r.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
    EXPECT_TRUE(r.verifies(installer));
    QByteArray changed = installer;
    changed[500] = 'y';
    EXPECT_FALSE(r.verifies(changed));
    EXPECT_FALSE(r.verifies(installer + "x"));
    DesktopRelease upper = r;
    upper.sha256 = r.sha256.toUpper();
    EXPECT_FALSE(upper.verifies(installer));
}

// --- Downloads -----------------------------------------------------------------------------

DownloadLimits shortLimits() {
    return DownloadLimits{.open = 2000ms, .head = 300ms, .idle = 300ms, .total = 3000ms};
}

// Trusts the test CA of `server` only: the system's list takes long to read and is not needed.
HttpsTrust trust(const HttpsServer& server) {
    return HttpsTrust::only(server.caPem());
}

template <typename E>
QString downloadError(HttpsServer& server, const std::string& path, qint64 limit,
                      DownloadLimits limits = {}) {
    QUrl url = server.origin();
    url.setPath(QString::fromStdString(path));
    try {
        runTask(downloadOverHttps(url, limit, trust(server), limits));
    } catch (const E& e) {
        if constexpr (std::is_same_v<E, FormatException>)
            return e.message();
        if constexpr (std::is_same_v<E, ApiException>)
            return e.code();
    }
    return QStringLiteral("<no error>");
}

TEST(HttpsDownloads, ReadsUpToTheLimitAndRefusesMore) {
    HttpsServer server;
    server.reply("GET", "/exact", 200, std::string(100, 'a'), "application/octet-stream");
    QUrl url = server.origin();
    url.setPath("/exact");
    EXPECT_EQ(runTask(downloadOverHttps(url, 100, trust(server))), QByteArray(100, 'a'));
    // Announced above the limit: refused from the head.
    EXPECT_EQ(downloadError<FormatException>(server, "/exact", 99), "download_rejected");
}

TEST(HttpsDownloads, AnUnannouncedBodyIsCutAsSoonAsItPassesTheLimit) {
    // Pieces of 1,000 bytes, 2 ms apart: reading all 1,000 of them would take two seconds.
    std::atomic<int> piecesSent{0};
    HttpsServer server;
    server.route("GET", "/stream", [&piecesSent](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&piecesSent](std::size_t, httplib::DataSink& sink) {
                static const std::string piece(1000, 'p');
                if (piecesSent >= 1000) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(2ms);
                if (!sink.is_writable() || !sink.write(piece.data(), piece.size()))
                    return false;
                ++piecesSent;
                return true;
            });
    });
    EXPECT_EQ(downloadError<FormatException>(server, "/stream", 16384), "download_too_large");
    EXPECT_LT(piecesSent.load(), 1000) << "the client read to the end";
    // Exactly at the limit is fine.
    piecesSent = 984;
    EXPECT_EQ(downloadError<FormatException>(server, "/stream", 16000), "<no error>");
}

TEST(HttpsDownloads, RefusesOtherStatusesAndFollowsNoRedirect) {
    HttpsServer server;
    server.route("GET", "/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "/target");
        res.set_content("{}", "application/json");
    });
    server.reply("GET", "/target", 200, "{}");
    server.reply("GET", "/missing", 404, "{}");
    EXPECT_EQ(downloadError<FormatException>(server, "/moved", 1000), "download_rejected");
    EXPECT_EQ(downloadError<FormatException>(server, "/missing", 1000), "download_rejected");
    EXPECT_EQ(server.requestCount("/target"), 0);
}

TEST(HttpsDownloads, TransportFailuresAndTimeLimits) {
    HttpsServer server;
    server.neverAnswer("GET", "/silent");
    EXPECT_EQ(downloadError<ApiException>(server, "/silent", 1000, shortLimits()),
              "network_timeout");
    server.releaseHeld();
    server.resetConnection("GET", "/reset");
    EXPECT_EQ(downloadError<ApiException>(server, "/reset", 1 << 20), "network_unavailable");

    HttpsServer stranger(HttpsServer::Certificate::untrusted);
    stranger.reply("GET", "/x", 200, "{}");
    // Trusting the other server's CA does not make this one trusted.
    QUrl url = stranger.origin();
    url.setPath("/x");
    EXPECT_THROW(runTask(downloadOverHttps(url, 1000, trust(server))), ApiException);
    EXPECT_EQ(stranger.requestCount("/x"), 0);
}

// --- The model -------------------------------------------------------------------------------

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::milliseconds now{1'000'000};
};

struct FeaturesHarness {
    BinaryMessenger messenger;
    HttpsServer server;
    ManualClock clock;
    std::unique_ptr<ScriptedHost> host;
    std::unique_ptr<AppFeatures> features;
    QByteArray installer = QByteArray(4096, 'k');
    QString installerPath = "/downloads/windows/v1.2.10/kivo-vpn-1.2.10.exe";

    enum class Trust { testCaOnly, systemAndTestCa };

    explicit FeaturesHarness(bool withHost = true, Trust trustMode = Trust::testCaOnly) {
        if (withHost)
            host = std::make_unique<ScriptedHost>(&messenger);
        AppFeatures::Options options;
        options.baseUrl = server.origin();
        options.extraCaPem = server.caPem();
        // The product's trust (the system's CAs plus the extra one) takes long to build; one
        // test uses it, the others trust the test CA alone.
        if (trustMode == Trust::testCaOnly)
            options.trust = trust(server);
        options.downloadLimits = shortLimits();
        options.statusInterval = 20ms;
        options.monotonicClock = [this] { return clock.now; };
        features = std::make_unique<AppFeatures>(&messenger, options);
        serveInstaller(installer);
    }
    ~FeaturesHarness() {
        features.reset();
        server.releaseHeld();
    }

    QString digest(const QByteArray& bytes) const {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    Json release(qint64 bytes, const QString& sha256, const QString& path) const {
        return Json{{"version_name", "1.2.10"},
                    {"version_code", 5},
                    {"bytes", bytes},
                    {"sha256", sha256.toStdString()},
                    {"architecture", "x64"},
                    {"download_url", (server.origin().toString() + path).toStdString()}};
    }
    void publish(const Json& release) {
        server.reply("GET", "/apps/windows/latest", 200,
                     Json{{"version", 1}, {"available", true}, {"release", release}}.dump());
    }
    void publishInstaller() {
        publish(release(installer.size(), digest(installer), installerPath));
    }
    void serveInstaller(const QByteArray& bytes) {
        server.reply("GET", installerPath.toStdString(), 200, bytes.toStdString(),
                     "application/octet-stream");
    }
    void desktopHost(const char* installedVersion = "1.2.9", int build = 99) {
        host->answer("capabilities", map({{"desktop", true}, {"updates", true}}));
        host->answer("desktopSettings", map({{"startup", true},
                                             {"autoConnect", false},
                                             {"startupLaunch", true},
                                             {"available", true}}));
        host->answer("installedVersion", map({{"version", installedVersion}, {"build", build}}));
        host->answer("installUpdate", Value());
        host->answer("exit", Value());
        host->answer("setStartup", Value());
        host->answer("setAutoConnect", Value());
        host->answer("desktopState", Value());
    }
    int feedRequests() const { return server.requestCount("/apps/windows/latest"); }
};

TEST(AppFeatures, WithoutAnAppChannelEverythingStaysOffQuietly) {
    FeaturesHarness h(false);
    QSignalSpy changes(h.features.get(), &AppFeatures::changed);
    EXPECT_NO_THROW(runTask(h.features->initialize()));
    EXPECT_FALSE(h.features->desktop());
    EXPECT_FALSE(h.features->updates());
    EXPECT_FALSE(h.features->busy());
    EXPECT_EQ(h.features->phase(), "idle");
    EXPECT_EQ(h.features->message(), "");
    EXPECT_EQ(changes.count(), 1);
    // The operations the screens may still call do nothing harmful.
    EXPECT_NO_THROW(runTask(h.features->desktopState(true, false, false)));
    EXPECT_NO_THROW(runTask(h.features->check()));
    EXPECT_NO_THROW(runTask(h.features->refresh()));
    EXPECT_EQ(h.features->phase(), "idle");
    EXPECT_EQ(h.feedRequests(), 0);
    // A second initialisation does not run again.
    EXPECT_NO_THROW(runTask(h.features->initialize()));
}

TEST(AppFeatures, AHostThatKnowsNoMethodIsAskedNothingMore) {
    FeaturesHarness h;
    EXPECT_NO_THROW(runTask(h.features->initialize()));
    EXPECT_EQ(h.host->methods(), QStringList{"capabilities"});
    EXPECT_FALSE(h.features->desktop());
}

TEST(AppFeatures, OtherHostFailuresReachTheCaller) {
    FeaturesHarness h;
    h.host->fail("capabilities", "host_broken");
    EXPECT_THROW(runTask(h.features->initialize()), PlatformException);
    EXPECT_FALSE(h.features->desktop());
}

TEST(AppFeatures, DesktopHostStartsWithSettingsAndACheck) {
    FeaturesHarness h(true, FeaturesHarness::Trust::systemAndTestCa);
    h.desktopHost();
    h.host->answer("desktopSettings", map({{"startup", true},
                                           {"autoConnect", 1},  // only an exact true counts
                                           {"startupLaunch", true},
                                           {"available", "yes"}}));
    h.publishInstaller();
    runTask(h.features->initialize());
    EXPECT_TRUE(h.features->desktop());
    EXPECT_TRUE(h.features->updates());
    EXPECT_TRUE(h.features->startup());
    EXPECT_FALSE(h.features->autoConnect());
    EXPECT_TRUE(h.features->startupLaunch());
    EXPECT_FALSE(h.features->settingsAvailable());
    EXPECT_EQ(h.features->phase(), "available");
    EXPECT_EQ(h.features->version(), "1.2.10");
    ASSERT_TRUE(h.features->release().has_value());
    EXPECT_TRUE(h.features->lastCheckTime().has_value());
    EXPECT_EQ(h.host->methods(),
              (QStringList{"capabilities", "desktopSettings", "installedVersion"}));
    // A desktop host runs no status poll.
    drainEvents();
    QTest::qWait(60);
    EXPECT_EQ(h.host->count("updateStatus"), 0);
}

TEST(AppFeatures, ChecksAtMostOncePerInterval) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->initialize());
    ASSERT_EQ(h.feedRequests(), 1);

    h.clock.now += 59'999ms;
    runTask(h.features->check());
    EXPECT_EQ(h.features->message(), "새 확인은 1분마다 할 수 있습니다.");
    EXPECT_EQ(h.features->phase(), "available") << "the phase stays";
    EXPECT_EQ(h.feedRequests(), 1);

    h.clock.now += 1ms;
    runTask(h.features->check());
    EXPECT_EQ(h.feedRequests(), 2);
    EXPECT_EQ(h.features->message(), "");

    // A failed check counts as a check too.
    h.server.reply("GET", "/apps/windows/latest", 500, "{}");
    h.clock.now += 60'000ms;
    runTask(h.features->check());
    EXPECT_EQ(h.features->phase(), "failed");
    h.clock.now += 1'000ms;
    runTask(h.features->check());
    EXPECT_EQ(h.features->message(), "새 확인은 1분마다 할 수 있습니다.");
    EXPECT_EQ(h.feedRequests(), 3);
}

TEST(AppFeatures, InstalledVersionDecidesBetweenAvailableAndCurrent) {
    struct Case {
        const char* installed;
        int build;
        const char* phase;
    };
    for (const Case& c :
         {Case{"1.2.9", 99, "available"}, Case{"1.2.10", 5, "current"},
          Case{"1.2.10", 4, "available"}, Case{"1.10.0", 1, "current"}, Case{"1.2", 1, "failed"}}) {
        FeaturesHarness h;
        h.desktopHost(c.installed, c.build);
        h.publishInstaller();
        runTask(h.features->initialize());
        EXPECT_EQ(h.features->phase(), c.phase) << c.installed << " " << c.build;
        EXPECT_EQ(h.features->release().has_value(), std::string(c.phase) == "available");
    }
}

TEST(AppFeatures, FeedAnswersThatFailTheCheck) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    const Json valid = releaseJson();
    const Case cases[] = {
        {"too large", 200, std::string(16385, ' ')},
        {"moved", 301, "{}"},
        {"not json", 200, "not json"},
        {"bad utf8", 200, "{\"version\":1,\"available\":false,\"x\":\"\xff\"}"},
        {"array", 200, "[]"},
        {"version 2", 200, R"({"version":2,"available":false})"},
        {"version as float", 200, R"({"version":1.0,"available":false})"},
        {"available as text", 200, R"({"version":1,"available":"no"})"},
        {"extra member", 200, R"({"version":1,"available":false,"more":1})"},
        {"available without release", 200, R"({"version":1,"available":true})"},
        {"release on another host", 200,
         Json{{"version", 1},
              {"available", true},
              {"release", releaseJson("https://evil.example/downloads/windows/v1/kivo-vpn-1.exe")}}
             .dump()},
    };
    for (const Case& c : cases) {
        FeaturesHarness h;
        h.desktopHost();
        h.server.reply("GET", "/apps/windows/latest", c.status, c.body);
        runTask(h.features->initialize());
        EXPECT_EQ(h.features->phase(), "failed") << c.name;
        EXPECT_EQ(h.features->message(), AppFeatures::kGenericFailure) << c.name;
        EXPECT_FALSE(h.features->release().has_value()) << c.name;
        EXPECT_FALSE(h.features->busy());
    }
}

TEST(AppFeatures, NoReleaseMeansUnavailableAndForgetsTheOldOne) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->initialize());
    runTask(h.features->download());
    ASSERT_TRUE(h.features->downloaded().has_value());

    // An exactly 16,384-byte answer is still read.
    std::string body = R"({"version":1,"available":false})";
    body.resize(16384, ' ');
    h.server.reply("GET", "/apps/windows/latest", 200, body);
    h.clock.now += 60s;
    runTask(h.features->check());
    EXPECT_EQ(h.features->phase(), "unavailable");
    EXPECT_EQ(h.features->message(), "배포된 Windows 업데이트가 없습니다.");
    EXPECT_FALSE(h.features->release().has_value());
    EXPECT_FALSE(h.features->downloaded().has_value());
    EXPECT_FALSE(h.features->version().has_value());
}

TEST(AppFeatures, DownloadsAndKeepsOnlyAVerifiedInstaller) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->initialize());
    QStringList phases;
    QObject::connect(h.features.get(), &AppFeatures::changed,
                     [&] { phases.append(h.features->phase()); });
    runTask(h.features->download());
    EXPECT_EQ(h.features->phase(), "downloaded");
    EXPECT_TRUE(phases.contains("downloading"));
    ASSERT_TRUE(h.features->downloaded().has_value());
    EXPECT_EQ(*h.features->downloaded(), h.installer);
}

TEST(AppFeatures, AnInstallerThatDiffersFromTheReleaseIsNotKept) {
    struct Case {
        const char* name;
        QByteArray served;
    };
    const QByteArray good(4096, 'k');
    QByteArray sameSizeOtherBytes = good;
    sameSizeOtherBytes[10] = 'x';
    for (const Case& c : {Case{"other digest", sameSizeOtherBytes},
                          Case{"shorter", good.left(4000)}, Case{"longer", good + "more"}}) {
        FeaturesHarness h;
        h.desktopHost();
        h.publishInstaller();
        h.serveInstaller(c.served);
        runTask(h.features->initialize());
        runTask(h.features->download());
        EXPECT_EQ(h.features->phase(), "failed") << c.name;
        EXPECT_FALSE(h.features->downloaded().has_value()) << c.name;
        // The release is still known, so the download can be tried again.
        EXPECT_EQ(h.features->version(), "1.2.10");
    }
}

TEST(AppFeatures, InstallWaitsForTheTunnelToBeDown) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->initialize());
    runTask(h.features->download());
    ASSERT_EQ(h.features->phase(), "downloaded");

    runTask(h.features->install([]() -> QCoro::Task<bool> { co_return false; }));
    EXPECT_EQ(h.features->message(), "VPN 연결 해제를 완료한 후 다시 설치해 주세요.");
    EXPECT_TRUE(h.features->downloaded().has_value());
    EXPECT_EQ(h.host->count("installUpdate"), 0);

    runTask(h.features->install([]() -> QCoro::Task<bool> { co_return true; }));
    EXPECT_EQ(h.features->phase(), "verifying");
    const QStringList methods = h.host->methods();
    ASSERT_GE(methods.size(), 2);
    EXPECT_EQ(methods.mid(methods.size() - 2), (QStringList{"installUpdate", "exit"}));
    const Value& args = h.host->calls()[methods.size() - 2].arguments;
    EXPECT_EQ(*args.find("version"), Value("1.2.10"));
    EXPECT_EQ(*args.find("build"), Value(5));
    EXPECT_EQ(*args.find("sha256"), Value(h.digest(h.installer)));
    EXPECT_EQ(*args.find("bytes"), Value(h.installer));
}

TEST(AppFeatures, InstallWithoutAVerifiedInstallerFails) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->initialize());
    runTask(h.features->install([]() -> QCoro::Task<bool> { co_return true; }));
    EXPECT_EQ(h.features->phase(), "failed");
    EXPECT_EQ(h.host->count("installUpdate"), 0);
}

TEST(AppFeatures, OneOperationAtATime) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->initialize());
    h.host->hold("setStartup");
    auto first = h.features->setStartup(false);
    EXPECT_TRUE(h.features->busy());
    runTask(h.features->setAutoConnect(true));  // ignored while busy
    runTask(h.features->download());            // ignored too
    EXPECT_TRUE(waitUntil([&] { return h.host->count("setStartup") == 1; }));
    h.host->release();
    runTask(std::move(first));
    EXPECT_FALSE(h.features->busy());
    EXPECT_EQ(h.host->count("setAutoConnect"), 0);
    EXPECT_FALSE(h.features->downloaded().has_value());
    const test::AppChannelCall& setStartup =
        h.host->calls()[h.host->methods().indexOf("setStartup")];
    EXPECT_EQ(*setStartup.arguments.find("enabled"), Value(false));
    // The settings are read again afterwards.
    EXPECT_EQ(h.host->methods().last(), "desktopSettings");
}

TEST(AppFeatures, AFailedSettingEndsInTheFailedPhase) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->initialize());
    h.host->fail("setAutoConnect", "not_allowed");
    runTask(h.features->setAutoConnect(true));
    EXPECT_EQ(h.features->phase(), "failed");
    EXPECT_EQ(h.features->message(), "작업을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.");
    EXPECT_FALSE(h.features->busy());
}

TEST(AppFeatures, DesktopStateGoesOnlyToDesktopHosts) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    runTask(h.features->desktopState(true, false, false));
    EXPECT_EQ(h.host->count("desktopState"), 0) << "not before the capabilities are known";
    runTask(h.features->initialize());
    runTask(h.features->desktopState(true, false, true));
    ASSERT_EQ(h.host->count("desktopState"), 1);
    const Value& args = h.host->calls().last().arguments;
    EXPECT_EQ(args, map({{"canConnect", true}, {"canDisconnect", false}, {"connected", true}}));
    // The host has this state already: every poll publishes, only a change is sent.
    runTask(h.features->desktopState(true, false, true));
    EXPECT_EQ(h.host->count("desktopState"), 1);
    h.host->fail("desktopState", "gone");
    EXPECT_THROW(runTask(h.features->desktopState(false, true, true)), PlatformException);
    // A state the host may have missed is sent again.
    EXPECT_THROW(runTask(h.features->desktopState(false, true, true)), PlatformException);
    EXPECT_EQ(h.host->count("desktopState"), 3);
}

TEST(AppFeatures, HostsWithOwnUpdatesArePolledUntilDisposed) {
    FeaturesHarness h;
    h.host->answer("capabilities", map({{"updates", true}}));
    h.host->answer("updateCheck", Value());
    h.host->answer("updateStatus", map({{"phase", "downloading"},
                                        {"version", "3.0.0"},
                                        {"progress", 42},
                                        {"message", Value()}}));
    h.host->answer("updateDownload", Value());
    runTask(h.features->initialize());
    ASSERT_GE(h.host->calls().size(), 2);
    EXPECT_EQ(h.host->calls()[1].method, "updateCheck");
    EXPECT_EQ(h.host->calls()[1].arguments, map({{"manual", false}}));
    EXPECT_EQ(h.features->phase(), "checking");
    EXPECT_EQ(h.feedRequests(), 0);

    ASSERT_TRUE(waitUntil([&] { return h.features->phase() == "downloading"; }));
    EXPECT_EQ(h.features->version(), "3.0.0");
    EXPECT_EQ(h.features->progress(), 42);

    // A malformed status is ignored; a null status means idle.
    h.host->answer("updateStatus", map({{"phase", 7}}));
    const int polls = h.host->count("updateStatus");
    ASSERT_TRUE(waitUntil([&] { return h.host->count("updateStatus") > polls + 1; }));
    EXPECT_EQ(h.features->phase(), "downloading");
    h.host->answer("updateStatus", Value());
    ASSERT_TRUE(waitUntil([&] { return h.features->phase() == "idle"; }));
    EXPECT_EQ(h.features->progress(), std::nullopt);

    runTask(h.features->download());
    EXPECT_EQ(h.host->count("updateDownload"), 1);

    h.features->dispose();
    const int afterDispose = h.host->count("updateStatus");
    QTest::qWait(80);
    EXPECT_EQ(h.host->count("updateStatus"), afterDispose);
}

TEST(AppFeatures, HostActionsReachTheHandlerUntilDisposed) {
    FeaturesHarness h;
    h.desktopHost();
    h.publishInstaller();
    QStringList actions;
    h.features->setActionHandler([&](const QString& a) { actions.append(a); });
    runTask(h.features->initialize());
    MethodChannel hostSide(&h.messenger, AppFeatures::hostCallChannelName());
    EXPECT_EQ(runTask(hostSide.invokeMethod("action", Value("connect"))), Value());
    EXPECT_EQ(runTask(hostSide.invokeMethod("other", Value("x"))), Value());
    EXPECT_EQ(actions, QStringList{"connect"});

    QSignalSpy changes(h.features.get(), &AppFeatures::changed);
    h.features->dispose();
    EXPECT_THROW(runTask(hostSide.invokeMethod("action", Value("exit"))), NotImplementedException);
    EXPECT_EQ(actions, QStringList{"connect"});
    runTask(h.features->check());
    EXPECT_EQ(changes.count(), 0) << "no change notices after dispose";
}

TEST(AppFeatures, DisposedDuringInitialisationStops) {
    FeaturesHarness h;
    h.desktopHost();
    h.host->hold("capabilities");
    auto init = h.features->initialize();
    EXPECT_TRUE(waitUntil([&] { return h.host->count("capabilities") == 1; }));
    h.features->dispose();
    h.host->release();
    runTask(std::move(init));
    EXPECT_EQ(h.host->methods(), QStringList{"capabilities"});
    EXPECT_FALSE(h.features->desktop());
}

TEST(AppFeatures, ACheckOutlivedByItsModelEndsQuietly) {
    FeaturesHarness h;
    h.desktopHost();
    h.server.neverAnswer("GET", "/apps/windows/latest");
    auto init = h.features->initialize();
    ASSERT_TRUE(waitUntil([&] { return h.server.heldCount() == 1; }));
    h.features.reset();
    h.server.releaseHeld();
    EXPECT_NO_THROW(runTask(std::move(init)));
}

}  // namespace
