/*
 * Qt widgets for signing in and linking accounts through an outside identity provider: a card that
 * tracks the pending browser attempt, a sign-in panel of provider buttons, a linked-accounts
 * screen, and a password dialog. Each view holds a SocialAuth, redraws from it on its changed
 * signal, and runs each user action as a coroutine that sets a busy flag, awaits one SocialAuth
 * call, and turns any exception into an error sentence. Because a widget can be destroyed during
 * an await, each coroutine checks a QPointer to itself before touching members again. The panel
 * and the screen each embed a SocialPendingCard, react to its actionStarted and completed signals,
 * and load their data only on first show.
 */
#include "client/social_auth_screen.h"

#include <QCoro/QCoroSignal>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <utility>

#include "client/app_theme.h"

namespace kivo {
namespace {

constexpr int kPanelHeadingSize = 18;
// The width fitToContent asks for; it never makes the dialog narrower than this, while the user
// can shrink it down to kDialogMinimumWidth.
constexpr int kDialogWidth = 400;
constexpr int kDialogMinimumWidth = 320;

QString checkingText() {
    return QStringLiteral("인증 결과를 확인하는 중입니다");
}
QString loadingProvidersText() {
    return QStringLiteral("로그인 방식을 확인하는 중입니다");
}
QString openingBrowserText() {
    return QStringLiteral("인증 화면을 여는 중입니다");
}
QString loadingLinksText() {
    return QStringLiteral("연결한 계정을 확인하는 중입니다");
}
QString unlinkingText() {
    return QStringLiteral("계정 연결을 해제하는 중입니다");
}

// "Google로 로그인", "위챗으로 로그인", with " · 준비 중" for a provider that is not enabled.
QString loginButtonText(SocialProvider provider, bool enabled) {
    // Korean puts 으로 after a final consonant, which among these labels only the WeChat label "위챗"
    // has; every other provider takes 로.
    const QString particle =
        provider == SocialProvider::wechat ? QStringLiteral("으로") : QStringLiteral("로");
    QString text = socialProviderLabel(provider) + particle + QStringLiteral(" 로그인");
    if (!enabled)
        text += QStringLiteral(" · 준비 중");
    return text;
}

// A provider missing from the map counts as false, so a provider the service did not list is shown
// as not enabled or not linked.
bool flagOf(const SocialProviderMap& map, SocialProvider provider) {
    const auto it = map.find(provider);
    return it != map.end() && it->second;
}

void setSemiBold(QLabel* label, int pixelSize) {
    // Through the theme's style sheet, which would otherwise set its own size and weight.
    theme::setTextWeight(label, 600);
    theme::setTextSize(label, pixelSize);
}

QLabel* errorLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    theme::setStyleRole(label, "errorText");
    label->hide();
    return label;
}

QProgressBar* progressBar(QWidget* parent) {
    auto* bar = theme::busyBar(parent);
    bar->hide();
    return bar;
}

// Shows `text` in `label` (hidden when empty) and has it announced when it changed.
void showAnnounced(QLabel* label, const QString& text) {
    // Changed when the text differs or when visibility disagrees with emptiness. Example: the same
    // error repeats after being cleared; the label is hidden with non-empty text, isHidden() is
    // true and !text.isEmpty() is true, so it is announced again.
    const bool changed = label->text() != text || label->isHidden() == !text.isEmpty();
    label->setText(text);
    label->setVisible(!text.isEmpty());
    if (changed && !text.isEmpty())
        theme::announceNameChange(label);
}

void setProgressShown(QProgressBar* bar, QLabel* label, const QString& text) {
    // The bar carries the same text as its accessible name; empty text hides both the bar and the
    // label.
    bar->setVisible(!text.isEmpty());
    bar->setAccessibleName(text);
    showAnnounced(label, text);
}

QString messageOf(const std::exception_ptr& failure) {
    // A null exception_ptr gives an empty string, which clears and hides the error label after a
    // successful action.
    return failure ? socialAuthMessage(failure) : QString();
}

}  // namespace

// --- SocialPendingCard ---------------------------------------------------------------------------

SocialPendingCard::SocialPendingCard(SocialAuth* auth, std::optional<QString> accountId,
                                     QWidget* parent)
    : QWidget(parent), auth_(auth), accountId_(std::move(accountId)) {
    // Used only while there is no attempt and the card is hidden, so an error from cancel stays
    // visible after the card disappears.
    standaloneError_ = errorLabel(this);
    card_ = theme::card(this);
    title_ = new QLabel(card_);
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    setSemiBold(title_, theme::kBodyTextSize);
    auto* hint = theme::bodyLabel(QStringLiteral("브라우저에서 인증한 뒤 돌아오세요."), card_);
    progress_ = progressBar(card_);
    progressText_ = theme::captionLabel(QString(), card_);
    progressText_->hide();
    cardError_ = errorLabel(card_);
    reopen_ = theme::textButton(QStringLiteral("브라우저 다시 열기"), card_);
    check_ = theme::textButton(QStringLiteral("완료 확인"), card_);
    cancel_ = theme::textButton(QStringLiteral("대기 종료"), card_);
    for (QPushButton* button : {reopen_, check_, cancel_})
        button->setAccessibleName(button->text());

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    buttons->addWidget(reopen_);
    buttons->addWidget(check_);
    buttons->addWidget(cancel_);
    buttons->addStretch();

    auto* inner = new QVBoxLayout(card_);
    inner->setContentsMargins(16, 14, 8, 6);
    inner->setSpacing(6);
    inner->addWidget(title_);
    inner->addWidget(hint);
    inner->addWidget(progress_);
    inner->addWidget(progressText_);
    inner->addWidget(cardError_);
    inner->addLayout(buttons);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(standaloneError_);
    outer->addWidget(card_);

    connect(reopen_, &QPushButton::clicked, this, [this] { runAction(Action::reopen); });
    connect(check_, &QPushButton::clicked, this, [this] { runAction(Action::check); });
    connect(cancel_, &QPushButton::clicked, this, [this] { runAction(Action::cancel); });
    // Without a SocialAuth the card never shows, since refresh checks auth_ first.
    if (auth)
        connect(auth, &SocialAuth::changed, this, &SocialPendingCard::refresh);

    timer_.setInterval(kCheckInterval);
    connect(&timer_, &QTimer::timeout, this, &SocialPendingCard::onTimer);
    // Coming back to the application, for example from the browser, triggers a check at once
    // instead of waiting for the next timer tick.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            &SocialPendingCard::onApplicationStateChanged);
    refresh();
}

SocialPendingCard::~SocialPendingCard() {
    timer_.stop();
}

void SocialPendingCard::setCheckInterval(std::chrono::milliseconds interval) {
    timer_.setInterval(interval);
    // Starts the timer right away when an attempt already waits.
    scheduleChecks();
}

// The timer runs only while an attempt waits: the sign-in view's card lives as long as the
// window, and a timer left running would wake the application every few seconds for nothing.
void SocialPendingCard::scheduleChecks() {
    if (!auth_ || !auth_->attempt()) {
        timer_.stop();
    } else if (!timer_.isActive()) {
        timer_.start();
    }
}

QCoro::Task<void> SocialPendingCard::check() {
    // The same path as the "완료 확인" button, so callers can await a check.
    co_await runAction(Action::check);
}

void SocialPendingCard::setForegroundProbe(std::function<bool()> probe) {
    inForeground_ = std::move(probe);
}

void SocialPendingCard::onTimer() {
    // A probe set through setForegroundProbe replaces the application's own state.
    const bool foreground = inForeground_
                                ? inForeground_()
                                : QGuiApplication::applicationState() == Qt::ApplicationActive;
    // Ticks while the application is in the background are skipped; the check happens instead when
    // it becomes active again.
    if (foreground && auth_ && auth_->attempt())
        runAction(Action::check);
}

void SocialPendingCard::onApplicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && auth_ && auth_->attempt())
        runAction(Action::check);
}

QCoro::Task<void> SocialPendingCard::runAction(Action action) {
    // busy_ makes actions exclusive: a timer tick or click that arrives while another action is
    // running is dropped, not queued.
    if (busy_ || !auth_)
        co_return;
    SocialAuth* auth = auth_;
    // The card can be destroyed while the call is awaited; self turns null then and the coroutine
    // returns without touching members.
    QPointer<SocialPendingCard> self(this);
    busy_ = true;
    // Only a check shows the progress text; reopen and cancel just disable the buttons.
    checking_ = action == Action::check;
    setError(QString());
    refresh();
    // Lets the surrounding panel or screen clear its own error before the action runs.
    Q_EMIT actionStarted();

    std::exception_ptr failure;
    bool done = false;
    try {
        switch (action) {
            case Action::reopen:
                co_await auth->reopen();
                break;
            case Action::check:
                done = co_await auth->poll(accountId_);
                break;
            case Action::cancel:
                co_await auth->cancel();
                break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing below may run on a destroyed widget.
    if (!self)
        co_return;
    busy_ = false;
    checking_ = false;
    setError(messageOf(failure));
    refresh();
    // Emitted last, after busy_ is cleared, so a handler that reloads finds the card idle.
    if (done)
        Q_EMIT completed();
}

void SocialPendingCard::setError(const QString& error) {
    error_ = error;
}

void SocialPendingCard::refresh() {
    // Runs on every refresh, including each changed signal, so the timer follows the attempt
    // appearing and ending.
    scheduleChecks();
    const bool hasAttempt = auth_ && auth_->attempt();
    card_->setVisible(hasAttempt);
    if (hasAttempt) {
        title_->setText(socialProviderLabel(auth_->attempt()->provider) +
                        QStringLiteral(" 인증 대기"));
    }
    setProgressShown(progress_, progressText_, checking_ ? checkingText() : QString());
    // The error goes to the card's label while the card is visible and to the standalone label
    // otherwise; the other one is hidden, so the text never appears twice.
    showAnnounced(hasAttempt ? cardError_ : standaloneError_, error_);
    (hasAttempt ? standaloneError_ : cardError_)->hide();
    for (QPushButton* button : {reopen_, check_, cancel_})
        button->setEnabled(!busy_);
}

// --- SocialLoginPanel ----------------------------------------------------------------------------

SocialLoginPanel::SocialLoginPanel(SocialAuth* auth, QWidget* parent)
    : QWidget(parent), auth_(auth) {
    auto* heading =
        theme::headingLabel(QStringLiteral("연결한 계정으로 로그인"), kPanelHeadingSize, this);
    setSemiBold(heading, kPanelHeadingSize);
    auto* intro =
        theme::bodyLabel(QStringLiteral("기존 KIVO 계정에 연결한 로그인 방식입니다."), this);
    progress_ = progressBar(this);
    progressText_ = theme::captionLabel(QString(), this);
    progressText_->hide();
    errorLabel_ = errorLabel(this);
    // No account id: polls from this card finish a sign-in, not a link.
    card_ = new SocialPendingCard(auth, std::nullopt, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(heading);
    column->addWidget(intro);
    column->addWidget(progress_);
    column->addWidget(progressText_);
    column->addWidget(errorLabel_);
    column->addWidget(card_);
    for (SocialProvider provider : kSocialProviders) {
        // Buttons start with the "준비 중" text and stay disabled until load has read the providers.
        auto* button = theme::outlinedButton(loginButtonText(provider, false), this);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setFixedHeight(theme::kOutlinedButtonHeight);
        column->addWidget(button);
        buttons_[provider] = button;
        connect(button, &QPushButton::clicked, this, [this, provider] { startLogin(provider); });
    }

    connect(card_, &SocialPendingCard::completed, this, &SocialLoginPanel::completed);
    connect(card_, &SocialPendingCard::actionStarted, this, [this] {
        setError(QString());
        refresh();
    });
    if (auth)
        connect(auth, &SocialAuth::changed, this, &SocialLoginPanel::refresh);
    refresh();
}

void SocialLoginPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Loads only on the first show. load also sets loadedOnce_, so calling it before the first
    // show keeps the show from loading a second time.
    if (!loadedOnce_) {
        loadedOnce_ = true;
        load();
    }
}

QCoro::Task<void> SocialLoginPanel::load() {
    if (loading_ || !auth_)
        co_return;
    loadedOnce_ = true;
    SocialAuth* auth = auth_;
    QPointer<SocialLoginPanel> self(this);
    loading_ = true;
    setError(QString());
    refresh();

    std::exception_ptr failure;
    SocialProviderMap providers;
    try {
        // restore runs first to pick up an attempt stored before a restart; if it throws,
        // available is never asked.
        co_await auth->restore();
        providers = co_await auth->available();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    loading_ = false;
    // On failure the previously loaded providers are kept.
    if (!failure)
        providers_ = std::move(providers);
    setError(messageOf(failure));
    refresh();
}

QCoro::Task<void> SocialLoginPanel::startLogin(SocialProvider provider) {
    // refresh disables the buttons while loading, starting or while an attempt waits, so a call in
    // those states returns at once.
    if (!buttons_.at(provider)->isEnabled() || !auth_)
        co_return;
    SocialAuth* auth = auth_;
    QPointer<SocialLoginPanel> self(this);
    starting_ = true;
    setError(QString());
    refresh();

    std::exception_ptr failure;
    try {
        // Called without an account id or password, the sign-in form of start.
        co_await auth->start(provider);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    starting_ = false;
    setError(messageOf(failure));
    refresh();
}

void SocialLoginPanel::setError(const QString& error) {
    error_ = error;
}

void SocialLoginPanel::refresh() {
    const QString progress =
        loading_ ? loadingProvidersText() : (starting_ ? openingBrowserText() : QString());
    setProgressShown(progress_, progressText_, progress);
    showAnnounced(errorLabel_, error_);
    // Provider buttons stay disabled while an attempt waits; the embedded card handles that
    // attempt.
    const bool idle = !loading_ && !starting_ && auth_ && !auth_->attempt();
    for (const auto& [provider, button] : buttons_) {
        const bool enabled = flagOf(providers_, provider);
        button->setText(loginButtonText(provider, enabled));
        button->setAccessibleName(button->text());
        // Enabled only for a provider the service listed with browser login switched on.
        button->setEnabled(idle && enabled);
    }
}

// --- SocialAccountsScreen ------------------------------------------------------------------------

SocialAccountsScreen::SocialAccountsScreen(SocialAuth* auth, QString accountId, QWidget* parent)
    : QWidget(parent), auth_(auth), accountId_(std::move(accountId)) {
    setProperty("kivoRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);

    auto* titleBar = new theme::TitleBar(QStringLiteral("연결한 로그인 계정"), this);
    auto* back = titleBar->addBackButton();
    back_ = back;
    // Ignored while busy; refresh also disables the button then.
    connect(back, &QToolButton::clicked, this, [this] {
        if (!busy_)
            Q_EMIT backRequested();
    });

    auto* content = new QWidget;
    content->setProperty("kivoRole", QStringLiteral("page"));
    content->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 20);
    column->setSpacing(12);
    column->addWidget(theme::bodyLabel(
        QStringLiteral("연결하거나 해제할 때 KIVO 비밀번호를 확인합니다."), content));
    progress_ = progressBar(content);
    progressText_ = theme::captionLabel(QString(), content);
    progressText_->hide();
    errorLabel_ = errorLabel(content);
    // The account id is passed so polls from this card finish a link for this account.
    card_ = new SocialPendingCard(auth, accountId_, content);
    column->addWidget(progress_);
    column->addWidget(progressText_);
    column->addWidget(errorLabel_);
    column->addWidget(card_);

    for (SocialProvider provider : kSocialProviders) {
        QFrame* box = theme::card(content);
        auto* name = new QLabel(socialProviderLabel(provider), box);
        name->setTextFormat(Qt::PlainText);
        setSemiBold(name, theme::kBodyTextSize);
        Row row;
        row.status = theme::captionLabel(QString(), box);
        row.action = theme::outlinedButton(QStringLiteral("연결"), box);
        row.action->setFixedHeight(theme::kOutlinedButtonHeight);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(name);
        texts->addWidget(row.status);
        auto* line = new QHBoxLayout(box);
        line->setContentsMargins(16, 12, 12, 12);
        line->addLayout(texts, 1);
        line->addWidget(row.action);
        column->addWidget(box);
        rows_[provider] = row;
        connect(row.action, &QPushButton::clicked, this, [this, provider] { onAction(provider); });
    }
    reload_ = theme::textButton(QStringLiteral("새로고침"), content);
    reload_->setAccessibleName(reload_->text());
    column->addWidget(reload_, 0, Qt::AlignLeft);
    column->addStretch();
    connect(reload_, &QPushButton::clicked, this, [this] { reload(); });

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(titleBar);
    page->addWidget(scroll, 1);

    // After a finished link, reload so the row shows as linked.
    connect(card_, &SocialPendingCard::completed, this, [this] { reload(); });
    connect(card_, &SocialPendingCard::actionStarted, this, [this] {
        setError(QString());
        refresh();
    });
    if (auth)
        connect(auth, &SocialAuth::changed, this, &SocialAccountsScreen::refresh);
    refresh();
}

QString SocialAccountsScreen::progressText() const {
    // Empty while no progress is shown, even though the label keeps its last text.
    return progressText_->isHidden() ? QString() : progressText_->text();
}

void SocialAccountsScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!loadedOnce_) {
        loadedOnce_ = true;
        reload();
    }
}

QCoro::Task<void> SocialAccountsScreen::reload() {
    // Only reload checks busy_; runReload itself does not.
    if (busy_ || !auth_)
        co_return;
    loadedOnce_ = true;
    co_await runReload();
}

QCoro::Task<void> SocialAccountsScreen::runReload() {
    SocialAuth* auth = auth_;
    if (!auth)
        co_return;
    QPointer<SocialAccountsScreen> self(this);
    setError(QString());
    setBusy(loadingLinksText());

    std::exception_ptr failure;
    SocialProviderMap available;
    SocialProviderMap links;
    try {
        // Given the account id, restore drops a stored attempt that belongs to a different sign-in
        // state.
        co_await auth->restore(accountId_);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Both questions go out at once; the first failure is the one shown.
        QCoro::Task<SocialProviderMap> availableTask = auth->available();
        QCoro::Task<SocialProviderMap> linksTask = auth->links();
        // The second task is awaited even after the first fails, so its outcome is consumed.
        // Example: available fails with A and links with B; A is shown.
        try {
            available = co_await std::move(availableTask);
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            links = co_await std::move(linksTask);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (!self)
        co_return;
    // Both maps are replaced only when both questions succeeded; one failure keeps the old pair.
    if (!failure) {
        available_ = std::move(available);
        links_ = std::move(links);
    }
    setError(messageOf(failure));
    setBusy(std::nullopt);
}

QCoro::Task<void> SocialAccountsScreen::onAction(SocialProvider provider) {
    // Nothing is linked or unlinked while an attempt waits.
    if (busy_ || !auth_ || auth_->attempt())
        co_return;
    // A linked provider is unlinked; an unlinked one is linked only if the service offers it;
    // otherwise the click does nothing.
    const bool linked = flagOf(links_, provider);
    if (!linked && !flagOf(available_, provider))
        co_return;
    QPointer<SocialAccountsScreen> self(this);

    const std::optional<QString> password = co_await askSocialPassword(this, provider, linked);
    // A cancelled dialog gives nullopt; the screen may also be gone once the dialog closes.
    if (!self || !password || password->isEmpty())
        co_return;
    // The screen may have started other work while the question was open.
    SocialAuth* auth = auth_;
    if (busy_ || !auth || auth->attempt())
        co_return;

    setError(QString());
    setBusy(linked ? unlinkingText() : openingBrowserText());
    std::exception_ptr failure;
    try {
        if (linked) {
            co_await auth->unlink(provider, *password);
        } else {
            co_await auth->start(provider, accountId_, *password);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    setError(messageOf(failure));
    setBusy(std::nullopt);
    // Only an unlink reloads here; a started link shows in the card and reloads when it completes.
    if (linked && !failure)
        co_await reload();
}

void SocialAccountsScreen::setBusy(const std::optional<QString>& progress) {
    // Busy exactly while a progress text is given; nullopt ends the busy state and redraws.
    busy_ = progress.has_value();
    setProgressShown(progress_, progressText_, progress.value_or(QString()));
    refresh();
}

void SocialAccountsScreen::setError(const QString& error) {
    error_ = error;
}

void SocialAccountsScreen::refresh() {
    showAnnounced(errorLabel_, error_);
    const bool idle = !busy_ && auth_ && !auth_->attempt();
    for (const auto& [provider, row] : rows_) {
        const bool linked = flagOf(links_, provider);
        const bool enabled = flagOf(available_, provider);
        // Three states: linked, offered but not linked, or not offered yet.
        row.status->setText(linked    ? QStringLiteral("연결됨")
                            : enabled ? QStringLiteral("연결되지 않음")
                                      : QStringLiteral("연결 준비 중"));
        row.action->setText(linked ? QStringLiteral("연결 해제") : QStringLiteral("연결"));
        row.action->setAccessibleName(socialProviderLabel(provider) + QLatin1Char(' ') +
                                      row.action->text());
        // Enabled when idle and there is something to do: unlink a linked provider or link an
        // offered one.
        row.action->setEnabled(idle && (linked || enabled));
    }
    reload_->setEnabled(!busy_);
    // Back is disabled so the screen cannot be left while an operation runs.
    back_->setEnabled(!busy_);
}

// --- SocialPasswordDialog ------------------------------------------------------------------------

SocialPasswordDialog::SocialPasswordDialog(SocialProvider provider, bool unlinking, QWidget* parent)
    : QDialog(parent) {
    const QString title = socialProviderLabel(provider) + QLatin1Char(' ') +
                          (unlinking ? QStringLiteral("연결 해제") : QStringLiteral("연결"));
    setWindowTitle(title);
    // Modal, so the screen behind cannot start other work while the question is open.
    setModal(true);
    setMinimumWidth(kDialogMinimumWidth);

    auto* content = new QWidget;
    content_ = content;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 8);
    column->setSpacing(12);
    column->addWidget(theme::headingLabel(title, theme::kTitleTextSize, content));
    column->addWidget(theme::bodyLabel(
        unlinking ? QStringLiteral("이 계정으로 새로 로그인할 수 없게 됩니다. KIVO 비밀번호 "
                                   "로그인은 사용할 수 있습니다.")
                  : QStringLiteral("현재 KIVO 비밀번호를 확인한 뒤 브라우저에서 인증합니다."),
        content));
    field_ = new theme::TextField(QStringLiteral("현재 KIVO 비밀번호"), content);
    field_->edit()->setEchoMode(QLineEdit::Password);
    field_->edit()->setAccessibleName(QStringLiteral("현재 KIVO 비밀번호"));
    column->addWidget(field_);
    column->addStretch();

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);

    cancel_ = theme::textButton(QStringLiteral("취소"), this);
    confirm_ = theme::filledButton(QStringLiteral("확인"), this);
    for (QPushButton* button : {cancel_, confirm_}) {
        button->setAccessibleName(button->text());
        // Enter in the field submits through the field alone, never twice.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    cancel_->setMinimumHeight(theme::kTextButtonHeight);
    confirm_->setMinimumHeight(theme::kTextButtonHeight);

    auto* buttons = new QHBoxLayout;
    buttonRow_ = buttons;
    buttons->setContentsMargins(24, 0, 24, 20);
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(scroll, 1);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, &SocialPasswordDialog::submit);
    connect(field_->edit(), &QLineEdit::returnPressed, this, &SocialPasswordDialog::submit);
    connect(field_->edit(), &QLineEdit::textEdited, this,
            [this] { field_->setError(std::nullopt); });
}

void SocialPasswordDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The needed height depends on the width, which is only settled at show time.
    fitToContent();
    field_->edit()->setFocus(Qt::OtherFocusReason);
}

void SocialPasswordDialog::fitToContent() {
    // As tall as the text needs, so it scrolls only where the screen is too short for it.
    const int width = std::max(this->width(), kDialogWidth);
    // Example: content 520 high at width 400 plus a 60-high button row wants 580; on a screen with
    // 800 available, 90% is 720, so the dialog is 580 high. A wanted 900 would be cut to 720 and
    // scroll.
    const int wanted =
        content_->layout()->totalHeightForWidth(width) + buttonRow_->totalSizeHint().height();
    const QScreen* display = screen();
    const int available = display ? display->availableGeometry().height() * 9 / 10 : wanted;
    resize(width, std::min(wanted, available));
}

void SocialPasswordDialog::submit() {
    const QString password = field_->edit()->text();
    // An empty password never closes the dialog; the error adds height, so the dialog fits again.
    if (password.isEmpty()) {
        field_->setError(QStringLiteral("비밀번호를 입력해 주세요."));
        fitToContent();
        return;
    }
    answer_ = password;
    // The field is cleared once the answer is copied, so the password does not stay in the edit.
    field_->edit()->clear();
    accept();
}

QCoro::Task<std::optional<QString>> askSocialPassword(QWidget* parent, SocialProvider provider,
                                                      bool unlinking) {
    QPointer<SocialPasswordDialog> dialog = new SocialPasswordDialog(provider, unlinking, parent);
    // Kept alive after closing so the answer can still be read; deleteLater below frees it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    // open() returns at once, unlike exec(), and the finished signal is awaited instead.
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    std::optional<QString> answer;
    // The dialog can be destroyed with its parent while waiting; the answer is then nullopt.
    if (dialog) {
        if (result == QDialog::Accepted)
            answer = dialog->answer();
        dialog->deleteLater();
    }
    co_return answer;
}

}  // namespace kivo
