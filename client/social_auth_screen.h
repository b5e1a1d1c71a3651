// The views of the social login flow: the provider buttons of the login form, the card that
// waits for the browser side, the screen that links and unlinks providers, and the password
// question asked before either.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "client/social_auth.h"

class QLabel;
class QLayout;
class QProgressBar;
class QPushButton;

namespace kivo {

namespace theme {
class TextField;
}

// Waits for the browser side of the current attempt: shows it with buttons to reopen the
// browser, check now and stop waiting, and checks by itself every few seconds while the
// application is in the foreground and whenever it returns there. Without an attempt it shows
// only its last error, if any.
class SocialPendingCard : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kCheckInterval{6000};

    // `accountId` is the signed-in account when the card waits for a link, none on the login
    // form.
    SocialPendingCard(SocialAuth* auth, std::optional<QString> accountId,
                      QWidget* parent = nullptr);
    ~SocialPendingCard() override;

    void setCheckInterval(std::chrono::milliseconds interval);
    // Whether the application is in the foreground now; by default the application state of
    // the desktop. Replaceable where no desktop can change that state.
    void setForegroundProbe(std::function<bool()> probe);

    // Asks the service once whether the attempt has finished ("완료 확인").
    QCoro::Task<void> check();

    bool isChecking() const { return checking_; }
    // The periodic check is set up: only while an attempt waits.
    bool checksScheduled() const { return timer_.isActive(); }
    QString errorText() const { return error_; }
    QPushButton* reopenButton() const { return reopen_; }
    QPushButton* checkButton() const { return check_; }
    QPushButton* cancelButton() const { return cancel_; }

Q_SIGNALS:
    // The user or the timer started a button's work; an older error of the holder is stale.
    void actionStarted();
    // The attempt finished: the user is signed in, or the provider is linked.
    void completed();

private:
    enum class Action { reopen, check, cancel };

    QCoro::Task<void> runAction(Action action);
    void onTimer();
    void onApplicationStateChanged(Qt::ApplicationState state);
    void refresh();
    void scheduleChecks();
    void setError(const QString& error);

    QPointer<SocialAuth> auth_;
    std::optional<QString> accountId_;
    QTimer timer_;
    std::function<bool()> inForeground_;
    bool busy_ = false;
    bool checking_ = false;
    QString error_;

    QLabel* standaloneError_;
    QWidget* card_;
    QLabel* title_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QLabel* cardError_;
    QPushButton* reopen_;
    QPushButton* check_;
    QPushButton* cancel_;
};

// The social part of the login form: restores a stored attempt, lists the providers offered
// for this platform and starts a login with one of them.
class SocialLoginPanel : public QWidget {
    Q_OBJECT

public:
    explicit SocialLoginPanel(SocialAuth* auth, QWidget* parent = nullptr);

    // Restores a stored attempt and reads the providers; runs by itself when the panel is first
    // shown.
    QCoro::Task<void> load();

    SocialPendingCard* pendingCard() const { return card_; }
    QPushButton* providerButton(SocialProvider provider) const { return buttons_.at(provider); }
    QString errorText() const { return error_; }
    bool isLoading() const { return loading_; }

Q_SIGNALS:
    // A login through a provider finished; the user is signed in.
    void completed();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> startLogin(SocialProvider provider);
    void refresh();
    void setProgress(const QString& text);
    void setError(const QString& error);

    QPointer<SocialAuth> auth_;
    SocialProviderMap providers_;
    bool loading_ = false;
    bool starting_ = false;
    bool loadedOnce_ = false;
    QString error_;

    QProgressBar* progress_;
    QLabel* progressText_;
    QLabel* errorLabel_;
    SocialPendingCard* card_;
    std::map<SocialProvider, QPushButton*> buttons_;
};

// The providers linked to the signed-in account, with linking and unlinking; opened from the
// main menu.
class SocialAccountsScreen : public QWidget {
    Q_OBJECT

public:
    SocialAccountsScreen(SocialAuth* auth, QString accountId, QWidget* parent = nullptr);

    // Restores a stored attempt and reads the offered and linked providers ("새로고침"); runs by
    // itself when the screen is first shown.
    QCoro::Task<void> reload();

    bool isBusy() const { return busy_; }
    QString errorText() const { return error_; }
    QString progressText() const;
    SocialPendingCard* pendingCard() const { return card_; }
    QPushButton* actionButton(SocialProvider provider) const { return rows_.at(provider).action; }
    QLabel* statusLabel(SocialProvider provider) const { return rows_.at(provider).status; }
    QPushButton* reloadButton() const { return reload_; }
    QWidget* backButton() const { return back_; }

Q_SIGNALS:
    // The user asked to leave the screen (never while it is busy).
    void backRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        QLabel* status = nullptr;
        QPushButton* action = nullptr;
    };

    QCoro::Task<void> onAction(SocialProvider provider);
    QCoro::Task<void> runReload();
    void refresh();
    void setBusy(const std::optional<QString>& progress);
    void setError(const QString& error);

    QPointer<SocialAuth> auth_;
    QString accountId_;
    SocialProviderMap available_;
    SocialProviderMap links_;
    bool busy_ = false;
    bool loadedOnce_ = false;
    QString error_;

    QWidget* back_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QLabel* errorLabel_;
    SocialPendingCard* card_;
    std::map<SocialProvider, Row> rows_;
    QPushButton* reload_;
};

// Asks for the current KIVO password before a provider is linked or unlinked. Modal and
// scrollable; "취소" or dismissing gives no answer, "확인" (or Enter in the field) with an empty
// field shows an error, otherwise clears the field and answers the password.
class SocialPasswordDialog : public QDialog {
    Q_OBJECT

public:
    SocialPasswordDialog(SocialProvider provider, bool unlinking, QWidget* parent = nullptr);

    const std::optional<QString>& answer() const { return answer_; }
    theme::TextField* field() const { return field_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* confirmButton() const { return confirm_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void submit();
    void fitToContent();

    QWidget* content_;
    QLayout* buttonRow_;
    theme::TextField* field_;
    QPushButton* cancel_;
    QPushButton* confirm_;
    std::optional<QString> answer_;
};

// Shows the password dialog over `parent` without a nested event loop; none when the user
// cancelled.
QCoro::Task<std::optional<QString>> askSocialPassword(QWidget* parent, SocialProvider provider,
                                                      bool unlinking);

}  // namespace kivo
