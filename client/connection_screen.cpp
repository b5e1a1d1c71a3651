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
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "client/access_screen.h"
#include "client/account_recovery_dialog.h"
#include "client/app_features.h"
#include "client/app_theme.h"
#include "client/first_run.h"
#include "client/gateway_api.h"
#include "client/password_screen.h"
#include "client/signup_screen.h"
#include "client/social_auth.h"
#include "client/social_auth_screen.h"
#include "embedding/navigator.h"

namespace kivo {
namespace {

constexpr int kSignInWidth = 520;
constexpr int kConnectionWidth = 620;
constexpr int kMenuWidth = 300;

// A scrollable column no wider than `maxWidth`, centred, added to `stack` before anything fills
// it. Views are built from the outside in: a widget moved under a styled parent is polished again
// with everything below it, and a view filled after it joined the stack is laid out once, when
// it is first shown.
struct Column {
    QScrollArea* view;
    QWidget* content;
};

Column centredColumn(QStackedWidget* stack, int maxWidth) {
    auto* scroll = new QScrollArea(stack);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    scroll->setWidget(holder);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(20, 16, 20, 24);
    auto* content = new QWidget(holder);
    content->setMaximumWidth(maxWidth);
    row->addStretch(1);
    row->addWidget(content, 100);
    row->addStretch(1);
    stack->addWidget(scroll);
    return {scroll, content};
}

QCoro::Task<void> cancelSocialAttempt(QPointer<SocialAuth> social) {
    if (social)
        co_await social->cancel();
}

// The access screen's refresh: only while the same session holds and the screen is idle.
QCoro::Task<void> refreshAccess(QPointer<ConnectionController> controller, GatewayApi* api,
                                quint64 generation) {
    if (!controller || api->generation() != generation || controller->busy() ||
        controller->polling())
        co_return;
    // A named action: GCC 12 destroys a lambda temporary of a co_await expression twice, and
    // the second destruction of its QPointer corrupts the guard's reference count.
    std::function<QCoro::Task<void>()> reload = [controller] { return controller->_reload(); };
    co_await controller->_perform(std::move(reload), QStringLiteral("이용권을 확인하는 중입니다"));
}

QCoro::Task<void> resetRoutingSteps(QPointer<ConnectionController> controller, QString account,
                                    quint64 generation) {
    if (!controller)
        co_return;
    co_await controller->_saveRouting(account, generation, VpnRoutingPolicy());
    if (controller)
        co_await controller->_reload();
}

void setLabelText(QLabel* label, const QString& text) {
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
    theme::setStyleRole(this, "errorNotice");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 12);
    headline_->setWordWrap(true);
    details_->setWordWrap(true);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    details_->hide();
    toggle_->setCheckable(true);
    column->addWidget(headline_);
    column->addWidget(toggle_, 0, Qt::AlignLeft);
    column->addWidget(details_);
    connect(toggle_, &QPushButton::toggled, details_, &QWidget::setVisible);
}

void ErrorNotice::setText(const QString& text) {
    const QString first = text.section(QLatin1Char('\n'), 0, 0);
    const QString rest = text.section(QLatin1Char('\n'), 1);
    setLabelText(headline_, first);
    details_->setText(rest);
    toggle_->setVisible(!rest.isEmpty());
    if (rest.isEmpty())
        toggle_->setChecked(false);
    details_->setVisible(!rest.isEmpty() && toggle_->isChecked());
}

// --- Screen ------------------------------------------------------------------------------

ConnectionScreen::ConnectionScreen(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), deps_(std::move(dependencies)) {
    ConnectionController::Services services = deps_.services;
    if (deps_.social && !services.cancelSocialLogin) {
        QPointer<SocialAuth> social(deps_.social);
        services.cancelSocialLogin = [social] { return cancelSocialAttempt(social); };
    }
    controller_ = new ConnectionController(services, deps_.timing, this);
    build();
    connect(controller_, &ConnectionController::changed, this, &ConnectionScreen::render);
    connect(controller_, &ConnectionController::publishDesktop, this,
            &ConnectionScreen::_publishDesktop);
    connect(deps_.services.api, &GatewayApi::sessionChanged, this, &ConnectionScreen::render);
    render();
    initialize();
}

ConnectionScreen::~ConnectionScreen() {
    // Teardown: nothing of a running sequence touches the screen any more.
    controller_->dispose();
    if (deps_.features) {
        deps_.features->setActionHandler({});
        deps_.features->dispose();
    }
    if (deps_.services.api)
        deps_.services.api->close();
    if (deps_.social)
        deps_.social->dispose();
}

QCoro::Task<void> ConnectionScreen::initialize() {
    QPointer<ConnectionScreen> self(this);
    if (deps_.features) {
        connect(deps_.features, &AppFeatures::changed, this, [this] {
            render();
            _publishDesktop();
        });
        deps_.features->setActionHandler([this](const QString& action) { _featureAction(action); });
    }
    auto job = controller_->_perform([this] { return initializationJob(); });
    controller_->startPolling();
    co_await std::move(job);
    if (!self)
        co_return;
    try {
        loading_ = false;
        if (deps_.features)
            co_await deps_.features->initialize();
        if (!self)
            co_return;
        render();
        _publishDesktop();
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
    if (self)
        emit ready();
}

QCoro::Task<void> ConnectionScreen::initializationJob() {
    QPointer<ConnectionScreen> self(this);
    // The introduction's progress is read while the host answers and the session is restored.
    if (deps_.firstRun)
        deps_.firstRun->readAhead();
    co_await controller_->_queryHost();
    if (!self)
        co_return;
    controller_->_reportProgress(QStringLiteral("로그인 정보를 확인하는 중입니다"));
    co_await deps_.services.api->restore();
    if (!self)
        co_return;
    if (deps_.firstRun) {
        const std::optional<int> step = co_await deps_.firstRun->start(controller_->signedIn());
        if (!self)
            co_return;
        firstRunStep_ = step;
    }
    if (controller_->signedIn())
        co_await controller_->_reload();
    if (!self)
        co_return;
    if (!controller_->hostProtocols().isEmpty())
        co_await controller_->_syncState();
}

QString ConnectionScreen::currentView() const {
    if (views_->currentWidget() == loadingView_)
        return QStringLiteral("loading");
    if (firstRunView_ && views_->currentWidget() == firstRunView_)
        return QStringLiteral("first_run");
    return body_->currentWidget() == signInView_ ? QStringLiteral("sign_in")
                                                 : QStringLiteral("connection");
}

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
    const bool featuresBusy = deps_.features && deps_.features->busy();
    if (controller_->busy() || controller_->polling() || controller_->stoppingForInstall() ||
        featuresBusy)
        return;
    if (action == QLatin1String("connect")) {
        if (controller_->_canFeatureConnect(featuresBusy))
            controller_->_connect();
    } else if (action == QLatin1String("disconnect")) {
        controller_->_disconnect();
    } else if (action == QLatin1String("back")) {
        // A page that is busy blocks the way back until its work has ended.
        if (deps_.navigator && deps_.navigator->depth() > 1 &&
            !deps_.navigator->top()->property("kivoBackBlocked").toBool())
            deps_.navigator->pop(deps_.navigator->top());
    } else if (action == QLatin1String("exit")) {
        [](ConnectionScreen* screen, QPointer<ConnectionScreen> self) -> QCoro::Task<void> {
            const bool stopped = co_await screen->controller_->_stopForInstall();
            if (self && stopped && screen->deps_.features)
                co_await screen->deps_.features->exit();
        }(this, QPointer<ConnectionScreen>(this));
    }
    // "pass" and "settings" open screens this build does not have yet.
}

// --- Building -----------------------------------------------------------------------------

void ConnectionScreen::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    views_ = new QStackedWidget(this);
    root->addWidget(views_);
    loadingView_ = buildLoadingView(views_);
    views_->addWidget(loadingView_);
    page_ = buildPage(views_);
    views_->addWidget(page_);
    // The connection view and the side menu wait for their first use: a signed-out start shows
    // neither.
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
    auto* menuButton =
        theme::iconButton(theme::symbolIcon(theme::Symbol::menu), QStringLiteral("메뉴"), bar);
    connect(menuButton, &QToolButton::clicked, this, &ConnectionScreen::openMenu);
    bar->addTrailing(menuButton);
    column->addWidget(bar);
    body_ = new QStackedWidget(page);
    signInView_ = buildSignInView(body_);
    column->addWidget(body_, 1);
    return page;
}

QWidget* ConnectionScreen::buildSignInView(QStackedWidget* parent) {
    const Column view = centredColumn(parent, kSignInWidth);
    QWidget* content = view.content;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
    signInError_ = new ErrorNotice(content);
    column->addWidget(signInError_);

    logoutPendingBox_ = new QWidget(content);
    auto* pending = new QVBoxLayout(logoutPendingBox_);
    pending->addWidget(
        theme::bodyLabel(QStringLiteral("로그아웃 정리가 끝나지 않았습니다."), logoutPendingBox_));
    auto* retry = theme::filledButton(QStringLiteral("로그아웃 정리 다시 시도"), logoutPendingBox_);
    connect(retry, &QPushButton::clicked, this, [this] { controller_->_logout(); });
    pending->addWidget(retry);
    column->addWidget(logoutPendingBox_);

    signInForm_ = new QWidget(content);
    QWidget* formBox = signInForm_;
    auto* form = new QVBoxLayout(formBox);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(14);
    auto* shield = new QLabel(formBox);
    shield->setPixmap(theme::symbolPixmap(theme::Symbol::shield, 56, theme::colors().primary,
                                          devicePixelRatioF()));
    theme::markAsImage(shield, QStringLiteral("방패"));
    form->addWidget(shield, 0, Qt::AlignHCenter);
    form->addWidget(theme::headingLabel(QStringLiteral("키본 계정으로 로그인"),
                                        theme::kHeadingTextSize, formBox),
                    0, Qt::AlignHCenter);
    identifier_ = new theme::TextField(QStringLiteral("아이디 또는 이메일"), formBox);
    identifier_->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                             Qt::ImhNoPredictiveText);
    password_ = new theme::TextField(QStringLiteral("비밀번호"), formBox);
    password_->edit()->setEchoMode(QLineEdit::Password);
    password_->edit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                           Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    passwordToggle_ = theme::iconButton(theme::symbolIcon(theme::Symbol::visibility),
                                        QStringLiteral("비밀번호 보기"), formBox);
    connect(passwordToggle_, &QToolButton::clicked, this, [this] {
        showPassword_ = !showPassword_;
        render();
    });
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(password_, 1);
    passwordRow->addWidget(passwordToggle_, 0, Qt::AlignBottom);
    connect(identifier_->edit(), &QLineEdit::returnPressed, password_->edit(),
            qOverload<>(&QWidget::setFocus));
    connect(password_->edit(), &QLineEdit::returnPressed, this, [this] {
        if (!controller_->busy())
            _login();
    });
    form->addWidget(identifier_);
    form->addLayout(passwordRow);
    loginButton_ = theme::filledButton(QStringLiteral("로그인"), formBox);
    connect(loginButton_, &QPushButton::clicked, this, [this] { _login(); });
    form->addWidget(loginButton_);
    signInProgress_ = theme::busyBar(formBox);
    signInStatus_ = theme::captionLabel(QString(), formBox);
    form->addWidget(signInProgress_);
    form->addWidget(signInStatus_);
    if (deps_.social) {
        socialPanel_ = new SocialLoginPanel(deps_.social, formBox);
        connect(socialPanel_, &SocialLoginPanel::completed, this, [this] {
            controller_->_perform([this] { return controller_->_reload(); },
                                  QStringLiteral("이용권을 확인하는 중입니다"));
        });
    }
    auto* forgotten = theme::textButton(QStringLiteral("비밀번호를 잊으셨나요?"), formBox);
    connect(forgotten, &QPushButton::clicked, this, [this] { _openPasswordReset(); });
    auto* create = theme::textButton(QStringLiteral("이메일로 계정 만들기"), formBox);
    connect(create, &QPushButton::clicked, this, [this] { _openSignup(); });
    accountButtons_ = {forgotten, create};
    form->addWidget(forgotten, 0, Qt::AlignHCenter);
    form->addWidget(create, 0, Qt::AlignHCenter);
    if (socialPanel_)
        form->addWidget(socialPanel_);
    column->addWidget(signInForm_);
    column->addStretch(1);
    return view.view;
}

QWidget* ConnectionScreen::connectionView() {
    if (!connectionView_) {
        connectionView_ = buildConnectionView(body_);
    }
    return connectionView_;
}

QWidget* ConnectionScreen::buildConnectionView(QStackedWidget* parent) {
    const Column view = centredColumn(parent, kConnectionWidth);
    QWidget* content = view.content;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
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
    stateLabel_ = theme::headingLabel(QString(), theme::kDisplayTextSize, card);
    inner->addWidget(stateLabel_);
    statusLabel_ = theme::bodyLabel(QString(), card);
    inner->addWidget(statusLabel_);
    connectionProgress_ = theme::busyBar(card);
    inner->addWidget(connectionProgress_);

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
    for (VpnProtocol p : kAllVpnProtocols) {
        auto* item = new QStandardItem(label(p));
        item->setData(static_cast<int>(p));
        model->appendRow(item);
    }
    picker_->setModel(model);
    connect(picker_, qOverload<int>(&QComboBox::activated), this,
            &ConnectionScreen::onProtocolChosen);
    controlColumn->addWidget(pickerLabel);
    controlColumn->addWidget(picker_);
    powerButton_ = theme::filledButton(QStringLiteral("연결"), controls_);
    powerButton_->setIcon(theme::symbolIcon(theme::Symbol::power, theme::colors().onPrimary));
    connect(powerButton_, &QPushButton::clicked, this, &ConnectionScreen::onPowerPressed);
    controlColumn->addWidget(powerButton_);
    engineNotice_ = theme::captionLabel(QString(), controls_);
    controlColumn->addWidget(engineNotice_);
    inner->addWidget(controls_);
    column->addWidget(card);

    accessEntry_ = theme::outlinedButton(QStringLiteral("내 이용권"), content);
    accessEntry_->setToolTip(QStringLiteral("이용 기간과 연결 가능한 기기 확인"));
    accessEntry_->setAccessibleDescription(QStringLiteral("이용 기간과 연결 가능한 기기 확인"));
    connect(accessEntry_, &QPushButton::clicked, this, [this] { _openAccess(); });
    column->addWidget(accessEntry_);
    column->addStretch(1);
    return view.view;
}

void ConnectionScreen::addMenuEntry(const QString& text, const std::optional<QString>& subtitle,
                                    std::function<bool()> shown, std::function<bool()> enabled,
                                    std::function<void()> action) {
    auto* button = theme::textButton(text, menu_);
    if (subtitle)
        button->setAccessibleDescription(*subtitle);
    connect(button, &QPushButton::clicked, this, [this, action] {
        closeMenu();
        action();
    });
    menuEntries_->addWidget(button);
    menuItems_.push_back(MenuEntry{button, button, std::move(shown), std::move(enabled)});
}

void ConnectionScreen::buildMenu() {
    if (menu_)
        return;
    scrim_ = new QWidget(this);
    scrim_->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 90);"));
    scrim_->hide();
    scrim_->installEventFilter(this);
    auto* closeArea = new QPushButton(scrim_);
    closeArea->setFlat(true);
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
    menu_->hide();
    auto* column = new QVBoxLayout(menu_);
    column->setContentsMargins(12, 16, 12, 16);
    column->addWidget(theme::headingLabel(QStringLiteral("메뉴"), theme::kTitleTextSize, menu_));
    menuEntries_ = new QVBoxLayout;
    column->addLayout(menuEntries_);
    column->addStretch(1);

    const auto idle = [this] { return !controller_->busy() && !controller_->polling(); };
    const auto signedIn = [this] { return controller_->signedIn(); };
    const auto always = [] { return true; };
    menuEntries_->addWidget(theme::divider(menu_));  // after the heading while signed out
    addMenuEntry(
        QStringLiteral("패스 설정 초기화"), std::nullopt,
        [this] {
            const auto& config = controller_->configuration();
            return controller_->signedIn() && !controller_->routingLoaded() && config &&
                   config->accountId();
        },
        [this] { return controller_->tunnelState() == VpnState::disconnected; },
        [this] { _resetRouting(); });
    addMenuEntry(QStringLiteral("이용권"), std::nullopt, signedIn, always,
                 [this] { _openAccess(); });
    menuEntries_->addWidget(theme::divider(menu_));
    if (deps_.social) {
        addMenuEntry(
            QStringLiteral("연결한 로그인 계정"), std::nullopt,
            [this] {
                const auto& config = controller_->configuration();
                return controller_->signedIn() && config && config->accountId();
            },
            always,
            [this] {
                const auto& config = controller_->configuration();
                if (!config || !config->accountId() || !deps_.navigator)
                    return;
                auto* screen = new SocialAccountsScreen(deps_.social, *config->accountId());
                connect(screen, &SocialAccountsScreen::backRequested, deps_.navigator,
                        [nav = deps_.navigator, screen] { nav->pop(screen); });
                deps_.navigator->push(screen);
            });
    }
    addMenuEntry(QStringLiteral("비밀번호 변경"), std::nullopt, signedIn, always,
                 [this] { _openPasswordChange(); });
    menuEntries_->addWidget(theme::divider(menu_));
    addMenuEntry(QStringLiteral("로그아웃"), std::nullopt, signedIn, always,
                 [this] { controller_->_logout(); });
    for (auto& item : menuItems_) {
        const auto enabled = item.enabled;
        item.enabled = [idle, enabled] { return idle() && enabled(); };
    }
}

bool ConnectionScreen::menuOpen() const {
    return menu_ && menu_->isVisible();
}

void ConnectionScreen::openMenu() {
    buildMenu();
    renderMenu();
    scrim_->setGeometry(rect());
    menu_->setGeometry(width() - std::min(kMenuWidth, width()), 0, std::min(kMenuWidth, width()),
                       height());
    scrim_->show();
    scrim_->raise();
    menu_->show();
    menu_->raise();
    for (const auto& item : menuItems_) {
        if (item.button->isVisible() && item.button->isEnabled()) {
            item.button->setFocus();
            break;
        }
    }
}

void ConnectionScreen::closeMenu() {
    if (!menu_)
        return;
    menu_->hide();
    scrim_->hide();
}

void ConnectionScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (menuOpen()) {
        scrim_->setGeometry(rect());
        menu_->setGeometry(width() - std::min(kMenuWidth, width()), 0,
                           std::min(kMenuWidth, width()), height());
    }
}

// --- Rendering ----------------------------------------------------------------------------

void ConnectionScreen::render() {
    if (loading_) {
        views_->setCurrentWidget(loadingView_);
        return;
    }
    const bool signedIn = controller_->signedIn();
    if (firstRunStep_ && !signedIn && !controller_->errorText()) {
        showFirstRun();
        return;
    }
    views_->setCurrentWidget(page_);
    body_->setCurrentWidget(signedIn ? connectionView() : signInView_);
    if (signedIn) {
        renderConnection();
    } else {
        renderSignIn();
    }
    if (menuOpen())
        renderMenu();
}

void ConnectionScreen::showFirstRun() {
    if (!firstRunView_) {
        QPointer<ConnectionScreen> self(this);
        auto onStep = [this, self](int step) {
            if (!self)
                return;
            firstRunStep_ = step;
            if (deps_.firstRun)
                deps_.firstRun->save(QString::number(step));
        };
        auto onFinish = [this, self](bool signup) {
            if (!self || !firstRunStep_)
                return;
            firstRunStep_.reset();
            if (deps_.firstRun)
                deps_.firstRun->save(QStringLiteral("done"));
            // The sign-in view is underneath the sign-up page and shows when it closes.
            render();
            if (signup)
                _openSignup();
        };
        firstRunView_ = new FirstRunScreen(*firstRunStep_, onStep, onFinish);
        views_->addWidget(firstRunView_);
    }
    views_->setCurrentWidget(firstRunView_);
}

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
    for (QWidget* w : std::initializer_list<QWidget*>{logoutPendingBox_}) {
        for (auto* b : w->findChildren<QPushButton*>())
            b->setEnabled(!busy);
    }
    identifier_->setEnabled(!busy);
    password_->setEnabled(!busy);
    passwordToggle_->setEnabled(!busy);
    loginButton_->setEnabled(!busy);
    password_->edit()->setEchoMode(showPassword_ ? QLineEdit::Normal : QLineEdit::Password);
    if (shownPasswordIcon_ != showPassword_) {
        shownPasswordIcon_ = showPassword_;
        passwordToggle_->setIcon(theme::symbolIcon(showPassword_ ? theme::Symbol::visibilityOff
                                                                 : theme::Symbol::visibility));
    }
    passwordToggle_->setToolTip(showPassword_ ? QStringLiteral("비밀번호 숨기기")
                                              : QStringLiteral("비밀번호 보기"));
    passwordToggle_->setAccessibleName(passwordToggle_->toolTip());
    const std::optional<QString> status = controller_->statusText();
    signInProgress_->setVisible(busy && status.has_value());
    signInStatus_->setVisible(busy && status.has_value());
    if (status)
        setLabelText(signInStatus_, *status);
    for (auto* button : accountButtons_)
        button->setEnabled(!busy);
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
    shieldIcon_->setPixmap(
        theme::symbolPixmap(connected ? theme::Symbol::shieldCheck : theme::Symbol::shield, 28,
                            theme::colors().primary, devicePixelRatioF()));
    theme::markAsImage(shieldIcon_,
                       connected ? QStringLiteral("연결된 방패") : QStringLiteral("방패"));
    setLabelText(stateLabel_, c.stateLabel());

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
    if (theme::plainText(statusLabel_) != status) {
        theme::setBodyText(statusLabel_, status);
        theme::announceNameChange(statusLabel_);
    }
    connectionProgress_->setVisible(busy);

    const bool showAccess = c._showAccessAction();
    accessButton_->setVisible(showAccess);
    accessButton_->setEnabled(!busy && !c.polling());
    controls_->setVisible(!showAccess);

    auto* model = static_cast<QStandardItemModel*>(picker_->model());
    for (int row = 0; row < model->rowCount(); ++row) {
        const auto protocol = static_cast<VpnProtocol>(model->item(row)->data().toInt());
        QString text = label(protocol);
        const bool host = c.hostSupports(protocol);
        const bool server = c.serverSupportsProtocol(protocol);
        if (!host) {
            text += QStringLiteral(" · 기기에서 미지원");
        } else if (!server) {
            text += QStringLiteral(" · 서버에서 미제공");
        }
        model->item(row)->setText(text);
        model->item(row)->setEnabled(host && server);
    }
    picker_->setCurrentIndex(static_cast<int>(c.selectedProtocol()));
    picker_->setAccessibleName(picker_->currentText());
    picker_->setEnabled(!busy && !c.polling() && c.tunnelState() == VpnState::disconnected);

    const bool disconnected = c.tunnelState() == VpnState::disconnected;
    powerButton_->setText(disconnected ? QStringLiteral("연결") : QStringLiteral("연결 해제"));
    powerButton_->setAccessibleName(powerButton_->text());
    const bool featuresBusy = deps_.features && deps_.features->busy();
    powerButton_->setEnabled(disconnected ? c.canConnect(featuresBusy) : c.canDisconnect());

    const bool hostHasSelected = c.hostSupports(c.selectedProtocol());
    engineNotice_->setVisible(!hostHasSelected);
    if (!hostHasSelected) {
        setLabelText(engineNotice_,
                     c.hostProtocols().isEmpty()
                         ? QStringLiteral("이 기기에서 사용할 수 있는 VPN 엔진이 없습니다.")
                         : QStringLiteral("다른 연결 방식을 선택해 주세요."));
    }
}

void ConnectionScreen::renderMenu() {
    for (const auto& item : menuItems_) {
        item.widget->setVisible(item.shown());
        item.button->setEnabled(item.enabled());
    }
}

void ConnectionScreen::onProtocolChosen(int index) {
    auto* model = static_cast<QStandardItemModel*>(picker_->model());
    if (index < 0 || index >= model->rowCount() || !model->item(index)->isEnabled())
        return;
    controller_->setSelectedProtocol(static_cast<VpnProtocol>(model->item(index)->data().toInt()));
}

void ConnectionScreen::onPowerPressed() {
    if (controller_->tunnelState() == VpnState::disconnected) {
        controller_->_connect();
    } else {
        controller_->_disconnect();
    }
}

// --- Operations ---------------------------------------------------------------------------

QCoro::Task<void> ConnectionScreen::_login() {
    co_await controller_->_perform([this] { return loginSteps(); },
                                   QStringLiteral("로그인하는 중입니다"));
}

QCoro::Task<void> ConnectionScreen::loginSteps() {
    QPointer<ConnectionScreen> self(this);
    const QString identifier = identifier_->text().trimmed();
    const QString password = password_->edit()->text();
    identifier_->setError(identifier.isEmpty() ? std::optional<QString>(QStringLiteral(
                                                     "아이디 또는 이메일을 입력해 주세요."))
                                               : std::nullopt);
    password_->setError(password.isEmpty()
                            ? std::optional<QString>(QStringLiteral("비밀번호를 입력해 주세요."))
                            : std::nullopt);
    if (identifier.isEmpty() || password.isEmpty())
        co_return;
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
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
            const bool recover = co_await confirmAccountRecovery(this, recovery->cancelBefore());
            if (!self || !recover)
                co_return;
            if (!co_await deps_.services.api->cancelAccountDeletion(*recovery))
                throw ApiException(QStringLiteral("account_restored_login_required"));
            signedIn = true;
        }
        clearPassword();
        if (!self || !signedIn)
            co_return;
        controller_->_reportProgress(QStringLiteral("이용권을 확인하는 중입니다"));
        co_await controller_->_reload();
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        clearPassword();
        throw;
    }
}

QCoro::Task<void> ConnectionScreen::_openAccess() {
    if (!deps_.navigator)
        co_return;
    QPointer<ConnectionScreen> self(this);
    const quint64 generation = deps_.services.api->generation();
    QPointer<ConnectionController> controller(controller_);
    GatewayApi* api = deps_.services.api;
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
    co_await deps_.navigator->push(screen);
}

QCoro::Task<void> ConnectionScreen::_resetRouting() {
    const auto& config = controller_->configuration();
    if (controller_->busy() || controller_->polling() || !config || !config->accountId() ||
        controller_->tunnelState() != VpnState::disconnected)
        co_return;
    QPointer<ConnectionScreen> self(this);
    const QString account = *config->accountId();
    const quint64 generation = deps_.services.api->generation();
    auto* box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("패스 예외를 초기화할까요?"),
        QStringLiteral(
            "이 계정의 저장된 앱·IP 예외를 지웁니다. 다음 연결은 전체 VPN을 사용합니다."),
        QMessageBox::NoButton, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    QPushButton* reset = box->addButton(QStringLiteral("초기화"), QMessageBox::AcceptRole);
    box->open();
    co_await qCoro(box, &QDialog::finished);
    if (!self || box->clickedButton() != reset)
        co_return;
    // Named for the same reason as the access refresh's action: the captured text would be
    // released twice.
    std::function<QCoro::Task<void>()> resetSteps = [this, account, generation] {
        return resetRoutingSteps(controller_, account, generation);
    };
    co_await controller_->_perform(std::move(resetSteps));
}

// --- Sign-up and passwords ------------------------------------------------------------------

namespace {

// The main screen's sign-out sequence, for the password page to run after a change.
QCoro::Task<void> clearSessionOf(QPointer<ConnectionController> controller) {
    if (!controller || !controller->exists())
        throw ApiException(QStringLiteral("session_changed"));
    co_await controller->_clearSession();
}

template <typename Page>
void popWhenClosed(Page* page, QPointer<Navigator> navigator) {
    QObject::connect(page, &Page::closed, navigator.data(), [navigator, page](bool done) {
        if (navigator)
            navigator->pop(page, done);
    });
}

}  // namespace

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
    auto* page = new PasswordScreen(deps_.services.api);
    popWhenClosed(page, QPointer<Navigator>(deps_.navigator));
    co_await deps_.navigator->push(page);
}

QCoro::Task<void> ConnectionScreen::_openPasswordChange() {
    if (!deps_.navigator)
        co_return;
    QPointer<ConnectionScreen> self(this);
    QPointer<ConnectionController> controller(controller_);
    auto* page = new PasswordScreen(deps_.services.api, [controller]() -> QCoro::Task<void> {
        return clearSessionOf(controller);
    });
    popWhenClosed(page, QPointer<Navigator>(deps_.navigator));
    const QVariant changed = co_await deps_.navigator->push(page);
    if (!self)
        co_return;
    // The sign-out ran outside the screen's own operations: show where it left the session.
    render();
    if (changed.toBool()) {
        showNotice(QStringLiteral("비밀번호가 변경되었습니다. 다시 로그인해 주세요."),
                   std::chrono::seconds(4));
    }
}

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
    const int width = std::min(560, this->width() - 32);
    notice_->setFixedWidth(std::max(width, 120));
    notice_->adjustSize();
    notice_->move((this->width() - notice_->width()) / 2, height() - notice_->height() - 24);
    notice_->show();
    notice_->raise();
    theme::announceNameChange(notice_);
    noticeTimer_->start(duration);
}

QString ConnectionScreen::noticeText() const {
    return notice_ && notice_->isVisible() ? notice_->text() : QString();
}

}  // namespace kivo
