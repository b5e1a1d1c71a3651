// The settings page against a scripted app channel: what each row shows, when it can be used
// and what it asks of the host.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "client/app_channel_fixture.h"
#include "client/app_settings_screen.h"
#include "client/app_theme.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::AppChannelScript;
using kivo::test::map;
using kivo::test::runTask;
using kivo::test::waitUntil;
using namespace std::chrono_literals;

namespace {

Value desktopSettings(bool startup, bool autoConnect, bool available) {
    return map({{"startup", startup},
                {"autoConnect", autoConnect},
                {"startupLaunch", false},
                {"available", available}});
}

Value updateStatus(const char* phase, std::optional<QString> version = std::nullopt,
                   std::optional<int> progress = std::nullopt, const char* message = nullptr) {
    return map({{"phase", Value(phase)},
                {"version", version ? Value(*version) : Value()},
                {"progress", progress ? Value(*progress) : Value()},
                {"message", message ? Value(message) : Value()}});
}

// A page over a model that talks to a scripted host.
struct Page {
    explicit Page(bool desktop, bool updates) : host(&messenger) {
        host.answer("capabilities", map({{"desktop", desktop}, {"updates", updates}}));
        host.answer("desktopSettings", desktopSettings(true, false, true));
        host.answer("setStartup", Value());
        host.answer("setAutoConnect", Value());
        host.answer("updateCheck", Value());
        host.answer("updateDownload", Value());
        host.answer("updateInstall", Value());
        host.answer("updateStatus", updateStatus("idle"));
        AppFeatures::Options options;
        // Status reads happen when a test asks for them, not on a timer.
        options.statusInterval = std::chrono::hours(1);
        features = std::make_unique<AppFeatures>(&messenger, options);
        runTask(features->initialize());
        screen = std::make_unique<AppSettingsScreen>(
            features.get(), [this] { return canAutoConnect; },
            [this]() -> QCoro::Task<bool> { return stop(); });
        screen->resize(420, 760);
        screen->show();
    }
    ~Page() {
        screen.reset();
        features.reset();
    }
    QCoro::Task<bool> stop() {
        ++stopRequests;
        co_return tunnelDown;
    }
    // The host reports a new update status and the model reads it.
    void status(Value value) {
        host.answer("updateStatus", std::move(value));
        runTask(features->refresh());
    }
    QString title() const { return screen->statusLabel()->text(); }
    bool shown(QWidget* w) const { return w->isVisibleTo(screen.get()); }

    BinaryMessenger messenger;
    AppChannelScript host;
    std::unique_ptr<AppFeatures> features;
    std::unique_ptr<AppSettingsScreen> screen;
    bool canAutoConnect = true;
    bool tunnelDown = true;
    int stopRequests = 0;
};

TEST(AppSettingsScreen, StatusTitleForEveryPhase) {
    struct Case {
        const char* phase;
        std::optional<QString> version;
        std::optional<int> progress;
        const char* title;
    };
    const Case cases[] = {
        {"checking", {}, {}, "업데이트 확인 중"},
        {"available", QStringLiteral("1.2.10"), {}, "새 버전 1.2.10"},
        {"available", {}, {}, "새 버전 "},
        {"downloading", {}, {}, "다운로드 중"},
        {"downloading", {}, 42, "다운로드 중 · 42%"},
        {"verifying", {}, {}, "설치 파일 확인 중"},
        {"downloaded", {}, {}, "설치 준비 완료"},
        {"permission", {}, {}, "설치 허용이 필요합니다"},
        {"current", {}, {}, "최신 버전입니다"},
        {"unavailable", {}, {}, "배포된 업데이트가 없습니다"},
        {"failed", {}, {}, "다시 시도해 주세요"},
        {"idle", {}, {}, "앱 업데이트"},
        {"staged_by_host", {}, {}, "앱 업데이트"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppSettingsScreen::statusTitle(c.phase, c.version, c.progress), c.title)
            << c.phase;
    }
}

TEST(AppSettingsScreen, DesktopRowsFollowTheHostSettings) {
    Page p(true, false);
    EXPECT_TRUE(p.shown(p.screen->desktopSection()));
    EXPECT_FALSE(p.shown(p.screen->updateSection()));
    QCheckBox* startup = p.screen->startupSwitch();
    QCheckBox* autoConnect = p.screen->autoConnectSwitch();
    EXPECT_EQ(startup->text(), "Windows 로그인 시 자동 실행");
    EXPECT_TRUE(startup->isChecked());
    EXPECT_TRUE(startup->isEnabled());
    EXPECT_EQ(p.screen->startupSubtitle()->text(), "창을 닫아도 트레이에서 사용할 수 있습니다.");
    EXPECT_EQ(autoConnect->text(), "자동 실행 후 VPN 연결");
    EXPECT_EQ(autoConnect->accessibleDescription(),
              "저장된 로그인과 유효한 이용권이 있을 때 연결합니다.");
    EXPECT_FALSE(autoConnect->isChecked());
    EXPECT_TRUE(autoConnect->isEnabled());
    EXPECT_FALSE(p.shown(p.screen->messageLabel()));

    // Turning start at login off asks the host, then reads the settings again and redraws.
    p.host.hold("setStartup");
    QTest::mouseClick(startup, Qt::LeftButton);
    // While the model works, both switches wait and show the stored values.
    EXPECT_FALSE(startup->isEnabled());
    EXPECT_FALSE(autoConnect->isEnabled());
    EXPECT_TRUE(startup->isChecked());
    p.host.answer("desktopSettings", desktopSettings(false, true, true));
    ASSERT_TRUE(waitUntil([&] { return p.host.count("setStartup") == 1; }));
    p.host.release();
    ASSERT_TRUE(waitUntil([&] { return !p.features->busy(); }));
    EXPECT_EQ(*p.host.calls()[p.host.methods().indexOf("setStartup")].arguments.find("enabled"),
              Value(false));
    EXPECT_EQ(p.host.methods().last(), "desktopSettings");
    EXPECT_FALSE(startup->isChecked());
    EXPECT_TRUE(startup->isEnabled());
    // With start at login off, auto-connect shows its stored value but cannot be changed.
    EXPECT_TRUE(autoConnect->isChecked());
    EXPECT_FALSE(autoConnect->isEnabled());
}

TEST(AppSettingsScreen, AutoConnectNeedsStartupAndAnAccountThatMayConnect) {
    Page p(true, false);
    QCheckBox* autoConnect = p.screen->autoConnectSwitch();
    ASSERT_TRUE(autoConnect->isEnabled());
    QTest::mouseClick(autoConnect, Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return p.host.count("setAutoConnect") == 1 && !p.features->busy(); }));
    EXPECT_EQ(*p.host.calls()[p.host.methods().indexOf("setAutoConnect")].arguments.find("enabled"),
              Value(true));

    // Without a signed-in account with access, the switch is off limits at the next redraw.
    p.canAutoConnect = false;
    runTask(p.features->loadSettings());
    EXPECT_FALSE(autoConnect->isEnabled());
    EXPECT_TRUE(p.screen->startupSwitch()->isEnabled());
}

TEST(AppSettingsScreen, StartupThatCannotBeChangedSaysWhere) {
    Page p(true, false);
    p.host.answer("desktopSettings", desktopSettings(false, false, false));
    runTask(p.features->loadSettings());
    EXPECT_FALSE(p.screen->startupSwitch()->isEnabled());
    EXPECT_EQ(p.screen->startupSubtitle()->text(),
              "정식 설치 경로에 설치한 앱에서 사용할 수 있습니다.");
    EXPECT_EQ(p.screen->startupSwitch()->accessibleDescription(),
              "정식 설치 경로에 설치한 앱에서 사용할 수 있습니다.");
}

TEST(AppSettingsScreen, AFailedSettingShowsTheMessage) {
    Page p(true, false);
    p.host.fail("setStartup", "startup_unavailable");
    QTest::mouseClick(p.screen->startupSwitch(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !p.features->busy(); }));
    EXPECT_TRUE(p.shown(p.screen->messageLabel()));
    EXPECT_EQ(theme::plainText(p.screen->messageLabel()), AppFeatures::kGenericFailure);
    // The switch still shows what the host holds.
    EXPECT_TRUE(p.screen->startupSwitch()->isChecked());
}

TEST(AppSettingsScreen, UpdateButtonsFollowThePhase) {
    Page p(false, true);
    EXPECT_FALSE(p.shown(p.screen->desktopSection()));
    EXPECT_TRUE(p.shown(p.screen->updateSection()));
    struct Case {
        const char* phase;
        std::optional<QString> version;
        bool download;
        bool install;
    };
    const Case cases[] = {
        {"idle", {}, false, false},
        {"available", QStringLiteral("2.0.0"), true, false},
        // After a failed download both the check and the download are offered.
        {"failed", QStringLiteral("2.0.0"), true, false},
        {"failed", {}, false, false},
        {"downloaded", QStringLiteral("2.0.0"), false, true},
        {"permission", QStringLiteral("2.0.0"), false, true},
        {"current", {}, false, false},
        {"unavailable", {}, false, false},
    };
    for (const Case& c : cases) {
        p.status(updateStatus(c.phase, c.version));
        SCOPED_TRACE(c.phase);
        EXPECT_TRUE(p.shown(p.screen->checkButton()));
        EXPECT_TRUE(p.screen->checkButton()->isEnabled());
        EXPECT_EQ(p.shown(p.screen->downloadButton()), c.download);
        EXPECT_TRUE(p.screen->downloadButton()->isEnabled());
        EXPECT_EQ(p.shown(p.screen->installButton()), c.install);
        EXPECT_FALSE(p.shown(p.screen->progressBar()));
    }
}

TEST(AppSettingsScreen, WhileADownloadRunsEveryButtonWaitsAndTheBarShowsTheShare) {
    Page p(false, true);
    p.status(updateStatus("available", QStringLiteral("2.0.0")));
    ASSERT_TRUE(p.shown(p.screen->downloadButton()));
    QTest::mouseClick(p.screen->downloadButton(), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return p.host.count("updateDownload") == 1 && !p.features->busy(); }));

    p.status(updateStatus("downloading", QStringLiteral("2.0.0"), 42));
    EXPECT_EQ(p.title(), "다운로드 중 · 42%");
    QProgressBar* bar = p.screen->progressBar();
    EXPECT_TRUE(p.shown(bar));
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 42);
    EXPECT_FALSE(p.screen->checkButton()->isEnabled());

    // Without a share the bar shows activity only.
    p.status(updateStatus("checking"));
    EXPECT_TRUE(p.shown(bar));
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_FALSE(p.screen->checkButton()->isEnabled());

    // A host message is shown below.
    p.status(updateStatus("failed", QStringLiteral("2.0.0"), std::nullopt, "서명이 다릅니다."));
    EXPECT_EQ(theme::plainText(p.screen->messageLabel()), "서명이 다릅니다.");
    EXPECT_TRUE(p.screen->downloadButton()->isEnabled());
}

TEST(AppSettingsScreen, CheckAndInstallReachTheHost) {
    Page p(false, true);
    // The check at start left the phase "checking" until the host reports otherwise.
    EXPECT_FALSE(p.screen->checkButton()->isEnabled());
    p.status(updateStatus("current"));
    ASSERT_TRUE(p.screen->checkButton()->isEnabled());
    QTest::mouseClick(p.screen->checkButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return p.host.count("updateCheck") == 2 && !p.features->busy(); }));
    EXPECT_EQ(*p.host.calls()[p.host.methods().lastIndexOf("updateCheck")].arguments.find("manual"),
              Value(true));
    EXPECT_EQ(p.title(), "업데이트 확인 중");

    // The install first brings the tunnel down; when it stays up nothing is installed.
    p.status(updateStatus("downloaded", QStringLiteral("2.0.0")));
    p.tunnelDown = false;
    QTest::mouseClick(p.screen->installButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return p.stopRequests == 1 && !p.features->busy(); }));
    EXPECT_EQ(p.host.count("updateInstall"), 0);
    EXPECT_EQ(theme::plainText(p.screen->messageLabel()), AppFeatures::kDisconnectBeforeInstall);

    p.tunnelDown = true;
    QTest::mouseClick(p.screen->installButton(), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return p.host.count("updateInstall") == 1 && !p.features->busy(); }));
    EXPECT_EQ(p.stopRequests, 2);
}

TEST(AppSettingsScreen, Screenshots) {
    QDir().mkpath(QStringLiteral(KIVO_BIN_DIR "/../screens"));
    const auto save = [](QWidget* page, const char* name) {
        test::drainEvents();
        const QImage shot = page->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(QStringLiteral(KIVO_BIN_DIR "/../screens/%1.png").arg(name)));
    };
    {
        // A desktop host without updates, as on Linux.
        Page p(true, false);
        save(p.screen.get(), "app-settings-desktop");
    }
    {
        Page p(false, true);
        p.status(updateStatus("downloading", QStringLiteral("1.3.0"), 64));
        save(p.screen.get(), "app-settings-updates");
    }
}

}  // namespace
