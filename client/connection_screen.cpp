/*
 * Builds and drives the main window's screen. A stack holds a loading view, an optional
 * introduction and a page whose body switches between a sign-in form and a connection card; a side
 * menu is added on first use. The ConnectionController keeps all connection state, and each change
 * it signals calls render, which picks the view to show and hands only changed values to the
 * widgets. User actions and desktop-feature actions go to the controller, most of them wrapped in
 * its _perform so that busy state, progress and errors show the same way. Pages pushed on the
 * navigator hold QPointer guards and the session generation taken when they opened, because the
 * screen or the session may be gone by the time they finish.
 */
#include "client/connection_screen.h"
#include "embedding/channel_errors.h"

#include <QApplication>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "client/access_screen.h"
#include "client/account_deletion_screen.h"
#include "client/account_email_verification.h"
#include "client/account_recovery_dialog.h"
#include "client/app_features.h"
#include "client/app_settings_screen.h"
#include "client/app_theme.h"
#include "client/auth_sessions_screen.h"
#include "client/boards_screen.h"
#include "client/compatibility_dialog.h"
#include "client/first_run.h"
#include "client/gateway_api.h"
#include "client/help_screen.h"
#include "client/keyboard_focus.h"
#include "client/layout_fence.h"
#include "client/password_screen.h"
#include "client/signup_screen.h"
#include "client/social_auth.h"
#include "client/social_auth_screen.h"
#include "client/usage_screen.h"
#include "client/vpn_pass_screen.h"
#include "embedding/navigator.h"

namespace kivo {
namespace {

// Largest width in pixels of the centred sign-in column. The two constants below are the largest
// widths of the connection column and of the side menu.
constexpr int kSignInWidth = 520;
constexpr int kConnectionWidth = 620;
// openMenu and resizeEvent narrow the menu to the window when the window is narrower than this.
constexpr int kMenuWidth = 300;

// Runs `action` once, on the event loop, after `watched` has first been painted; never when the
// context goes first.
class FirstPaintHook : public QObject {
public:
    // The hook is a child of `context`. Deleting the context deletes the hook before its action
    // can run, which is how "never when the context goes first" is kept.
    FirstPaintHook(QWidget* watched, QObject* context, std::function<void()> action)
        : QObject(context), action_(std::move(action)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The check of action_ matters: once the action has been handed off, action_ is empty. A
        // second paint that arrives before deleteLater takes effect then does nothing.
        if (event->type() == QEvent::Paint && action_) {
            watched->removeEventFilter(this);
            // The action is queued with zero delay on the context rather than called here, so it
            // runs after the paint has finished and never inside the event filter. std::exchange
            // empties action_ in the same step. Qt drops the queued call if the context is
            // destroyed first.
            QTimer::singleShot(0, parent(), std::exchange(action_, {}));
            deleteLater();
        }
        // Returning false lets every event, the first paint included, reach the widget as usual;
        // the hook only watches.
        return false;
    }

private:
    std::function<void()> action_;
};

// The hook owns itself: it deletes itself after the first paint or goes with `context`. The raw
// new needs no matching delete here.
void whenPainted(QWidget* watched, QObject* context, std::function<void()> action) {
    new FirstPaintHook(watched, context, std::move(action));
}

// A scrollable column no wider than `maxWidth`, centred, added to `stack` before anything fills
// it. Views are built from the outside in: a widget moved under a styled parent is polished again
// with everything below it, and a view filled after it joined the stack is laid out once, when
// it is first shown.
theme::CentredColumn columnIn(QStackedWidget* stack, int maxWidth) {
    const theme::CentredColumn centred = theme::centredColumn(stack, maxWidth, false);
    // The view joins the stack before any caller makes its content, which is the outside-in order
    // described above.
    stack->addWidget(centred.view);
    return centred;
}

// Takes a QPointer so a social-login object that is already destroyed is skipped instead of
// cancelled; the task then ends at once.
QCoro::Task<void> cancelSocialAttempt(QPointer<SocialAuth> social) {
    if (social)
        co_await social->cancel();
}

// The access screen's refresh: only while the same session holds and the screen is idle.
QCoro::Task<void> refreshAccess(QPointer<ConnectionController> controller, GatewayApi* api,
                                quint64 generation) {
    // Each condition ends the refresh quietly. They cover a gone controller, a signed-out api, and
    // a generation that moved on since the page opened (for example a sign-out and a new sign-in).
    // They also cover an operation or a poll already running, which a second _perform would
    // overlap.
    if (!controller || !api->session() || api->generation() != generation || controller->busy() ||
        controller->polling())
        co_return;
    // A named action: GCC 12 destroys a lambda temporary of a co_await expression twice, and
    // the second destruction of its QPointer corrupts the guard's reference count.
    std::function<QCoro::Task<void>()> reload = [controller] { return controller->_reload(); };
    // _perform shows the progress text and turns a failure into the screen's error text. The
    // access page sees that text through its snapshot reader.
    co_await controller->_perform(std::move(reload), QStringLiteral("이용권을 확인하는 중입니다"));
}

// The main screen's sign-out and deleted-account clean-up for the pages it opens; a screen that
// is already gone has nothing left to sign out.
QCoro::Task<void> logoutThrough(QPointer<ConnectionController> controller) {
    if (controller)
        co_await controller->_logout();
}

QCoro::Task<void> clearDeletedThrough(QPointer<ConnectionController> controller, QString id) {
    // Unlike the sign-out above, a gone controller is reported as an ApiException with the code
    // session_changed. The deletion page then sees a failure instead of a finished clean-up.
    if (!controller)
        throw ApiException(QStringLiteral("session_changed"));
    co_await controller->_clearDeletedAccount(std::move(id));
}

QCoro::Task<void> resetRoutingSteps(QPointer<ConnectionController> controller, QString account,
                                    quint64 generation) {
    if (!controller)
        co_return;
    // The reset consists of saving a default-constructed VpnRoutingPolicy. The controller is
    // checked again after this because the save suspends and the screen may be destroyed
    // meanwhile.
    co_await controller->_saveRouting(account, generation, VpnRoutingPolicy());
    if (controller)
        co_await controller->_reload();
}

// The pass editor's save action: the screen may be gone by the time the user saves.
QCoro::Task<void> saveRoutingFor(QPointer<ConnectionController> controller, QString account,
                                 quint64 generation, VpnRoutingPolicy policy) {
    // The method throws rather than returning quietly, so the editor's save reports a failure
    // instead of a save that never happened.
    if (!controller)
        throw ApiException(QStringLiteral("session_changed"));
    co_await controller->_saveRouting(account, generation, policy);
}

// A widget's name is only handed over when it changed: every hand-over is announced to
// assistive technology.
void setNameIfChanged(QWidget* widget, const QString& name) {
    if (widget->accessibleName() != name)
        widget->setAccessibleName(name);
}

void setLabelText(QLabel* label, const QString& text) {
    // Unchanged text returns early, so repeated renders neither lay the label out again nor
    // announce it to assistive technology again.
    if (label->text() == text)
        return;
    label->setText(text);
    theme::announceNameChange(label);
}

}  // namespace

// --- Error box ---------------------------------------------------------------------------

ErrorNotice::ErrorNotice(QWidget* parent)
    : QFrame(parent),
      headline_(new QLabel(this)),
      toggle_(theme::textButton(QStringLiteral("오류 상세"), this)),
      details_(new QLabel(this)) {
    // ErrorNotice splits a message at its first newline. The first line is the headline, and the
    // rest sits behind a checkable toggle that shows or hides it.
    theme::setStyleRole(this, "errorNotice");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    headline_->setWordWrap(true);
    details_->setWordWrap(true);
    // The details can be selected with the mouse and the keyboard, so the diagnostic text can be
    // copied.
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The details start hidden; the toggled connection below drives their visibility from then on.
    details_->hide();
    toggle_->setCheckable(true);
    column->addWidget(headline_);
    column->addWidget(toggle_, 0, Qt::AlignLeft);
    column->addWidget(details_);
    connect(toggle_, &QPushButton::toggled, details_, &QWidget::setVisible);
}

void ErrorNotice::setText(const QString& text) {
    // Example: "A\nB\nC" gives the headline "A" and the details "B\nC". A text without a newline
    // gives an empty rest, so neither the toggle nor the details show.
    const QString first = text.section(QLatin1Char('\n'), 0, 0);
    const QString rest = text.section(QLatin1Char('\n'), 1);
    // Only the headline goes through setLabelText and is therefore announced on change; new
    // details are set silently.
    setLabelText(headline_, first);
    details_->setText(rest);
    toggle_->setVisible(!rest.isEmpty());
    // A message without details unchecks the toggle, so the next detailed message starts
    // collapsed.
    if (rest.isEmpty())
        toggle_->setChecked(false);
    // Visibility is set directly because toggled only fires when the check state changes. When the
    // state stays as it was, only this line brings the details in line with a new rest.
    details_->setVisible(!rest.isEmpty() && toggle_->isChecked());
}

// --- Screen ------------------------------------------------------------------------------

ConnectionScreen::ConnectionScreen(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
    // The services are copied so that the cancel hook is added only for the controller;
    // deps_.services stays exactly as given.
    ConnectionController::Services services = deps_.services;
    // A cancelSocialLogin passed in explicitly wins. Otherwise one is made from the social object,
    // guarded by a QPointer.
    if (deps_.social && !services.cancelSocialLogin) {
        QPointer<SocialAuth> social(deps_.social);
        services.cancelSocialLogin = [social] { return cancelSocialAttempt(social); };
    }
    // The controller is a child of the screen. Qt deletes it after the screen's destructor body,
    // which first disposes it.
    controller_ = new ConnectionController(services, deps_.timing, this);
    // build runs before the signal connections and the first render, because render reads the
    // stack and the loading view that build creates.
    build();
    connect(controller_, &ConnectionController::changed, this, &ConnectionScreen::render);
    connect(controller_, &ConnectionController::publishDesktop, this,
            &ConnectionScreen::_publishDesktop);
    // Session changes from the api also re-render, since the sign-in state and the pending
    // sign-out both depend on the api.
    connect(deps_.services.api, &GatewayApi::sessionChanged, this, &ConnectionScreen::render);
    render();
    // initialize returns a QCoro task that is not awaited. QCoro tasks start at once, so it runs
    // to its first suspension here and continues from the event loop.
    initialize();
}

ConnectionScreen::~ConnectionScreen() {
    // Teardown: nothing of a running sequence touches the screen any more.
    controller_->dispose();
    // The features' action handler is cleared before they are disposed, so no late desktop action
    // reaches a screen that is being destroyed.
    if (deps_.features) {
        deps_.features->setActionHandler({});
        deps_.features->dispose();
    }
    // Closing the api and disposing the social object here ends their work together with the
    // screen.
    if (deps_.services.api)
        deps_.services.api->close();
    if (deps_.social)
        deps_.social->dispose();
}

QCoro::Task<void> ConnectionScreen::initialize() {
    // Every resumption below checks self, because the screen can be destroyed while any awaited
    // step is suspended.
    QPointer<ConnectionScreen> self(this);
    if (deps_.features) {
        // These connections use this as their context, so they are cut when the screen goes and
        // the captured this is never used afterwards.
        connect(deps_.features, &AppFeatures::changed, this, [this] {
            render();
            _publishDesktop();
        });
        // Actions raised by the desktop features arrive as strings and are dispatched by
        // _featureAction.
        deps_.features->setActionHandler([this](const QString& action) { _featureAction(action); });
    }
    // The start-up job is created inside _perform before polling starts. Because the task starts
    // at once, the screen is already busy when the first poll can fire.
    auto job = controller_->_perform([this] { return initializationJob(); });
    controller_->startPolling();
    // The job is awaited only after polling has started, so the periodic poll timer runs even
    // while the job waits on the host.
    co_await std::move(job);
    if (!self)
        co_return;
    try {
        // loading_ is cleared whether the job succeeded or failed, since _perform turns failures
        // into error text. The next render leaves the loading view for the page.
        loading_ = false;
        if (deps_.features)
            co_await deps_.features->initialize();
        if (!self)
            co_return;
        render();
        _publishDesktop();
        // Auto-connect needs both the start-up-launch and the auto-connect settings. It also needs
        // a state that allows a connect with the features' busy flag and no error left by the
        // start-up job.
        const bool autoStart =
            deps_.features && deps_.features->startupLaunch() && deps_.features->autoConnect();
        if (autoStart && controller_->_canFeatureConnect(deps_.features->busy()) &&
            !controller_->errorText())
            co_await controller_->_connect();
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        // The first view is on show; a failing desktop feature must not take it away.
    }
    // ready is emitted even after a failing desktop feature. It is not emitted when the screen is
    // gone or the window is closing, because the rethrow above skips it.
    if (self)
        emit ready();
}

// Runs inside _perform in a fixed order: host queries, session restore, introduction state, then
// the first reload and tunnel sync. It checks self after each await.
QCoro::Task<void> ConnectionScreen::initializationJob() {
    QPointer<ConnectionScreen> self(this);
    // The introduction's progress is read while the host answers and the session is restored.
    if (deps_.firstRun)
        deps_.firstRun->readAhead();
    // The host is queried first: protocols, platform information and routing capabilities fill the
    // controller's state that everything after reads.
    co_await controller_->_queryHost();
    if (!self)
        co_return;
    controller_->_reportProgress(QStringLiteral("로그인 정보를 확인하는 중입니다"));
    // restore brings back a stored session; the signedIn checks below depend on its outcome.
    co_await deps_.services.api->restore();
    if (!self)
        co_return;
    if (deps_.firstRun) {
        // The introduction is told whether a session was restored. An empty result leaves
        // firstRunStep_ empty, and viewToShow then never picks the introduction.
        const std::optional<int> step = co_await deps_.firstRun->start(controller_->signedIn());
        if (!self)
            co_return;
        firstRunStep_ = step;
    }
    // Only a signed-in start reloads the configuration.
    if (controller_->signedIn())
        co_await controller_->_reload();
    if (!self)
        co_return;
    // With no protocol on the host there is no tunnel to read, so the state sync is skipped.
    if (!controller_->hostProtocols().isEmpty())
        co_await controller_->_syncState();
}

// Names the view on show. While the page has not been built, body_ is null and the answer is
// "loading" even after loading has ended.
QString ConnectionScreen::currentView() const {
    if (views_->currentWidget() == loadingView_)
        return QStringLiteral("loading");
    if (firstRunView_ && views_->currentWidget() == firstRunView_)
        return QStringLiteral("first_run");
    if (!body_)
        return QStringLiteral("loading");
    return body_->currentWidget() == signInView_ ? QStringLiteral("sign_in")
                                                 : QStringLiteral("connection");
}

// The desktop gets three flags. Connect uses the controller's canConnect with the features' busy
// flag. Disconnect is allowed only when neither the features, an operation, a poll nor a stop for
// installing runs and the tunnel is not disconnected.
void ConnectionScreen::_publishDesktop() {
    if (!deps_.features)
        return;
    const bool featuresBusy = deps_.features->busy();
    const bool canDisconnect = !(featuresBusy || controller_->busy() || controller_->polling() ||
                                 controller_->stoppingForInstall()) &&
                               controller_->tunnelState() != VpnState::disconnected;
    deps_.features->desktopState(controller_->canConnect(featuresBusy), canDisconnect,
                                 controller_->tunnelState() == VpnState::connected);
}

void ConnectionScreen::_featureAction(const QString& action) {
    // One guard for every action, "back" and "settings" included: all of them are dropped while
    // anything runs.
    const bool featuresBusy = deps_.features && deps_.features->busy();
    if (controller_->busy() || controller_->polling() || controller_->stoppingForInstall() ||
        featuresBusy)
        return;
    // A desktop connect is checked once more against the controller's rules with the features'
    // busy flag; a refusal is silent.
    if (action == QLatin1String("connect")) {
        if (controller_->_canFeatureConnect(featuresBusy))
            controller_->_connect();
    } else if (action == QLatin1String("disconnect")) {
        // The task starts and is not awaited; its failures end in the controller's error text.
        controller_->_disconnect();
    } else if (action == QLatin1String("settings")) {
        _openAppSettings();
    } else if (action == QLatin1String("back")) {
        // A page that may refuse to be left (a running save) decides for itself; otherwise the
        // navigator presses the page's back control, which a busy page keeps blocked.
        QWidget* top = deps_.navigator ? deps_.navigator->top() : nullptr;
        // Example: at depth 2, a page with a requestBack method and no true kivoBackBlocked
        // property gets requestBack. At depth 1, or on a page without that method or with the
        // property set, navigator->back() runs instead.
        if (top && deps_.navigator->depth() > 1 && !top->property("kivoBackBlocked").toBool() &&
            top->metaObject()->indexOfMethod("requestBack()") >= 0)
            QMetaObject::invokeMethod(top, "requestBack");
        else if (deps_.navigator)
            deps_.navigator->back();
    } else if (action == QLatin1String("pass")) {
        // The pass editor opens from the desktop only for a signed-in user whose routing policy
        // has loaded; _editRouting checks its own conditions as well.
        if (controller_->signedIn() && controller_->routingLoaded())
            _editRouting();
    } else if (action == QLatin1String("exit")) {
        // A coroutine invoked on the spot. The install stop runs first, and exit follows only when
        // the tunnel stopped and the screen still exists. `screen` is used after the await only
        // once self has been checked.
        [](ConnectionScreen* screen, QPointer<ConnectionScreen> self) -> QCoro::Task<void> {
            const bool stopped = co_await screen->controller_->_stopForInstall();
            if (self && stopped && screen->deps_.features)
                co_await screen->deps_.features->exit();
        }(this, QPointer<ConnectionScreen>(this));
    }
}

// --- Building -----------------------------------------------------------------------------

void ConnectionScreen::build() {
    // The screen's root holds a single stack; only the loading view is created at construction.
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    views_ = new QStackedWidget(this);
    root->addWidget(views_);
    loadingView_ = buildLoadingView(views_);
    views_->addWidget(loadingView_);
    // The page (title bar and sign-in view) is built once the loading view has been painted,
    // while the start waits for the host and the keyring, or when it is first needed: the
    // window shows a real view sooner. The connection view and the side menu wait for their
    // first use: a signed-out start shows neither.
    whenPainted(loadingView_, this, [this] { ensurePage(); });
}

// Idempotent. Every path that needs the title bar or the sign-in form calls it first, so the page
// is built either after the first paint or by whichever caller needs it sooner.
void ConnectionScreen::ensurePage() {
    if (page_)
        return;
    // Built outside the stack and added afterwards; buildPage itself puts the sign-in view into
    // the body stack it creates.
    page_ = buildPage(views_);
    views_->addWidget(page_);
}

QWidget* ConnectionScreen::buildLoadingView(QWidget* parent) {
    auto* view = new QWidget(parent);
    auto* column = new QVBoxLayout(view);
    auto* spinner = theme::busyBar(view);
    spinner->setMaximumWidth(160);
    spinner->setAccessibleName(QStringLiteral("로그인 정보 확인 중"));
    column->addStretch(1);
    column->addWidget(spinner, 0, Qt::AlignCenter);
    column->addStretch(1);
    return view;
}

QWidget* ConnectionScreen::buildPage(QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("KIVO VPN"), page);
    menuButton_ =
        theme::iconButton(theme::symbolIcon(theme::Symbol::menu), QStringLiteral("메뉴"), bar);
    // The menu button opens the menu; the keyboard shortcuts below toggle it.
    connect(menuButton_, &QToolButton::clicked, this, &ConnectionScreen::openMenu);
    bar->addTrailing(menuButton_);
    // The desktop's keys for a window's menu; only while this page (not the introduction or a
    // pushed page) is on show.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_F10), QKeySequence(Qt::Key_Menu)}) {
        // The shortcut is parented to the page with WindowShortcut context. Qt only activates a
        // shortcut whose parent is visible, so the keys do nothing while the introduction or the
        // loading view is on show.
        auto* shortcut = new QShortcut(keys, page, this, &ConnectionScreen::toggleMenu);
        shortcut->setContext(Qt::WindowShortcut);
    }
    column->addWidget(bar);
    body_ = new QStackedWidget(page);
    // Only the sign-in view is built with the page; the connection view waits for connectionView
    // on the first signed-in render.
    signInView_ = buildSignInView(body_);
    column->addWidget(body_, 1);
    return page;
}

QWidget* ConnectionScreen::buildSignInView(QStackedWidget* parent) {
    // The column is put into the body stack before its content is made, following columnIn's
    // outside-in order.
    const theme::CentredColumn view = columnIn(parent, kSignInWidth);
    QWidget* content = view.content;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
    signInError_ = new ErrorNotice(content);
    column->addWidget(signInError_);

    // Shown in place of the form while the api reports an unfinished sign-out; its button starts
    // _logout again.
    logoutPendingBox_ = new QWidget(content);
    auto* pending = new QVBoxLayout(logoutPendingBox_);
    pending->addWidget(
        theme::bodyLabel(QStringLiteral("로그아웃 정리가 끝나지 않았습니다."), logoutPendingBox_));
    auto* retry = theme::filledButton(QStringLiteral("로그아웃 정리 다시 시도"), logoutPendingBox_);
    // The retry starts _logout without awaiting it; renderSignIn turns the button off while an
    // operation runs.
    connect(retry, &QPushButton::clicked, this, [this] { controller_->_logout(); });
    pending->addWidget(retry);
    column->addWidget(logoutPendingBox_);

    signInForm_ = new QWidget(content);
    QWidget* formBox = signInForm_;
    auto* form = new QVBoxLayout(formBox);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(14);
    // Drawn at the widget's device pixel ratio so the 56-pixel shield stays sharp on scaled
    // displays.
    auto* shield = new QLabel(formBox);
    shield->setPixmap(theme::symbolPixmap(theme::Symbol::shield, 56, theme::colors().primary,
                                          devicePixelRatioF()));
    theme::markAsImage(shield, QStringLiteral("방패"));
    form->addWidget(shield, 0, Qt::AlignHCenter);
    form->addWidget(theme::headingLabel(QStringLiteral("키본 계정으로 로그인"),
                                        theme::kHeadingTextSize, formBox),
                    0, Qt::AlignHCenter);
    identifier_ = new theme::TextField(QStringLiteral("아이디 또는 이메일"), formBox);
    // Hints keep the on-screen keyboard from capitalising or predicting an identifier.
    identifier_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                             Qt::ImhNoPredictiveText);
    password_ = new theme::TextField(QStringLiteral("비밀번호"), formBox);
    password_->edit()->setEchoMode(QLineEdit::Password);
    // The password field asks input methods not to keep or predict what is typed.
    password_->edit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                           Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    passwordToggle_ = theme::iconButton(theme::symbolIcon(theme::Symbol::visibility),
                                        QStringLiteral("비밀번호 보기"), formBox);
    // Toggling only flips showPassword_ and re-renders; renderSignIn sets the echo mode, the icon,
    // the tooltip and the accessible name from the flag.
    connect(passwordToggle_, &QToolButton::clicked, this, [this] {
        showPassword_ = !showPassword_;
        render();
    });
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(password_, 1);
    passwordRow->addWidget(passwordToggle_, 0, Qt::AlignBottom);
    // Return in the identifier field moves the focus to the password field. Return there signs in
    // unless an operation already runs.
    connect(identifier_->edit(), &QLineEdit::returnPressed, password_->edit(),
            qOverload<>(&QWidget::setFocus));
    connect(password_->edit(), &QLineEdit::returnPressed, this, [this] {
        if (!controller_->busy())
            _login();
    });
    form->addWidget(identifier_);
    form->addLayout(passwordRow);
    loginButton_ = theme::filledButton(QStringLiteral("로그인"), formBox);
    // The button needs no busy check of its own, because renderSignIn turns it off while busy.
    connect(loginButton_, &QPushButton::clicked, this, [this] { _login(); });
    form->addWidget(loginButton_);
    signInProgress_ = theme::busyBar(formBox);
    signInStatus_ = theme::captionLabel(QString(), formBox);
    form->addWidget(signInProgress_);
    form->addWidget(signInStatus_);
    // What shows only while an error, a pending sign-out or a running operation calls for it
    // starts hidden (the first render shows what is due): the view is measured before that
    // render, and measuring these costs as much as the rest of the form.
    for (QWidget* occasional : std::initializer_list<QWidget*>{signInError_, logoutPendingBox_,
                                                               signInProgress_, signInStatus_})
        occasional->hide();
    // Made in the order they are shown: the Tab key follows the order controls are made in.
    auto* forgotten = theme::textButton(QStringLiteral("비밀번호를 잊으셨나요?"), formBox);
    connect(forgotten, &QPushButton::clicked, this, [this] { _openPasswordReset(); });
    auto* create = theme::textButton(QStringLiteral("이메일로 계정 만들기"), formBox);
    connect(create, &QPushButton::clicked, this, [this] { _openSignup(); });
    // Kept so that renderSignIn can turn both account buttons off while busy.
    accountButtons_ = {forgotten, create};
    if (deps_.social) {
        socialPanel_ = new SocialLoginPanel(deps_.social, formBox);
        // A finished social sign-in loads the account's configuration as an operation, the same
        // step that follows a password sign-in.
        connect(socialPanel_, &SocialLoginPanel::completed, this, [this] {
            controller_->_perform([this] { return controller_->_reload(); },
                                  QStringLiteral("이용권을 확인하는 중입니다"));
        });
    }
    form->addWidget(forgotten, 0, Qt::AlignHCenter);
    form->addWidget(create, 0, Qt::AlignHCenter);
    if (socialPanel_)
        form->addWidget(socialPanel_);
    column->addWidget(signInForm_);
    column->addStretch(1);
    return view.view;
}

// Builds the connection view on first use, after the page exists, because the view lives in the
// page's body stack.
QWidget* ConnectionScreen::connectionView() {
    ensurePage();
    if (!connectionView_) {
        connectionView_ = buildConnectionView(body_);
    }
    return connectionView_;
}

QWidget* ConnectionScreen::buildConnectionView(QStackedWidget* parent) {
    const theme::CentredColumn view = columnIn(parent, kConnectionWidth);
    QWidget* content = view.content;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
    // Shows the controller's error text above the card; renderConnection hides it when there is
    // none.
    connectionError_ = new ErrorNotice(content);
    column->addWidget(connectionError_);

    QFrame* card = theme::card(content);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(20, 20, 20, 20);
    inner->setSpacing(12);
    auto* header = new QHBoxLayout;
    shieldIcon_ = new QLabel(card);
    header->addWidget(shieldIcon_);
    header->addWidget(theme::captionLabel(QStringLiteral("키본 홈페이지와 같은 계정"), card), 1);
    inner->addLayout(header);
    // The state and progress texts change at every step of a connect, mostly keeping their
    // height: fenced, a new text repaints the text alone instead of the whole page.
    stateLabel_ = theme::headingLabel(QString(), theme::kDisplayTextSize, card);
    inner->addWidget(new theme::LayoutFence(stateLabel_, card));
    statusLabel_ = theme::bodyLabel(QString(), card);
    inner->addWidget(new theme::LayoutFence(statusLabel_, card));
    connectionProgress_ = theme::busyBar(card);
    inner->addWidget(connectionProgress_);

    // Shown in place of the protocol controls when the controller asks for access to be checked
    // first.
    accessButton_ = theme::filledButton(QStringLiteral("이용권 확인하기"), card);
    connect(accessButton_, &QPushButton::clicked, this, [this] { _openAccess(); });
    inner->addWidget(accessButton_);

    controls_ = new QWidget(card);
    auto* controlColumn = new QVBoxLayout(controls_);
    controlColumn->setContentsMargins(0, 0, 0, 0);
    auto* pickerLabel = theme::captionLabel(QStringLiteral("연결 방식"), controls_);
    picker_ = new QComboBox(controls_);
    picker_->setAccessibleDescription(QStringLiteral("연결 방식"));
    pickerLabel->setBuddy(picker_);
    auto* model = new QStandardItemModel(picker_);
    // Rows are appended in kAllVpnProtocols order, and each item keeps its protocol's integer
    // value as data, so onProtocolChosen reads the protocol back from the row.
    for (VpnProtocol p : kAllVpnProtocols) {
        auto* item = new QStandardItem(label(p));
        item->setData(static_cast<int>(p));
        model->appendRow(item);
    }
    picker_->setModel(model);
    // activated rather than currentIndexChanged: only a user's choice reaches the controller,
    // never the index that renderConnection sets on each render.
    connect(picker_, qOverload<int>(&QComboBox::activated), this,
            &ConnectionScreen::onProtocolChosen);
    controlColumn->addWidget(pickerLabel);
    controlColumn->addWidget(picker_);
    powerButton_ = theme::filledButton(QStringLiteral("연결"), controls_);
    powerButton_->setIcon(theme::symbolIcon(theme::Symbol::power, theme::colors().onPrimary));
    connect(powerButton_, &QPushButton::clicked, this, &ConnectionScreen::onPowerPressed);
    controlColumn->addWidget(powerButton_);
    // Filled and shown by renderConnection only when the host lacks the selected protocol.
    engineNotice_ = theme::captionLabel(QString(), controls_);
    controlColumn->addWidget(engineNotice_);
    inner->addWidget(controls_);
    column->addWidget(card);

    // The routing entry opens the pass editor; renderConnection turns it off unless the policy can
    // be edited now.
    routingEntry_ = theme::outlinedButton(QStringLiteral("VPN 제외 설정"), content);
    routingEntry_->setToolTip(QStringLiteral("VPN을 사용하지 않을 앱과 IP"));
    routingEntry_->setAccessibleDescription(QStringLiteral("VPN을 사용하지 않을 앱과 IP"));
    connect(routingEntry_, &QPushButton::clicked, this, [this] { _editRouting(); });
    column->addWidget(routingEntry_);

    accessEntry_ = theme::outlinedButton(QStringLiteral("내 이용권"), content);
    accessEntry_->setToolTip(QStringLiteral("이용 기간과 연결 가능한 기기 확인"));
    accessEntry_->setAccessibleDescription(QStringLiteral("이용 기간과 연결 가능한 기기 확인"));
    connect(accessEntry_, &QPushButton::clicked, this, [this] { _openAccess(); });
    column->addWidget(accessEntry_);
    auto* helpEntry = theme::outlinedButton(QStringLiteral("도움받기"), content);
    connect(helpEntry, &QPushButton::clicked, this, &ConnectionScreen::_openHelp);
    column->addWidget(helpEntry);
    column->addStretch(1);
    return view.view;
}

// Makes one menu button, wrapped together with a caption when a subtitle is given. It records the
// button with its shown and enabled predicates for renderMenu and returns the caption, or null
// without one.
QLabel* ConnectionScreen::addMenuEntry(const QString& text, const std::optional<QString>& subtitle,
                                       std::function<bool()> shown, std::function<bool()> enabled,
                                       std::function<void()> action) {
    auto* button = theme::textButton(text, menu_);
    connect(button, &QPushButton::clicked, this, [this, action] {
        // The menu closes before the action, so the focus is back on the menu button before any
        // page or dialog opens.
        closeMenu();
        action();
    });
    QWidget* widget = button;
    QLabel* subtitleLabel = nullptr;
    if (subtitle) {
        button->setAccessibleDescription(*subtitle);
        widget = new QWidget(menu_);
        auto* column = new QVBoxLayout(widget);
        column->setContentsMargins(0, 0, 0, 4);
        column->setSpacing(0);
        // The button moves into the wrapper, so renderMenu shows and hides the pair together
        // through the wrapper.
        button->setParent(widget);
        subtitleLabel = theme::captionLabel(*subtitle, widget);
        subtitleLabel->setContentsMargins(16, 0, 8, 0);
        column->addWidget(button);
        column->addWidget(subtitleLabel);
    }
    menuEntries_->addWidget(widget);
    menuItems_.push_back(MenuEntry{widget, button, std::move(shown), std::move(enabled)});
    return subtitleLabel;
}

// Routing can be edited only once the policy has loaded and while the tunnel is either fully off
// or fully up; any state in between refuses.
bool ConnectionScreen::routingEditable() const {
    const VpnState state = controller_->tunnelState();
    return controller_->routingLoaded() &&
           (state == VpnState::disconnected || state == VpnState::connected);
}

// Built on the first open. The scrim covers the screen under the menu, and a click on it closes
// the menu.
void ConnectionScreen::buildMenu() {
    if (menu_)
        return;
    scrim_ = new QWidget(this);
    scrim_->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 90);"));
    scrim_->hide();
    scrim_->installEventFilter(this);
    auto* closeArea = new QPushButton(scrim_);
    closeArea->setFlat(true);
    // For the pointer only: the keyboard closes the menu with Escape.
    closeArea->setFocusPolicy(Qt::NoFocus);
    closeArea->setAccessibleName(QStringLiteral("메뉴 닫기"));
    closeArea->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    connect(closeArea, &QPushButton::clicked, this, &ConnectionScreen::closeMenu);
    auto* scrimLayout = new QVBoxLayout(scrim_);
    scrimLayout->setContentsMargins(0, 0, 0, 0);
    scrimLayout->addWidget(closeArea);

    menu_ = new QFrame(this);
    menu_->setObjectName(QStringLiteral("sideMenu"));
    menu_->setStyleSheet(
        QStringLiteral("#sideMenu { background: %1; }").arg(theme::colors().surface.name()));
    menu_->setAccessibleName(QStringLiteral("메뉴"));
    menu_->hide();
    // The focus trap keeps keyboard focus inside the menu and calls closeMenu when it is told to
    // leave.
    menuTrap_ = new focus::FocusTrap(
        menu_, [this] { closeMenu(); }, this);
    auto* column = new QVBoxLayout(menu_);
    column->setContentsMargins(12, 16, 12, 16);
    menuHeading_ = theme::headingLabel(QStringLiteral("메뉴"), theme::kTitleTextSize, menu_);
    column->addWidget(menuHeading_);
    menuEntries_ = new QVBoxLayout;
    column->addLayout(menuEntries_);
    column->addStretch(1);

    // Rows come from menuTable. A row with empty text becomes a divider that has only a shown
    // predicate and no button.
    for (MenuRow& row : menuTable()) {
        if (row.text.isEmpty()) {
            QFrame* line = theme::divider(menu_);
            menuEntries_->addWidget(line);
            menuItems_.push_back(MenuEntry{line, nullptr, std::move(row.shown), {}});
            continue;
        }
        // A subtitle row starts with an empty caption. Its text is a function kept in
        // menuSubtitles_ and called again on each renderMenu.
        QLabel* subtitle =
            addMenuEntry(row.text, row.subtitle ? std::optional<QString>(QString()) : std::nullopt,
                         std::move(row.shown), std::move(row.enabled), std::move(row.action));
        if (row.subtitle)
            menuSubtitles_.emplace_back(subtitle, std::move(row.subtitle));
    }
}

// The side menu, top to bottom. A row without text is a divider. Every entry is also off while
// an operation or a poll runs; choosing one closes the menu first.
std::vector<ConnectionScreen::MenuRow> ConnectionScreen::menuTable() {
    const auto signedIn = [this] { return controller_->signedIn(); };
    const auto always = [] { return true; };
    // True when signed in with a configuration that carries an account id; the entries tied to one
    // account need it.
    const auto namesAccount = [this] {
        const auto& config = controller_->configuration();
        return controller_->signedIn() && config && config->accountId();
    };
    std::vector<MenuRow> rows;
    // The pass entry's subtitle is worked out again on every menu render from the connection
    // state, the load state, the policy and the selected protocol's routing support.
    rows.push_back(MenuRow::entry(
        QStringLiteral("VPN 패스"), signedIn, [this] { return routingEditable(); },
        [this] { _editRouting(); },
        [this] {
            const ConnectionController& c = *controller_;
            return routingMenuSubtitle(c.tunnelState() == VpnState::connected, c.routingLoaded(),
                                       c.routingPolicy(), c.selectedRoutingSupport());
        }));
    // The reset shows only for a signed-in account whose policy is not loaded, and is enabled only
    // while the tunnel is off.
    rows.push_back(MenuRow::entry(
        QStringLiteral("패스 설정 초기화"),
        [this, namesAccount] { return namesAccount() && !controller_->routingLoaded(); },
        [this] { return controller_->tunnelState() == VpnState::disconnected; },
        [this] { _resetRouting(); }));
    rows.push_back(
        MenuRow::entry(QStringLiteral("이용권"), signedIn, always, [this] { _openAccess(); }));
    rows.push_back(MenuRow::divider(signedIn));
    rows.push_back(
        MenuRow::entry(QStringLiteral("사용량"), signedIn, always, [this] { _openUsage(); }));
    rows.push_back(MenuRow::divider(signedIn));
    rows.push_back(MenuRow::entry(QStringLiteral("로그인 기기"), signedIn, always, [this] {
        // The sessions page gets a sign-out through a QPointer; it does nothing once the screen
        // has gone.
        QPointer<ConnectionController> controller(controller_);
        openAuthSessions(deps_.navigator, deps_.services.api,
                         [controller] { return logoutThrough(controller); });
    }));
    rows.push_back(MenuRow::entry(
        QStringLiteral("연결한 로그인 계정"),
        [this, namesAccount] { return deps_.social && namesAccount(); }, always,
        [this] { _openLinkedAccounts(); }));
    rows.push_back(MenuRow::entry(QStringLiteral("이메일 인증"), signedIn, always, [this] {
        QPointer<ConnectionController> controller(controller_);
        GatewayApi* api = deps_.services.api;
        // The generation is taken when the page opens, so a refresh requested later by the
        // verification page does nothing if the session changed meanwhile.
        const quint64 generation = api->generation();
        openEmailVerification(deps_.navigator, api, [controller, api, generation] {
            return refreshAccess(controller, api, generation);
        });
    }));
    rows.push_back(MenuRow::entry(QStringLiteral("비밀번호 변경"), signedIn, always,
                                  [this] { _openPasswordChange(); }));
    // Ends the signed-in group; signed out, it sits right below the heading.
    rows.push_back(MenuRow::divider(always));
    rows.push_back(MenuRow::entry(
        QStringLiteral("앱 설정 / 업데이트"),
        [this] {
            // Shown only when desktop features exist and offer desktop settings or updates.
            return deps_.features && (deps_.features->desktop() || deps_.features->updates());
        },
        always, [this] { _openAppSettings(); }));
    rows.push_back(MenuRow::entry(QStringLiteral("고객 게시판"), always, always, [this] {
        if (!deps_.navigator)
            return;
        deps_.navigator->push(
            new BoardsScreen(deps_.services.api, deps_.navigator, deps_.navigator->container()));
    }));
    rows.push_back(
        MenuRow::entry(QStringLiteral("도움말 및 약관"), always, always, [this] { _openHelp(); }));
    // Shown only on hosts that report an Android SDK level; the dialog receives the whole platform
    // information.
    rows.push_back(MenuRow::entry(
        QStringLiteral("기기 호환성 정보"),
        [this] { return controller_->platformInfo().androidSdk.has_value(); }, always,
        [this] { showCompatibilityDialog(this, controller_->platformInfo()); }));
    rows.push_back(MenuRow::divider(signedIn));
    rows.push_back(MenuRow::entry(QStringLiteral("로그아웃"), signedIn, always,
                                  [this] { controller_->_logout(); }));
    rows.push_back(MenuRow::entry(QStringLiteral("계정 탈퇴"), signedIn, always, [this] {
        const auto& config = controller_->configuration();
        // The account id is read now, before the page opens, and passed with the clean-up. A
        // configuration without an id passes nullopt.
        const std::optional<QString> accountId = config ? config->accountId() : std::nullopt;
        QPointer<ConnectionController> controller(controller_);
        AccountDeletionScreen::ClearDeletedAccount clear = [controller](QString id) {
            return clearDeletedThrough(controller, std::move(id));
        };
        Navigator* navigator = deps_.navigator;
        GatewayApi* api = deps_.services.api;
        // The main screen stays busy (no poll, no menu) until the deletion page
        // closes.
        controller_->_perform([navigator, api, clear, accountId] {
            return openAccountDeletion(navigator, api, clear, accountId);
        });
    }));
    // Idle means no operation and no poll.
    const auto idle = [this] { return !controller_->busy() && !controller_->polling(); };
    for (MenuRow& row : rows) {
        if (row.text.isEmpty())
            continue;
        // Each entry's own enabled rule is combined with idle; dividers are skipped because they
        // have no button. Example: the sign-out entry is enabled only while its own rule, which
        // always answers true, and idle() both hold.
        row.enabled = [idle, own = std::move(row.enabled)] { return idle() && own(); };
    }
    return rows;
}

// Needs the social object, an account id in the configuration and a navigator; without any of them
// nothing opens.
void ConnectionScreen::_openLinkedAccounts() {
    const auto& config = controller_->configuration();
    if (!deps_.social || !config || !config->accountId() || !deps_.navigator)
        return;
    auto* screen = new SocialAccountsScreen(deps_.social, *config->accountId());
    // The page is popped when it asks to go back. The connection's context is the navigator, so
    // the connection ends with it.
    connect(screen, &SocialAccountsScreen::backRequested, deps_.navigator,
            [nav = deps_.navigator, screen] { nav->pop(screen); });
    deps_.navigator->push(screen);
}

bool ConnectionScreen::menuOpen() const {
    return menu_ && menu_->isVisible();
}

// Makes sure the page and the menu exist and refreshes the entries before showing, so no entry
// appears with stale state. The menu is then placed against the right edge over the scrim.
void ConnectionScreen::openMenu() {
    ensurePage();
    buildMenu();
    renderMenu();
    scrim_->setGeometry(rect());
    // Example: a 1000-pixel-wide screen puts the 300-pixel menu at x=700; a 250-pixel screen gets
    // a 250-pixel menu at x=0.
    menu_->setGeometry(width() - std::min(kMenuWidth, width()), 0, std::min(kMenuWidth, width()),
                       height());
    scrim_->show();
    scrim_->raise();
    menu_->show();
    menu_->raise();
    // The trap is handed the menu button as the place the focus returns to when the menu closes.
    menuTrap_->activate(menuButton_);
    // With every entry off (an operation runs), the heading holds the focus until
    // one is back.
    if (QWidget* focused = window()->focusWidget(); !focused || !menu_->isAncestorOf(focused))
        menuHeading_->setFocus(Qt::OtherFocusReason);
}

void ConnectionScreen::closeMenu() {
    // Does nothing before the first open, when no menu exists yet.
    if (!menu_)
        return;
    // The focus goes back to the menu button before the entries holding it
    // disappear.
    menuTrap_->release();
    menu_->hide();
    scrim_->hide();
}

// The keyboard shortcut opens the menu only on the sign-in or connection views, never over loading
// or the introduction; it always closes an open menu.
void ConnectionScreen::toggleMenu() {
    if (menuOpen()) {
        closeMenu();
    } else if (currentView() == QLatin1String("sign_in") ||
               currentView() == QLatin1String("connection")) {
        openMenu();
    }
}

void ConnectionScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only an open menu follows the screen's size; a closed one is placed again on its next open.
    if (menuOpen()) {
        scrim_->setGeometry(rect());
        menu_->setGeometry(width() - std::min(kMenuWidth, width()), 0,
                           std::min(kMenuWidth, width()), height());
    }
}

// --- Rendering ----------------------------------------------------------------------------

QString ConnectionScreen::viewToShow() const {
    // Picks the view by priority: loading first, then the introduction, then the connection view
    // when signed in, then sign-in with or without its form.
    if (loading_)
        return QStringLiteral("loading");
    const bool signedIn = controller_->signedIn();
    // The introduction shows only to a signed-out user with a step and no error text, so an error
    // from the start always reaches a view that can show it.
    if (firstRunStep_ && !signedIn && !controller_->errorText())
        return QStringLiteral("first_run");
    if (signedIn)
        return QStringLiteral("connection");
    // The sign-in view without its form, while a sign-out is unfinished, has a
    // focus of its own.
    return deps_.services.api->logoutPending() ? QStringLiteral("sign_in_logout")
                                               : QStringLiteral("sign_in");
}

// Called on every controller change, so on each poll as well. Each part hands the widgets only
// values that changed.
void ConnectionScreen::render() {
    const QString view = viewToShow();
    // focusedView_ still holds the view shown before; focusShownView updates it at the end.
    if (view != focusedView_) {
        // Qt would hand the focus of a view that hides to whatever follows it, and
        // a screen reader would read that out; the new view's first control gets it
        // below instead. A control the old view was keeping the focus for has no
        // claim on it any more.
        if (QWidget* focused = window()->focusWidget(); focused && isAncestorOf(focused))
            focused->clearFocus();
        // signInStatus_, the logout box and statusLabel_ are null until their views are built,
        // hence the check of each anchor.
        for (QWidget* anchor : std::initializer_list<QWidget*>{
                 signInStatus_,
                 logoutPendingBox_ ? logoutPendingBox_->findChild<QLabel*>() : nullptr,
                 statusLabel_}) {
            if (anchor)
                focus::forgetParked(anchor);
        }
    }
    // While loading, nothing else is built or rendered; the page itself comes from the first-paint
    // hook.
    if (loading_) {
        views_->setCurrentWidget(loadingView_);
        return;
    }
    const bool signedIn = controller_->signedIn();
    // Made before the introduction too: the Tab key follows the order controls are made in.
    ensurePage();
    if (view == QLatin1String("first_run")) {
        showFirstRun();
        focusShownView(view);
        return;
    }
    views_->setCurrentWidget(page_);
    // connectionView builds the connection view on the first signed-in render.
    body_->setCurrentWidget(signedIn ? connectionView() : signInView_);
    if (signedIn) {
        renderConnection();
    } else {
        renderSignIn();
    }
    // An open menu is refreshed as well, since its entries depend on the busy and sign-in state.
    if (menuOpen())
        renderMenu();
    focusShownView(view);
    // A busy state that comes or goes changes heights through the whole page: laid out at once,
    // it is painted once.
    theme::settleLayouts();
}

// Moves the focus only when the view changes, so the routine renders on each poll never take the
// focus from where the user is. The connection view's first control is the access button whenever
// the protocol controls are hidden.
void ConnectionScreen::focusShownView(const QString& view) {
    if (view == focusedView_)
        return;
    focusedView_ = view;
    if (view == QLatin1String("first_run")) {
        focusFirstControl(firstRunView_);
    } else if (view == QLatin1String("sign_in_logout")) {
        // The retry is off while the sign-out runs: its explanation holds the focus
        // until then.
        focus::focusOrPark(logoutPendingBox_->findChild<QPushButton*>(),
                           logoutPendingBox_->findChild<QLabel*>());
    } else if (view == QLatin1String("sign_in")) {
        focus::focusOrPark(identifier_->edit(), signInStatus_);
    } else if (view == QLatin1String("connection")) {
        // While the sign-in's first reload runs the power button is off: the status
        // text holds the focus until it is back.
        focus::focusOrPark(controls_->isVisibleTo(connectionView_) ? powerButton_ : accessButton_,
                           statusLabel_);
    }
}

// Reached only when firstRunStep_ holds a step, which viewToShow ensures; the step is read when
// the view is made.
void ConnectionScreen::showFirstRun() {
    if (!firstRunView_) {
        QPointer<ConnectionScreen> self(this);
        // Each step change is stored as its number through firstRun, so a later start can resume
        // the introduction there.
        auto onStep = [this, self](int step) {
            if (!self)
                return;
            firstRunStep_ = step;
            if (deps_.firstRun)
                deps_.firstRun->save(QString::number(step));
        };
        auto onFinish = [this, self](bool signup) {
            // firstRunStep_ works as a guard: a second finish after it has been reset does
            // nothing.
            if (!self || !firstRunStep_)
                return;
            firstRunStep_.reset();
            if (deps_.firstRun)
                deps_.firstRun->save(QStringLiteral("done"));
            // The sign-in view is underneath the sign-up page and shows when it
            // closes.
            render();
            // The sign-up page is pushed after the render, over the sign-in view that is then on
            // show.
            if (signup)
                _openSignup();
        };
        firstRunView_ = new FirstRunScreen(*firstRunStep_, onStep, onFinish);
        views_->addWidget(firstRunView_);
    }
    views_->setCurrentWidget(firstRunView_);
}

// Shows the error, swaps the form for the pending-sign-out box, and turns the controls off while
// busy. The status text holds the focus of any control turned off.
void ConnectionScreen::renderSignIn() {
    const bool busy = controller_->busy();
    const auto& error = controller_->errorText();
    signInError_->setVisible(error.has_value());
    if (error)
        signInError_->setText(*error);

    const GatewayApi* api = deps_.services.api;
    const bool logoutPending = api->logoutPending();
    logoutPendingBox_->setVisible(logoutPending);
    signInForm_->setVisible(!logoutPending);
    // The status text shows before the controls go off and hides after they are
    // back, so that it can hold their focus meanwhile.
    const std::optional<QString> status = controller_->statusText();
    // Progress and status show only while busy with a status text. The label's text is kept
    // current even while hidden, so it is right the moment it shows.
    const bool statusShown = busy && status.has_value();
    if (status)
        setLabelText(signInStatus_, *status);
    if (statusShown) {
        signInProgress_->show();
        signInStatus_->show();
    }
    // The retry is off while busy; the box's explanation keeps the focus meanwhile.
    for (auto* retry : logoutPendingBox_->findChildren<QPushButton*>())
        focus::setEnabledKeepingFocus(retry, !busy, logoutPendingBox_->findChild<QLabel*>());
    // The fields' frames (their labels) follow their text boxes: on before them,
    // off after.
    if (!busy) {
        // When idle the frames go on first here; when busy they go off only after their text boxes
        // below.
        identifier_->setEnabled(true);
        password_->setEnabled(true);
    }
    for (QWidget* control : std::initializer_list<QWidget*>{identifier_->edit(), password_->edit(),
                                                            passwordToggle_, loginButton_}) {
        focus::setEnabledKeepingFocus(control, !busy, signInStatus_);
    }
    for (auto* button : accountButtons_)
        focus::setEnabledKeepingFocus(button, !busy, signInStatus_);
    if (busy) {
        identifier_->setEnabled(false);
        password_->setEnabled(false);
    }
    if (!statusShown) {
        signInProgress_->hide();
        signInStatus_->hide();
    }
    // The echo mode follows showPassword_ on each render; the icon is rebuilt only when the flag
    // differs from the one last drawn.
    password_->edit()->setEchoMode(showPassword_ ? QLineEdit::Normal : QLineEdit::Password);
    if (shownPasswordIcon_ != showPassword_) {
        shownPasswordIcon_ = showPassword_;
        passwordToggle_->setIcon(theme::symbolIcon(showPassword_ ? theme::Symbol::visibilityOff
                                                                 : theme::Symbol::visibility));
    }
    passwordToggle_->setToolTip(showPassword_ ? QStringLiteral("비밀번호 숨기기")
                                              : QStringLiteral("비밀번호 보기"));
    // The accessible name is kept equal to the tooltip, so a screen reader names the action the
    // button will take.
    passwordToggle_->setAccessibleName(passwordToggle_->toolTip());
    // Social sign-in buttons follow the same busy rule as the form.
    if (socialPanel_)
        socialPanel_->setEnabled(!busy);
}

void ConnectionScreen::renderConnection() {
    const ConnectionController& c = *controller_;
    const bool busy = c.busy();
    const auto& error = c.errorText();
    connectionError_->setVisible(error.has_value());
    if (error)
        connectionError_->setText(*error);

    const bool connected = c.tunnelState() == VpnState::connected;
    // Every poll renders: only what really changed is handed to the widgets, or each poll would
    // lay out and repaint the window although nothing on it changed.
    const ShieldLook shield{connected, devicePixelRatioF()};
    if (shownShield_ != shield) {
        shownShield_ = shield;
        const QColor color = theme::colors().primary;
        // Two pictures are cached, index 1 for connected and 0 otherwise. Each is rebuilt only
        // when its look or the theme's primary colour changed, so switching between the two states
        // reuses them.
        std::optional<ShieldPicture>& picture = shieldPictures_[connected ? 1 : 0];
        if (!picture || picture->look != shield || picture->color != color) {
            picture = ShieldPicture{
                shield, color,
                theme::symbolPixmap(connected ? theme::Symbol::shieldCheck : theme::Symbol::shield,
                                    28, color, shield.pixelRatio)};
        }
        shieldIcon_->setPixmap(picture->pixmap);
        theme::markAsImage(shieldIcon_,
                           connected ? QStringLiteral("연결된 방패") : QStringLiteral("방패"));
    }
    setLabelText(stateLabel_, c.stateLabel());

    // The controller's status text wins. Otherwise the fallback is chosen in order: connected,
    // access needed, disconnected, then any state in between.
    QString status;
    if (const auto text = c.statusText()) {
        status = *text;
    } else if (connected) {
        status = QStringLiteral("VPN에 연결되어 있습니다.");
    } else if (c._showAccessAction()) {
        status = QStringLiteral("VPN을 연결하려면 먼저 이용권을 확인해 주세요.");
    } else if (c.tunnelState() == VpnState::disconnected) {
        status = QStringLiteral("연결 방식을 확인하고 시작하세요.");
    } else {
        status = QStringLiteral("현재 상태를 확인한 뒤 다시 연결하세요.");
    }
    if (shownStatus_ != status) {
        theme::setBodyText(statusLabel_, status);
        theme::announceNameChange(statusLabel_);
        shownStatus_ = status;
    }
    // The busy bar shows for any operation.
    connectionProgress_->setVisible(busy);

    const bool showAccess = c._showAccessAction();
    accessButton_->setVisible(showAccess);
    // The access button is off during an operation or a poll; the status text keeps its focus.
    focus::setEnabledKeepingFocus(accessButton_, !busy && !c.polling(), statusLabel_);
    // Either the access button or the protocol controls show, never both.
    controls_->setVisible(!showAccess);

    // The rows follow the protocols in the order the picker was built in.
    QList<PickerRow> rows;
    rows.reserve(std::size(kAllVpnProtocols));
    for (VpnProtocol protocol : kAllVpnProtocols) {
        QString text = label(protocol);
        const bool host = c.hostSupports(protocol);
        const bool server = c.serverSupportsProtocol(protocol);
        // A row can be chosen only when both the host and the server support the protocol. The
        // suffix names the side that lacks it, and the host is checked first.
        if (!host) {
            text += QStringLiteral(" · 기기에서 미지원");
        } else if (!server) {
            text += QStringLiteral(" · 서버에서 미제공");
        }
        rows.append(PickerRow{std::move(text), host && server});
    }
    // The model is only written when some row's text or enabled flag changed.
    if (rows != shownPickerRows_) {
        auto* model = static_cast<QStandardItemModel*>(picker_->model());
        for (qsizetype row = 0; row < rows.size(); ++row) {
            model->item(int(row))->setText(rows[row].text);
            model->item(int(row))->setEnabled(rows[row].enabled);
        }
        shownPickerRows_ = std::move(rows);
    }
    // The current row is chosen with the selected protocol's integer value used as the row index.
    picker_->setCurrentIndex(static_cast<int>(c.selectedProtocol()));
    setNameIfChanged(picker_, picker_->currentText());
    // The protocol can change only with the tunnel off and neither an operation nor a poll
    // running.
    focus::setEnabledKeepingFocus(
        picker_, !busy && !c.polling() && c.tunnelState() == VpnState::disconnected, statusLabel_);

    const bool disconnected = c.tunnelState() == VpnState::disconnected;
    // One button for both directions. A fully disconnected tunnel means connect, checked with
    // canConnect; any other state means disconnect, checked with canDisconnect.
    powerButton_->setText(disconnected ? QStringLiteral("연결") : QStringLiteral("연결 해제"));
    setNameIfChanged(powerButton_, powerButton_->text());
    const bool featuresBusy = deps_.features && deps_.features->busy();
    // The power button keeps the focus through its operation: while it is off the
    // status text holds it, and it comes back when the button does.
    focus::setEnabledKeepingFocus(
        powerButton_, disconnected ? c.canConnect(featuresBusy) : c.canDisconnect(), statusLabel_);

    // Routing needs an idle screen and a settled tunnel with a loaded policy.
    routingEntry_->setEnabled(!busy && !c.polling() && routingEditable());

    // When the host lacks the selected protocol, a notice explains it. The text depends on whether
    // the host offers no engine at all or only other protocols.
    const bool hostHasSelected = c.hostSupports(c.selectedProtocol());
    engineNotice_->setVisible(!hostHasSelected);
    if (!hostHasSelected) {
        setLabelText(engineNotice_,
                     c.hostProtocols().isEmpty()
                         ? QStringLiteral("이 기기에서 사용할 수 있는 VPN 엔진이 없습니다.")
                         : QStringLiteral("다른 연결 방식을 선택해 주세요."));
    }
}

// Applies each entry's shown and enabled predicates. An entry turned off hands its focus to the
// heading.
void ConnectionScreen::renderMenu() {
    for (const auto& item : menuItems_) {
        item.widget->setVisible(item.shown());
        if (item.button)
            focus::setEnabledKeepingFocus(item.button, item.enabled(), menuHeading_);
    }
    // The menu opened while its entries were off: once one is back, the focus the heading held
    // moves on to it, as if the menu had opened now.
    if (menuOpen() && window()->focusWidget() == menuHeading_)
        focusFirstControl(menu_);
    // Subtitles are worked out on each render and repeated as the button's accessible description.
    // The label's parent is the wrapper that addMenuEntry built, and that wrapper's only button is
    // the entry.
    for (const auto& [label, text] : menuSubtitles_) {
        const QString subtitle = text();
        label->setText(subtitle);
        label->parentWidget()->findChild<QPushButton*>()->setAccessibleDescription(subtitle);
    }
}

void ConnectionScreen::onProtocolChosen(int index) {
    auto* model = static_cast<QStandardItemModel*>(picker_->model());
    // An index out of range or a disabled row is ignored. The next render puts the picker back on
    // the controller's selection.
    if (index < 0 || index >= model->rowCount() || !model->item(index)->isEnabled())
        return;
    controller_->setSelectedProtocol(static_cast<VpnProtocol>(model->item(index)->data().toInt()));
}

void ConnectionScreen::onPowerPressed() {
    // The same state test as the power button's label in renderConnection: only a fully
    // disconnected tunnel connects, and any other state disconnects.
    if (controller_->tunnelState() == VpnState::disconnected) {
        controller_->_connect();
    } else {
        controller_->_disconnect();
    }
}

// --- Operations ---------------------------------------------------------------------------

QCoro::Task<void> ConnectionScreen::_login() {
    ensurePage();  // the form it reads
    co_await controller_->_perform([this] { return loginSteps(); },
                                   QStringLiteral("로그인하는 중입니다"));
}

// Checks the fields, signs in, offers account recovery when the login demands it, then reloads the
// configuration. Every path clears the typed password.
QCoro::Task<void> ConnectionScreen::loginSteps() {
    QPointer<ConnectionScreen> self(this);
    const QString identifier = identifier_->text().trimmed();
    const QString password = password_->edit()->text();
    // Both fields are checked before returning, so both errors show at once, and an error from an
    // earlier attempt clears when its field is filled.
    identifier_->setError(identifier.isEmpty() ? std::optional<QString>(QStringLiteral(
                                                     "아이디 또는 이메일을 입력해 주세요."))
                                               : std::nullopt);
    password_->setError(password.isEmpty()
                            ? std::optional<QString>(QStringLiteral("비밀번호를 입력해 주세요."))
                            : std::nullopt);
    // Empty input returns without an error text: the fields carry their messages, and _perform
    // sees a success.
    if (identifier.isEmpty() || password.isEmpty())
        co_return;
    // No text field keeps the focus (the render of the busy state parked it on the
    // status text).
    if (QWidget* focused = window()->focusWidget(); qobject_cast<QLineEdit*>(focused))
        focus::park(signInStatus_, focused);
    // Whatever happens next, the typed password does not stay on screen.
    const auto clearPassword = [this, self] {
        if (!self)
            return;
        password_->edit()->clear();
        showPassword_ = false;
    };
    try {
        if (deps_.social)
            co_await deps_.social->cancel();
        bool signedIn = false;
        std::optional<AccountRecoveryRequired> recovery;
        // Only AccountRecoveryRequired is caught here. Every other login failure goes to the outer
        // catch, which clears the password and passes the failure on to _perform.
        try {
            co_await deps_.services.api->login(identifier, password);
            signedIn = true;
        } catch (const AccountRecoveryRequired& offer) {
            recovery = offer;
        }
        if (recovery) {
            clearPassword();
            if (!self)
                co_return;
            // The user is asked whether to restore an account set for deletion. Declining ends the
            // sequence without an error and without signing in.
            const bool recover = co_await confirmAccountRecovery(this, recovery->cancelBefore());
            if (!self || !recover)
                co_return;
            // A false answer from the cancellation throws an ApiException with the code
            // account_restored_login_required, which _perform shows as the error.
            if (!co_await deps_.services.api->cancelAccountDeletion(*recovery))
                throw ApiException(QStringLiteral("account_restored_login_required"));
            signedIn = true;
        }
        clearPassword();
        if (!self || !signedIn)
            co_return;
        // The progress text changes from signing in to checking access before the reload.
        controller_->_reportProgress(QStringLiteral("이용권을 확인하는 중입니다"));
        co_await controller_->_reload();
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        clearPassword();
        throw;
    }
}

// Opens the access page over the navigator; nothing happens without a navigator.
QCoro::Task<void> ConnectionScreen::_openAccess() {
    if (!deps_.navigator)
        co_return;
    QPointer<ConnectionScreen> self(this);
    // The generation at opening ties the page to this session. The snapshot and the refresh both
    // compare against it.
    const quint64 generation = deps_.services.api->generation();
    QPointer<ConnectionController> controller(controller_);
    GatewayApi* api = deps_.services.api;
    // The page reads the state through this snapshot each time it asks. Once the controller is
    // gone or disposed, signed out, or on another session, it only gets an error text asking to
    // reopen.
    AccessScreen::SnapshotReader snapshot = [controller, api, generation] {
        AccessSnapshot s;
        if (!controller || !controller->exists() || !controller->signedIn() ||
            api->generation() != generation) {
            s.errorText = QStringLiteral("로그인 상태가 바뀌었습니다. 다시 열어 주세요.");
            return s;
        }
        s.hasAccess = controller->hasAccess();
        s.busy = controller->busy() || controller->polling();
        s.configuration = controller->configuration();
        s.errorText = controller->errorText();
        return s;
    };
    AccessScreen::Refresh refresh = [controller, api, generation]() -> QCoro::Task<void> {
        return refreshAccess(controller, api, generation);
    };
    auto* screen = new AccessScreen(controller_, snapshot, refresh);
    connect(screen, &AccessScreen::backRequested, deps_.navigator,
            [nav = QPointer<Navigator>(deps_.navigator), screen] {
                if (nav)
                    nav->pop(screen);
            });
    // The task waits until the page is popped.
    co_await deps_.navigator->push(screen);
}

// Asks for confirmation, then saves a default policy and reloads as one operation. The steps guard
// the controller themselves, so only self is checked after the dialog.
QCoro::Task<void> ConnectionScreen::_resetRouting() {
    const auto& config = controller_->configuration();
    // The reset needs an idle screen, an account id and a tunnel that is fully off; it ends
    // quietly otherwise.
    if (controller_->busy() || controller_->polling() || !config || !config->accountId() ||
        controller_->tunnelState() != VpnState::disconnected)
        co_return;
    QPointer<ConnectionScreen> self(this);
    const QString account = *config->accountId();
    const quint64 generation = deps_.services.api->generation();
    auto* box =
        new QMessageBox(QMessageBox::Question, QStringLiteral("패스 예외를 초기화할까요?"),
                        QStringLiteral("이 계정의 저장된 앱·IP 예외를 지웁니다. 다음 연결은 전체 "
                                       "VPN을 사용합니다."),
                        QMessageBox::NoButton, this);
    // Not deleted on close: the wait below resumes through the dialog, and the
    // answer is read from it afterwards.
    box->addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    QPushButton* reset = box->addButton(QStringLiteral("초기화"), QMessageBox::AcceptRole);
    QPointer<QMessageBox> question(box);
    // open() does not block; the coroutine resumes when the dialog finishes.
    box->open();
    co_await qCoro(box, &QDialog::finished);
    // Any answer but the reset button counts as no, as does a dialog already destroyed.
    const bool confirmed = question && question->clickedButton() == reset;
    if (question)
        question->deleteLater();
    if (!self || !confirmed)
        co_return;
    // Built before the co_await: GCC 12 may destroy a lambda's captures made inside
    // one twice.
    std::function<QCoro::Task<void>()> steps = [this, account, generation] {
        return resetRoutingSteps(controller_, account, generation);
    };
    co_await controller_->_perform(std::move(steps));
}

// Opens the pass editor on an idle screen with an editable policy and an account id. Once it is
// saved while the tunnel is up, it offers to reconnect so the policy applies.
QCoro::Task<void> ConnectionScreen::_editRouting() {
    const ConnectionController& c = *controller_;
    const auto& config = c.configuration();
    if (c.busy() || c.polling() || !routingEditable() || !config || !config->accountId() ||
        !deps_.navigator)
        co_return;
    QPointer<ConnectionScreen> self(this);
    QPointer<ConnectionController> controller(controller_);
    const QString account = *config->accountId();
    GatewayApi* api = deps_.services.api;
    const quint64 generation = api->generation();
    // The protocol is fixed when the editor opens; the reconnect later uses it even if the
    // selection changed meanwhile.
    const VpnProtocol protocol = c.selectedProtocol();

    VpnPassScreen::Inputs inputs;
    inputs.vpn = deps_.services.vpn;
    inputs.policy = c.routingPolicy();
    inputs.support = c.selectedRoutingSupport();
    inputs.protocolName = label(protocol);
    // The save goes through a QPointer and throws session_changed once the controller is gone.
    inputs.save = [controller, account, generation](VpnRoutingPolicy policy) {
        return saveRoutingFor(controller, account, generation, std::move(policy));
    };
    auto* editor = new VpnPassScreen(std::move(inputs));
    QPointer<Navigator> navigator(deps_.navigator);
    connect(editor, &VpnPassScreen::backRequested, navigator, [navigator, editor] {
        if (navigator)
            navigator->pop(editor);
    });
    // A saved policy becomes the push's result. Going back pops without one, so the awaited
    // QVariant is invalid.
    connect(editor, &VpnPassScreen::saved, navigator,
            [navigator, editor](const VpnRoutingPolicy& policy) {
                if (navigator)
                    navigator->pop(editor, QVariant::fromValue(policy));
            });
    const QVariant result = co_await deps_.navigator->push(editor);
    if (!self || !result.isValid())
        co_return;
    // After the editor closes, the same session and account must still hold before anything is
    // applied.
    const auto stillCurrent = [this, account, generation, api] {
        const auto& now = controller_->configuration();
        return api->generation() == generation && controller_->signedIn() && now &&
               now->accountId() == account;
    };
    // A policy saved while the tunnel is off needs no reconnect, so the question is only asked
    // with the tunnel up.
    if (!stillCurrent() || controller_->tunnelState() != VpnState::connected)
        co_return;
    const bool reconnect = co_await askApplyRouting(this);
    // A poll in flight is no reason to drop the answer: the reconnect waits for it.
    if (!self || !reconnect || !stillCurrent() || controller_->busy())
        co_return;
    // Handed the protocol, account and generation from when the editor opened, as its declaration
    // asks.
    co_await controller_->_reconnectWithPolicy(protocol, account, generation);
}

// --- Sign-up and passwords ------------------------------------------------------------------

namespace {
// The main screen's sign-out sequence, for the password page to run after a
// change.
QCoro::Task<void> clearSessionOf(QPointer<ConnectionController> controller) {
    // A gone or disposed controller throws session_changed, so the password page sees the sign-out
    // fail.
    if (!controller || !controller->exists())
        throw ApiException(QStringLiteral("session_changed"));
    co_await controller->_clearSession();
}

// Pops the page from the navigator when it emits closed, passing its done flag as the push's
// result. The navigator is the connection's context, and the QPointer covers the case where it is
// already gone.
template <typename Page>
void popWhenClosed(Page* page, QPointer<Navigator> navigator) {
    QObject::connect(page, &Page::closed, navigator.data(), [navigator, page](bool done) {
        if (navigator)
            navigator->pop(page, done);
    });
}
}  // namespace

// A sign-up that ends with true loads the configuration as an operation; a cancelled one changes
// nothing.
QCoro::Task<void> ConnectionScreen::_openSignup() {
    if (!deps_.navigator)
        co_return;
    QPointer<ConnectionScreen> self(this);
    auto* page = new SignupScreen(deps_.services.api);
    popWhenClosed(page, QPointer<Navigator>(deps_.navigator));
    const QVariant created = co_await deps_.navigator->push(page);
    if (!self || !created.toBool())
        co_return;
    co_await controller_->_perform([this] { return controller_->_reload(); },
                                   QStringLiteral("이용권을 확인하는 중입니다"));
}

QCoro::Task<void> ConnectionScreen::_openPasswordReset() {
    if (!deps_.navigator)
        co_return;
    // The reset page is given only the api; nothing follows its close.
    auto* page = new PasswordScreen(deps_.services.api);
    popWhenClosed(page, QPointer<Navigator>(deps_.navigator));
    co_await deps_.navigator->push(page);
}

QCoro::Task<void> ConnectionScreen::_openPasswordChange() {
    if (!deps_.navigator)
        co_return;
    QPointer<ConnectionScreen> self(this);
    QPointer<ConnectionController> controller(controller_);
    // The password page gets the screen's sign-out, which it runs after a change through
    // clearSessionOf.
    auto* page = new PasswordScreen(deps_.services.api, [controller]() -> QCoro::Task<void> {
        return clearSessionOf(controller);
    });
    popWhenClosed(page, QPointer<Navigator>(deps_.navigator));
    const QVariant changed = co_await deps_.navigator->push(page);
    if (!self)
        co_return;
    // The sign-out ran outside the screen's own operations: show where it left the
    // session.
    render();
    // A true result means the password changed and the session was cleared, so the user is told to
    // sign in again.
    if (changed.toBool()) {
        showNotice(QStringLiteral("비밀번호가 변경되었습니다. 다시 로그인해 주세요."),
                   std::chrono::seconds(4));
    }
}

// A notice made on first use and then reused. Each call restarts the single-shot timer, so a new
// text gets its full duration before hiding.
void ConnectionScreen::showNotice(const QString& text, std::chrono::milliseconds duration) {
    if (!notice_) {
        notice_ = new QLabel(this);
        notice_->setObjectName(QStringLiteral("notice"));
        notice_->setWordWrap(true);
        notice_->setTextFormat(Qt::PlainText);
        notice_->setMargin(14);
        notice_->setStyleSheet(
            QStringLiteral("#notice { background: %1; color: %2; border-radius: 8px; }")
                .arg(theme::colors().onSurface.name(), theme::colors().surface.name()));
        noticeTimer_ = new QTimer(this);
        noticeTimer_->setSingleShot(true);
        connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
    }
    notice_->setText(text);
    // Example: an 800-pixel screen gives min(560, 768) = 560. A 100-pixel screen gives 68, which
    // the next line raises to 120.
    const int width = std::min(560, this->width() - 32);
    notice_->setFixedWidth(std::max(width, 120));
    notice_->adjustSize();
    // Centred horizontally and 24 pixels above the bottom edge, using the size that adjustSize has
    // just computed.
    notice_->move((this->width() - notice_->width()) / 2, height() - notice_->height() - 24);
    notice_->show();
    notice_->raise();
    theme::announceNameChange(notice_);
    noticeTimer_->start(duration);
}

QString ConnectionScreen::noticeText() const {
    // Empty once the notice has hidden, so callers can tell a notice that is still showing.
    return notice_ && notice_->isVisible() ? notice_->text() : QString();
}

void ConnectionScreen::_openUsage() {
    if (!deps_.navigator)
        return;
    // The usage page is popped by its own back request, as the other pushed pages are.
    auto* screen = new UsageScreen(deps_.services.api, deps_.navigator->container());
    connect(screen, &UsageScreen::backRequested, deps_.navigator,
            [nav = QPointer<Navigator>(deps_.navigator), screen] {
                if (nav)
                    nav->pop(screen);
            });
    deps_.navigator->push(screen);
}

void ConnectionScreen::_openHelp() {
    if (!deps_.navigator)
        return;
    // The help page gets the api's base address, the URL opener and the licences from the screen's
    // dependencies.
    auto* screen = new HelpScreen(deps_.services.api->baseUrl(), deps_.openUrl, deps_.licenses,
                                  deps_.navigator, deps_.navigator->container());
    connect(screen, &HelpScreen::backRequested, deps_.navigator,
            [nav = QPointer<Navigator>(deps_.navigator), screen] {
                if (nav)
                    nav->pop(screen);
            });
    deps_.navigator->push(screen);
}

// --- App settings ---------------------------------------------------------------------------

namespace {
// The settings page's install step may outlive the main screen: then nothing is
// brought down.
QCoro::Task<bool> stopTunnelForInstall(QPointer<ConnectionController> controller) {
    // Answers false, meaning nothing was stopped, once the controller is gone or disposed.
    if (!controller || !controller->exists())
        co_return false;
    co_return co_await controller->_stopForInstall();
}

}  // namespace

QCoro::Task<void> ConnectionScreen::_openAppSettings() {
    // The settings page needs both a navigator and desktop features.
    if (!deps_.navigator || !deps_.features)
        co_return;
    // The host's "settings" action may come while the page is already open.
    if (qobject_cast<AppSettingsScreen*>(deps_.navigator->top()))
        co_return;
    QPointer<ConnectionController> controller(controller_);
    // Auto-connect may be offered only while signed in with an active configuration on a live
    // controller.
    AppSettingsScreen::CanAutoConnect canAutoConnect = [controller] {
        if (!controller || !controller->exists() || !controller->signedIn())
            return false;
        const auto& config = controller->configuration();
        return config && config->active();
    };
    // The page's install step stops the tunnel through a QPointer, so it answers false after the
    // screen has gone.
    AppFeatures::StopForInstall stopForInstall = [controller]() -> QCoro::Task<bool> {
        return stopTunnelForInstall(controller);
    };
    auto* page = new AppSettingsScreen(deps_.features, canAutoConnect, stopForInstall);
    connect(page, &AppSettingsScreen::backRequested, deps_.navigator,
            [nav = QPointer<Navigator>(deps_.navigator), page] {
                if (nav)
                    nav->pop(page);
            });
    co_await deps_.navigator->push(page);
}

}  // namespace kivo
