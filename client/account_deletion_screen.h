// The "계정 탈퇴" page: what deletion means, the identity check, the typed confirmation, the
// request's state, and the clean-up of this device (sign-out, VPN off, the account's keys
// erased) once a request was sent.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>

#include "client/account_deletion.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kivo {

class GatewayApi;
class Navigator;

namespace theme {
class TextField;
}

// The sentence for a failed action of the page (first matching row of its table).
QString accountDeletionMessage(const std::exception_ptr& error, bool cleanupPending,
                               bool outcomeUnknown);

class AccountDeletionScreen : public QWidget {
    Q_OBJECT
public:
    // Signs out, disconnects and erases the local keys of the given account.
    using ClearDeletedAccount = std::function<QCoro::Task<void>(QString accountId)>;

    AccountDeletionScreen(GatewayApi* api, ClearDeletedAccount clearDeletedAccount,
                          std::optional<QString> accountId, AccountDeletion::Clock clock = {},
                          QWidget* parent = nullptr);

    // The page's actions, as its buttons start them.
    QCoro::Task<void> verify();
    QCoro::Task<void> submit();
    QCoro::Task<void> refresh();
    QCoro::Task<void> retryCleanup();

    const AccountDeletion& model() const { return *model_; }
    bool busy() const { return running_; }
    bool cleanupPending() const { return cleanupPending_; }
    bool cleanupDone() const { return cleanupDone_; }
    const std::optional<QString>& errorText() const { return error_; }
    QString heading() const;
    // The result line, or empty while nothing was submitted.
    QString resultText() const;

signals:
    // The user asked to leave (never while busy).
    void backRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildContent();
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> verifySteps();
    QCoro::Task<void> submitSteps();
    QCoro::Task<void> _cleanup();
    void render();

    QPointer<GatewayApi> api_;
    ClearDeletedAccount clearDeletedAccount_;
    AccountDeletion* model_;
    bool running_ = false;
    bool cleanupPending_ = false;
    bool cleanupDone_ = false;
    std::optional<QString> error_;

    QWidget* back_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* heading_ = nullptr;
    QWidget* identityStep_ = nullptr;
    theme::TextField* password_ = nullptr;
    QPushButton* verifyButton_ = nullptr;
    QWidget* requestStep_ = nullptr;
    QCheckBox* acknowledge_ = nullptr;
    QLabel* acknowledgeText_ = nullptr;
    theme::TextField* confirmation_ = nullptr;
    QPushButton* submitButton_ = nullptr;
    QWidget* resultBox_ = nullptr;
    QLabel* resultLine_ = nullptr;
    QPushButton* backToLogin_ = nullptr;
    QPushButton* statusButton_ = nullptr;
    QPushButton* cleanupButton_ = nullptr;
    QPushButton* resubmitButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

// Opens the page over the navigator and waits until it is closed.
QCoro::Task<void> openAccountDeletion(Navigator* navigator, GatewayApi* api,
                                      AccountDeletionScreen::ClearDeletedAccount clear,
                                      std::optional<QString> accountId);

}  // namespace kivo
