// The social login views driven as a person would: the provider buttons of the login form,
// the waiting card with its own checks, the linked-accounts screen with its password question,
// what assistive technology hears, and screenshots of the login panel and the waiting card.
#include "client/social_auth_screen.h"

#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/app_theme.h"
#include "social_auth_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::prefixed;
using test::runTask;
using test::waitUntil;

// The default provider list: google and apple are browser-enabled, alipay is listed but not
// browser-enabled, and wechat is absent. The panel test expects the first two buttons enabled and
// the last two disabled, so an unlisted provider and a listed but disabled one end in the same
// state.
const char kProviders[] =
    R"({"schema_version":1,"platform":"macos","providers":[{"provider":"google","browser_enabled":true},{"provider":"apple","browser_enabled":true},{"provider":"alipay","browser_enabled":false}]})";

// What assistive technology reads for a widget.
QString accessibleName(QWidget* widget) {
    // Without an accessible interface this returns an empty name, so a comparison against a
    // label's text fails instead of dereferencing null.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString shotsDir() {
    // KIVO_BIN_DIR is joined to the literal at compile time; mkpath creates any missing parents
    // and also succeeds when the directory already exists.
    const QString dir = QStringLiteral(KIVO_BIN_DIR "/../shots");
    QDir().mkpath(dir);
    return dir;
}

// Lays the widget out 420 pixels wide at its natural height and saves what it draws.
void saveShot(QWidget* widget, const QString& name) {
    // The width is fixed before the height is asked for, so a height-for-width layout (wrapping
    // labels) computes its height for exactly 420 pixels.
    widget->setFixedWidth(420);
    QLayout* layout = widget->layout();
    // Activating the layout first makes the height queries below see the fixed width rather than
    // the old geometry.
    layout->activate();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(420)
                                                   : widget->sizeHint().height();
    // The height never drops below the minimum size hint; if a layout under-reports, content is
    // still not clipped in the shot.
    widget->setFixedHeight(std::max(height, widget->minimumSizeHint().height()));
    // Pending resize and paint events run before grab, or the pixmap could show the old geometry.
    test::drainEvents();
    const QPixmap shot = widget->grab();
    EXPECT_EQ(shot.width(), 420);
    EXPECT_TRUE(shot.save(shotsDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// A page that holds a view as a screen would, with the theme's margins and background.
std::unique_ptr<QWidget> pageWith(QWidget* view) {
    // The role property and WA_StyledBackground let the installed theme style and paint the page's
    // background, which a plain QWidget does not draw otherwise.
    auto page = std::make_unique<QWidget>();
    page->setProperty("kivoRole", QStringLiteral("page"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(20, 20, 20, 20);
    // Reparenting hands ownership of the view to the page, so resetting the returned pointer
    // deletes the view too; the fixture's raw panel pointer is valid only while page lives.
    view->setParent(page.get());
    column->addWidget(view);
    return page;
}

class SocialViewsTest : public ::testing::Test {
protected:
    // The theme is installed once for the whole suite, before any test builds a widget.
    static void SetUpTestSuite() { theme::install(qApp); }

    // Members are built in declaration order, so service and its server exist before the options
    // and the api use them. The api gets the session store, and the auth object gets the recording
    // browser, the "macos" platform, the attempt store and the manual clock.
    SocialViewsTest() {
        GatewayApi::Options options = test::testOptions(service.server);
        api = std::make_unique<GatewayApi>(service.server.origin(), sessions.reader(),
                                           sessions.writer(), options);
        auth = std::make_unique<SocialAuth>(api.get(), browser.opener(), QStringLiteral("macos"),
                                            attempts.reader(), attempts.writer(), clock.clock());
        service.server.reply("GET", prefixed("social/providers"), 200, kProviders);
        // By default every completion answer says the attempt is still pending, so a check keeps
        // the attempt open until a test installs another answer.
        service.answerComplete(200, R"({"pending":true,"retry_after":5})");
    }

    void signIn() {
        // ASSERT_TRUE in a void helper only returns from the helper; callers such as
        // SocialAccountsTest's constructor keep running after a failed sign-in.
        sessions.stored = test::storedSession("access-1", "refresh-1");
        runTask(api->restore());
        ASSERT_TRUE(api->session());
    }

    // Shows the login panel on a page and waits until it has read the providers.
    SocialLoginPanel* showPanel() {
        panel = new SocialLoginPanel(auth.get());
        page = pageWith(panel);
        page->show();
        // Waiting for exactly one providers request as well as the end of loading keeps a test
        // from acting on a panel that has not yet read its list.
        EXPECT_TRUE(
            waitUntil([&] { return !panel->isLoading() && requests("social/providers") == 1; }));
        return panel;
    }

    int requests(const std::string& path) const {
        return service.server.requestCount(prefixed(path));
    }

    QStringList buttonTexts() const {
        QStringList texts;
        // Texts follow the order of kSocialProviders, so expected lists must use the same order
        // (google, apple, wechat, alipay in the tests below).
        for (SocialProvider provider : kSocialProviders) {
            texts << panel->providerButton(provider)->text();
        }
        return texts;
    }

    static QLabel* visibleLabelWith(QWidget* root, const QString& text) {
        for (QLabel* label : root->findChildren<QLabel*>()) {
            // isVisibleTo(root) ignores labels hidden inside root even when their text matches;
            // the first visible match wins.
            if (theme::plainText(label) == text && label->isVisibleTo(root))
                return label;
        }
        return nullptr;
    }

    // Destruction runs in reverse order: page (and with it the panel) goes first, then auth and
    // api, and only then the stores whose lambdas capture them, so no callback outlives its
    // target.
    test::SocialServer service;
    test::SessionStore sessions;
    test::AttemptStore attempts;
    test::BrowserRecorder browser;
    test::ManualClock clock;
    std::unique_ptr<GatewayApi> api;
    std::unique_ptr<SocialAuth> auth;
    std::unique_ptr<QWidget> page;
    SocialLoginPanel* panel = nullptr;
};

// --- Login panel
// -----------------------------------------------------------------------------------

TEST_F(SocialViewsTest, PanelListsEveryProviderAndEnablesOnlyTheOffered) {
    // This route replaces the fixture's immediate reply and sleeps 150 ms on the server thread, so
    // the loading state lasts long enough to be observed.
    service.server.route("GET", prefixed("social/providers"),
                         [](const httplib::Request&, httplib::Response& res) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(150));
                             res.set_content(kProviders, "application/json");
                         });
    panel = new SocialLoginPanel(auth.get());
    page = pageWith(panel);
    page->show();
    // The progress label is looked up only once loading has begun, and its accessible name must
    // match what is shown.
    EXPECT_TRUE(waitUntil([&] { return panel->isLoading(); }));
    QLabel* progress =
        visibleLabelWith(page.get(), QStringLiteral("로그인 방식을 확인하는 중입니다"));
    ASSERT_TRUE(progress);
    EXPECT_EQ(accessibleName(progress), progress->text());
    EXPECT_TRUE(waitUntil([&] { return !panel->isLoading(); }));

    EXPECT_TRUE(visibleLabelWith(page.get(), QStringLiteral("연결한 계정으로 로그인")));
    EXPECT_TRUE(
        visibleLabelWith(page.get(), QStringLiteral("기존 KIVO 계정에 연결한 로그인 방식입니다.")));
    EXPECT_FALSE(visibleLabelWith(page.get(), QStringLiteral("로그인 방식을 확인하는 중입니다")));
    // Wechat (missing from the list) and alipay (browser_enabled false) both get the suffixed text
    // and a disabled button.
    EXPECT_EQ(buttonTexts(),
              (QStringList{"Google로 로그인", "Apple로 로그인", "위챗으로 로그인 · 준비 중",
                           "Alipay로 로그인 · 준비 중"}));
    // Flags are indexed in kSocialProviders order, matching the button texts above.
    const std::vector<bool> enabled = {true, true, false, false};
    for (std::size_t i = 0; i < kSocialProviders.size(); ++i) {
        QPushButton* button = panel->providerButton(kSocialProviders[i]);
        EXPECT_EQ(button->isEnabled(), enabled[i]) << i;
        EXPECT_EQ(button->accessibleName(), button->text());
        // Each button must be at least 48 pixels tall.
        EXPECT_GE(button->height(), 48);
    }
    // No attempt exists yet, so the waiting card's reopen button stays hidden.
    EXPECT_FALSE(panel->pendingCard()->reopenButton()->isVisibleTo(page.get()));
    saveShot(page.get(), QStringLiteral("social_login_panel"));
}

TEST_F(SocialViewsTest, PanelShowsALoadErrorAndOffersNoProvider) {
    // A 503 from the providers route becomes the generic error sentence, and no provider can be
    // pressed.
    service.server.reply("GET", prefixed("social/providers"), 503, R"({"error":"maintenance"})");
    showPanel();
    EXPECT_EQ(panel->errorText(),
              QStringLiteral("계정 인증을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));
    EXPECT_TRUE(visibleLabelWith(page.get(), panel->errorText()));
    for (SocialProvider provider : kSocialProviders) {
        EXPECT_FALSE(panel->providerButton(provider)->isEnabled());
    }
}

TEST_F(SocialViewsTest, PressingAProviderOpensTheBrowserAndShowsTheWaitingCard) {
    showPanel();
    // The click goes through the real button; the browser recorder appends the URL after its 1 ms
    // delay, hence the wait.
    QTest::mouseClick(panel->providerButton(SocialProvider::google), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return browser.opened.size() == 1; }));
    // Draining events lets the card's visibility catch up before the labels are looked for.
    test::drainEvents();

    EXPECT_TRUE(visibleLabelWith(page.get(), QStringLiteral("Google 인증 대기")));
    EXPECT_TRUE(visibleLabelWith(page.get(), QStringLiteral("브라우저에서 인증한 뒤 돌아오세요.")));
    SocialPendingCard* card = panel->pendingCard();
    for (QPushButton* button : {card->reopenButton(), card->checkButton(), card->cancelButton()}) {
        EXPECT_TRUE(button->isVisibleTo(page.get()));
        EXPECT_TRUE(button->isEnabled());
        EXPECT_GE(button->height(), 48);
    }
    EXPECT_EQ(card->reopenButton()->text(), QStringLiteral("브라우저 다시 열기"));
    EXPECT_EQ(card->checkButton()->text(), QStringLiteral("완료 확인"));
    EXPECT_EQ(card->cancelButton()->text(), QStringLiteral("대기 종료"));
    // One attempt at a time.
    for (SocialProvider provider : kSocialProviders) {
        EXPECT_FALSE(panel->providerButton(provider)->isEnabled());
    }
    saveShot(page.get(), QStringLiteral("social_pending_card"));

    // Cancelling both clears the stored attempt (a nullopt write) and hides the card; the wait
    // needs both.
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil(
        [&] { return !attempts.stored && !card->cancelButton()->isVisibleTo(page.get()); }));
    test::drainEvents();
    EXPECT_FALSE(card->reopenButton()->isVisibleTo(page.get()));
    EXPECT_TRUE(panel->providerButton(SocialProvider::google)->isEnabled());
    EXPECT_FALSE(attempts.stored);
}

TEST_F(SocialViewsTest, WithoutABrowserTheCardStaysAndThePanelSaysWhy) {
    // The opener throws browser_unavailable, but the attempt already exists, so the card stays and
    // only the panel's error changes.
    browser.unavailable = true;
    showPanel();
    QTest::mouseClick(panel->providerButton(SocialProvider::apple), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !panel->errorText().isEmpty(); }));
    EXPECT_EQ(
        panel->errorText(),
        QStringLiteral("브라우저를 열지 못했습니다. 브라우저를 확인하고 다시 시도해 주세요."));
    test::drainEvents();
    EXPECT_TRUE(visibleLabelWith(page.get(), QStringLiteral("Apple 인증 대기")));

    // Reopening uses the same waiting attempt, not a new challenge.
    browser.unavailable = false;
    QTest::mouseClick(panel->pendingCard()->reopenButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return browser.opened.size() == 1; }));
    // The browser took it this time: the old sentence is gone.
    EXPECT_TRUE(panel->errorText().isEmpty());
    EXPECT_FALSE(visibleLabelWith(
        page.get(),
        QStringLiteral("브라우저를 열지 못했습니다. 브라우저를 확인하고 다시 시도해 주세요.")));
}

TEST_F(SocialViewsTest, TheCardsCheckCompletesTheLogin) {
    showPanel();
    QSignalSpy completed(panel, &SocialLoginPanel::completed);
    // The attempt is started through auth directly rather than the button; the card still picks it
    // up.
    runTask(auth->start(SocialProvider::google));
    SocialPendingCard* card = panel->pendingCard();

    // This check gets the fixture's pending answer, so the attempt survives with no error and no
    // completion.
    runTask(card->check());
    EXPECT_TRUE(auth->attempt());
    EXPECT_TRUE(card->errorText().isEmpty());
    EXPECT_EQ(completed.count(), 0);

    // From here the completion route answers with tokens, so the next check finishes the login.
    service.answerComplete(200, test::tokensJson());
    QTest::mouseClick(card->checkButton(), Qt::LeftButton);
    // isChecking is already true right after the click, before the answer arrives, and cancel
    // stays disabled while the check runs.
    EXPECT_TRUE(card->isChecking());
    EXPECT_FALSE(card->cancelButton()->isEnabled());
    EXPECT_TRUE(visibleLabelWith(page.get(), QStringLiteral("인증 결과를 확인하는 중입니다")));
    EXPECT_TRUE(waitUntil([&] { return completed.count() == 1; }));
    EXPECT_TRUE(api->session());
    EXPECT_FALSE(card->reopenButton()->isVisibleTo(page.get()));
}

TEST_F(SocialViewsTest, AnEndedAttemptLeavesOnlyItsError) {
    showPanel();
    runTask(auth->start(SocialProvider::google));
    // A 410 with social_challenge_expired ends the attempt: the card keeps only the expired
    // sentence and hides its check button.
    service.answerComplete(410, R"({"error":"social_challenge_expired"})");
    runTask(panel->pendingCard()->check());
    EXPECT_FALSE(auth->attempt());
    const QString expired = QStringLiteral("인증 시간이 지났습니다. 다시 시작해 주세요.");
    EXPECT_EQ(panel->pendingCard()->errorText(), expired);
    QLabel* error = visibleLabelWith(page.get(), expired);
    ASSERT_TRUE(error);
    EXPECT_EQ(accessibleName(error), expired);
    EXPECT_FALSE(panel->pendingCard()->checkButton()->isVisibleTo(page.get()));
}

TEST_F(SocialViewsTest, TheCardChecksByItselfOnlyInTheForeground) {
    showPanel();
    runTask(auth->start(SocialProvider::google));
    SocialPendingCard* card = panel->pendingCard();
    bool foreground = false;
    // The probe reads a local flag, so the test decides what counts as foreground; the 20 ms
    // interval makes several timer ticks fit in the 150 ms wait.
    card->setForegroundProbe([&] { return foreground; });
    card->setCheckInterval(std::chrono::milliseconds(20));

    QTest::qWait(150);
    EXPECT_EQ(requests("social/complete"), 0);

    foreground = true;
    // At least two requests prove the timer repeats rather than firing once.
    EXPECT_TRUE(waitUntil([&] { return requests("social/complete") >= 2; }));
    foreground = false;
    // The result is not asserted; this waits out any in-flight check before sampling the request
    // count.
    test::waitUntil([&] { return !card->isChecking(); });
    const int checked = requests("social/complete");
    QTest::qWait(150);
    EXPECT_EQ(requests("social/complete"), checked);

    // Coming back to the foreground checks at once.
    card->setCheckInterval(std::chrono::hours(1));
    // Emitting the application's state signal directly stands in for the window coming back to the
    // front.
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(waitUntil([&] { return requests("social/complete") == checked + 1; }));
    EXPECT_TRUE(waitUntil([&] { return !card->isChecking(); }));
    EXPECT_EQ(SocialPendingCard::kCheckInterval, std::chrono::milliseconds(6000));
}

// The sign-in view's card lives as long as the window: its periodic check runs only while an
// attempt waits, whichever way the attempt ends.
TEST_F(SocialViewsTest, TheCardSchedulesChecksOnlyWhileAnAttemptWaits) {
    showPanel();
    SocialPendingCard* card = panel->pendingCard();
    // Before any attempt the card has no checks scheduled.
    EXPECT_FALSE(card->checksScheduled());

    QTest::mouseClick(panel->providerButton(SocialProvider::google), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return card->checksScheduled(); }));
    QTest::mouseClick(card->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !auth->attempt() && !card->checksScheduled(); }));
    // A shorter interval set meanwhile does not start it either.
    card->setForegroundProbe([] { return true; });
    // Shortening the interval and reporting foreground do not schedule checks on their own while
    // no attempt waits.
    card->setCheckInterval(std::chrono::milliseconds(20));
    EXPECT_FALSE(card->checksScheduled());

    // The next attempt is checked by the timer again, and ends by its answer.
    service.answerComplete(410, R"({"error":"social_challenge_expired"})");
    runTask(auth->start(SocialProvider::google));
    // Checks are scheduled as soon as start returns.
    EXPECT_TRUE(card->checksScheduled());
    EXPECT_TRUE(waitUntil([&] { return !auth->attempt() && !card->checksScheduled(); }));
}

// --- Linked accounts screen and the password question
// ---------------------------------------------

class SocialAccountsTest : public SocialViewsTest {
protected:
    SocialAccountsTest() {
        // The screen is for a signed-in account, so the session is restored before the links route
        // and the screen exist.
        signIn();
        // Apple is linked and google is not; wechat and alipay are absent from the list.
        service.server.reply(
            "GET", prefixed("social/links"), 200,
            R"({"links":[{"provider":"apple","linked":true},{"provider":"google","linked":false}]})");
        screen = std::make_unique<SocialAccountsScreen>(auth.get(),
                                                        QString::fromLatin1(test::kAccountId));
        screen->resize(420, 760);
        screen->show();
        EXPECT_TRUE(waitUntil([&] { return !screen->isBusy() && requests("social/links") == 1; }));
    }

    SocialPasswordDialog* openDialog(SocialProvider provider) {
        QTest::mouseClick(screen->actionButton(provider), Qt::LeftButton);
        SocialPasswordDialog* dialog = nullptr;
        // The wait's result is ignored; on timeout dialog stays null, which each caller catches
        // with ASSERT_TRUE.
        waitUntil([&] {
            dialog = screen->findChild<SocialPasswordDialog*>();
            return dialog != nullptr && dialog->isVisible();
        });
        return dialog;
    }

    std::unique_ptr<SocialAccountsScreen> screen;
};

TEST_F(SocialAccountsTest, ShowsEachProvidersState) {
    const std::vector<std::tuple<SocialProvider, QString, QString, bool>> rows = {
        {SocialProvider::google, "연결되지 않음", "연결", true},
        {SocialProvider::apple, "연결됨", "연결 해제", true},
        {SocialProvider::wechat, "연결 준비 중", "연결", false},
        {SocialProvider::alipay, "연결 준비 중", "연결", false},
    };
    for (const auto& [provider, status, action, enabled] : rows) {
        // SCOPED_TRACE puts the provider's name on any failure inside this row.
        SCOPED_TRACE(socialProviderName(provider).toStdString());
        EXPECT_EQ(screen->statusLabel(provider)->text(), status);
        EXPECT_EQ(screen->actionButton(provider)->text(), action);
        EXPECT_EQ(screen->actionButton(provider)->isEnabled(), enabled);
        EXPECT_FALSE(screen->actionButton(provider)->accessibleName().isEmpty());
    }
    EXPECT_TRUE(visibleLabelWith(screen.get(), QStringLiteral("연결한 로그인 계정")));
    EXPECT_TRUE(visibleLabelWith(
        screen.get(), QStringLiteral("연결하거나 해제할 때 KIVO 비밀번호를 확인합니다.")));
    EXPECT_EQ(screen->reloadButton()->text(), QStringLiteral("새로고침"));
    test::drainEvents();
    // Unlike saveShot, neither the size nor the save result is checked here.
    screen->grab().save(shotsDir() + QStringLiteral("/social_accounts_screen.png"));
}

TEST_F(SocialAccountsTest, LinkingAsksForThePasswordFirst) {
    SocialPasswordDialog* dialog = openDialog(SocialProvider::google);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Google 연결"));
    EXPECT_TRUE(visibleLabelWith(
        dialog, QStringLiteral("현재 KIVO 비밀번호를 확인한 뒤 브라우저에서 인증합니다.")));
    // Focus starts in the password edit, which masks its input.
    EXPECT_EQ(dialog->focusWidget(), dialog->field()->edit());
    EXPECT_EQ(dialog->field()->edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog->field()->edit()->accessibleName(), QStringLiteral("현재 KIVO 비밀번호"));

    // Confirming with an empty field keeps the dialog open and shows the field's error.
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->field()->error(), QStringLiteral("비밀번호를 입력해 주세요."));
    EXPECT_TRUE(dialog->isVisible());
    test::drainEvents();
    dialog->grab().save(shotsDir() + QStringLiteral("/social_password_dialog.png"));
    QTest::keyClicks(dialog->field()->edit(), QStringLiteral("pw 1"));
    // Typing clears the earlier error.
    EXPECT_FALSE(dialog->field()->error());
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);

    EXPECT_TRUE(waitUntil([&] { return browser.opened.size() == 1; }));
    // back() needs at least one challenge body; the browser having opened implies the challenge
    // was sent.
    const json body = service.challengeBodies().back();
    EXPECT_EQ(body["purpose"], "link");
    EXPECT_EQ(body["password"], "pw 1");
    ASSERT_TRUE(auth->attempt());
    // A link attempt carries the signed-in account's id.
    EXPECT_EQ(auth->attempt()->accountId, QString::fromLatin1(test::kAccountId));
    test::drainEvents();
    EXPECT_TRUE(visibleLabelWith(screen.get(), QStringLiteral("Google 인증 대기")));
    // While the link attempt waits, the other provider's action is disabled.
    EXPECT_FALSE(screen->actionButton(SocialProvider::apple)->isEnabled());

    // The card polls for this account; the link's completion reloads the screen.
    service.answerComplete(200, R"({"provider":"google","linked":true})");
    // The reloaded list shows google linked; the completed link makes the screen fetch links a
    // second time.
    service.server.reply(
        "GET", prefixed("social/links"), 200,
        R"({"links":[{"provider":"apple","linked":true},{"provider":"google","linked":true}]})");
    runTask(screen->pendingCard()->check());
    EXPECT_TRUE(waitUntil([&] { return requests("social/links") == 2 && !screen->isBusy(); }));
    EXPECT_EQ(screen->statusLabel(SocialProvider::google)->text(), QStringLiteral("연결됨"));
}

TEST_F(SocialAccountsTest, UnlinkingSendsThePasswordAndReloads) {
    SocialPasswordDialog* dialog = openDialog(SocialProvider::apple);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Apple 연결 해제"));
    EXPECT_TRUE(
        visibleLabelWith(dialog, QStringLiteral("이 계정으로 새로 로그인할 수 없게 됩니다. KIVO "
                                                "비밀번호 로그인은 사용할 수 있습니다.")));
    // The delayed unlink reply keeps the screen busy long enough to check its progress text and
    // disabled buttons.
    service.server.route(
        "POST", prefixed("social/unlink"), [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            res.set_content(R"({"provider":"apple","linked":false})", "application/json");
        });
    service.server.reply("GET", prefixed("social/links"), 200,
                         R"({"links":[{"provider":"apple","linked":false}]})");
    QTest::keyClicks(dialog->field()->edit(), QStringLiteral("secret"));
    // Return confirms the dialog just like the confirm button.
    QTest::keyClick(dialog->field()->edit(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return screen->isBusy(); }));
    EXPECT_EQ(screen->progressText(), QStringLiteral("계정 연결을 해제하는 중입니다"));
    EXPECT_FALSE(screen->reloadButton()->isEnabled());
    EXPECT_FALSE(screen->backButton()->isEnabled());

    EXPECT_TRUE(waitUntil([&] { return requests("social/links") == 2 && !screen->isBusy(); }));
    EXPECT_EQ(requests("social/unlink"), 1);
    for (const auto& request : service.server.requests()) {
        if (request.path != prefixed("social/unlink"))
            continue;
        // json here is ordered_json, whose equality also compares key order, so the body must be
        // exactly provider then password.
        EXPECT_EQ(json::parse(request.body), (json{{"provider", "apple"}, {"password", "secret"}}));
    }
    EXPECT_EQ(screen->statusLabel(SocialProvider::apple)->text(), QStringLiteral("연결되지 않음"));
}

TEST_F(SocialAccountsTest, ACancelledQuestionDoesNothing) {
    SocialPasswordDialog* dialog = openDialog(SocialProvider::google);
    ASSERT_TRUE(dialog);
    QTest::keyClicks(dialog->field()->edit(), QStringLiteral("typed"));
    // Cancelling after typing sends no challenge and leaves the screen idle; Escape below does the
    // same for an unlink.
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    test::drainEvents();
    EXPECT_TRUE(service.challengeBodies().empty());
    EXPECT_FALSE(screen->isBusy());

    dialog = openDialog(SocialProvider::apple);
    ASSERT_TRUE(dialog);
    QTest::keyClick(dialog->field()->edit(), Qt::Key_Escape);
    test::drainEvents();
    EXPECT_EQ(requests("social/unlink"), 0);
}

TEST_F(SocialAccountsTest, AWrongPasswordIsShownAsItsSentence) {
    // A 401 invalid_credentials on the challenge shows as the screen's password sentence; no
    // attempt is created and the action can be pressed again.
    service.server.reply("POST", prefixed("social/challenge"), 401,
                         R"({"error":"invalid_credentials"})");
    SocialPasswordDialog* dialog = openDialog(SocialProvider::google);
    ASSERT_TRUE(dialog);
    QTest::keyClicks(dialog->field()->edit(), QStringLiteral("wrong"));
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !screen->errorText().isEmpty(); }));
    EXPECT_EQ(screen->errorText(), QStringLiteral("현재 KIVO 비밀번호를 확인해 주세요."));
    EXPECT_FALSE(auth->attempt());
    EXPECT_TRUE(screen->actionButton(SocialProvider::google)->isEnabled());
}

}  // namespace
}  // namespace kivo
