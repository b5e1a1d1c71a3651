// The "로그인 기기" page: the account's login sessions with this device marked and the
// service's limit; any session can be revoked, and revoking this device's own signs it out
// through the main screen's sign-out.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>

#include "client/auth_sessions.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kivo {

class GatewayApi;
class Navigator;

// The sentence the sessions page shows for a failure.
QString authSessionsMessage(const std::exception_ptr& error);

// "이 로그인을 해제할까요?" with "취소" and "로그인 해제" (filled).
class RevokeSessionDialog : public QDialog {
    Q_OBJECT
public:
    explicit RevokeSessionDialog(const QString& displayLabel, QWidget* parent = nullptr);
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* revokeButton() const { return revoke_; }

private:
    QPushButton* cancel_;
    QPushButton* revoke_;
};

class AuthSessionsScreen : public QWidget {
    Q_OBJECT
public:
    using Logout = std::function<QCoro::Task<void>()>;

    // `logout` is the main screen's sign-out, run when this device's own session was revoked.
    AuthSessionsScreen(GatewayApi* api, Logout logout, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    // Asks first; revokes on confirmation.
    QCoro::Task<void> revoke(QString sessionId, QString displayLabel);

    bool busy() const { return busy_; }
    const std::optional<QString>& errorText() const { return error_; }
    const std::optional<LoginSessionList>& sessions() const { return list_; }
    QString heading() const;

signals:
    // The user asked to leave (never while busy).
    void backRequested();
    // This device signed out: the page has nothing more to show.
    void closeRequested();

private:
    bool isCurrent() const;
    void checkCurrent() const;
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> operation, QString progress);
    QCoro::Task<void> loadSteps();
    QCoro::Task<void> revokeSteps(QString sessionId);
    void render();
    void rebuildCards();

    QPointer<GatewayApi> api_;
    Logout logout_;
    AuthSessions client_;
    const quint64 _epoch;
    bool busy_ = false;
    QString progress_;
    std::optional<QString> error_;
    std::optional<LoginSessionList> list_;
    bool closing_ = false;

    QToolButton* refresh_;
    QProgressBar* progressBar_;
    QLabel* progressText_;
    QLabel* heading_;
    QLabel* error_label_;
    QVBoxLayout* cards_;
    QList<QPushButton*> cardButtons_;
};

// Opens the page over the navigator and waits until it is closed.
QCoro::Task<void> openAuthSessions(Navigator* navigator, GatewayApi* api,
                                   AuthSessionsScreen::Logout logout);

}  // namespace kivo
