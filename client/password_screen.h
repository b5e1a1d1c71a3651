// The password page in two forms: asking for a reset mail while signed out, and changing the
// password of the signed-in user, after which this device is signed out.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kivo {

class GatewayApi;

namespace theme {
class TextField;
}

// Field rules of the password page: none when acceptable, else the sentence under the field.
std::optional<QString> resetEmailError(const QString& email);
std::optional<QString> currentPasswordError(const QString& password);
std::optional<QString> newPasswordError(const QString& password);
// The sentence for a failed request (not for a failed clean-up after a change).
QString passwordMessageForCode(const std::optional<QString>& code);
QString passwordMessage(const std::exception_ptr& error);

class PasswordScreen : public QWidget {
    Q_OBJECT

public:
    // The sign-out sequence of the main screen, run after the password was changed.
    using Cleanup = std::function<QCoro::Task<void>()>;

    // Reset form without `cleanup`, change form with it.
    explicit PasswordScreen(GatewayApi* api, Cleanup cleanup = {}, QWidget* parent = nullptr);

    bool isChangeMode() const { return static_cast<bool>(cleanup_); }
    bool isBusy() const { return busy_; }
    bool resetRequested() const { return resetRequested_; }
    // The password was changed but the sign-out has not finished; only the retry is left.
    bool cleanupPending() const { return cleanupPending_; }
    QString errorText() const { return error_; }
    QString progressText() const;

    theme::TextField* resetEmailField() const { return resetEmail_; }
    theme::TextField* currentField() const { return current_; }
    theme::TextField* newField() const { return new_; }
    theme::TextField* confirmationField() const { return confirmation_; }
    QPushButton* mainButton() const { return mainButton_; }
    QToolButton* backButton() const { return back_; }

    QCoro::Task<void> submit();

Q_SIGNALS:
    // The page is done: true when the password was changed and this device signed out.
    void closed(bool changed);

private:
    bool validate();
    QCoro::Task<void> changeAndSignOut();
    void checkEpoch() const;
    void setBusy(bool busy);
    void leave();
    void render();

    QPointer<GatewayApi> api_;
    Cleanup cleanup_;
    quint64 _epoch;
    bool busy_ = false;
    bool resetRequested_ = false;
    bool cleanupPending_ = false;
    QString error_;

    QToolButton* back_;
    QProgressBar* progressBar_;
    QLabel* progressLabel_;
    QLabel* noticeLabel_;
    QLabel* errorLabel_;
    QWidget* form_;
    theme::TextField* resetEmail_ = nullptr;
    theme::TextField* current_ = nullptr;
    theme::TextField* new_ = nullptr;
    theme::TextField* confirmation_ = nullptr;
    QPushButton* mainButton_;
};

}  // namespace kivo
