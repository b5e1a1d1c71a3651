// Account creation by e-mail in three steps: ask for a code for an address, prove the code, set
// a password. Ends signed in with the new account.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <exception>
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

// Field rules of the sign-up form: none when the text is acceptable, else the sentence shown
// under the field. The address is checked after trimming; passwords as typed.
std::optional<QString> signupEmailError(const QString& email);
std::optional<QString> signupCodeError(const QString& code);
std::optional<QString> signupPasswordError(const QString& password);
std::optional<QString> passwordConfirmationError(const QString& password,
                                                 const QString& confirmation);
// The sentence shown for a failed step: by the ApiException's code, and a general sentence for
// an unknown code or any other error.
QString signupMessageForCode(const std::optional<QString>& code);
QString signupMessage(const std::exception_ptr& error);

class SignupScreen : public QWidget {
    Q_OBJECT

public:
    // The steps in order: which one shows follows from what the screen already holds.
    enum class Step {
        email = 1,     // no address yet: ask for a code
        code = 2,      // a code was sent to the address: prove it
        password = 3,  // the code was proven: choose the password
    };

    explicit SignupScreen(GatewayApi* api, QWidget* parent = nullptr);

    Step step() const;
    bool isBusy() const { return busy_; }
    // The address the code went to (none in the first step).
    const std::optional<QString>& email() const { return email_; }
    QString errorText() const { return error_; }
    QString noticeText() const { return notice_; }
    QString progressText() const { return progress_; }

    theme::TextField* emailField() const { return emailField_; }
    theme::TextField* codeField() const { return codeField_; }
    theme::TextField* passwordField() const { return passwordField_; }
    theme::TextField* confirmationField() const { return confirmationField_; }
    QPushButton* mainButton() const { return mainButton_; }
    QPushButton* resendButton() const { return resendButton_; }
    QPushButton* changeEmailButton() const { return changeEmailButton_; }
    QPushButton* leaveButton() const { return leaveButton_; }
    QToolButton* backButton() const { return back_; }

    // The main button: runs the current step (a resend asks for a new code for the address).
    QCoro::Task<void> submit(bool resend = false);
    // "이메일 변경": back to the first step, keeping only the typed address.
    void changeEmail();

Q_SIGNALS:
    // The screen is done: true when the account was made and the user is signed in.
    void closed(bool created);

private:
    QCoro::Task<void> runStep(Step step, bool resend);
    bool validate(Step step);
    void backToFirstStep();
    // Fails with "session_changed" when someone signed in or the session changed since the
    // screen opened.
    void checkSession() const;
    void setBusy(bool busy, const QString& progress = QString());
    void leave();
    void render();

    QPointer<GatewayApi> api_;
    quint64 _epoch;
    std::optional<QString> email_;
    std::optional<QString> proof_;
    QString notice_;
    QString error_;
    QString progress_;
    bool busy_ = false;

    QToolButton* back_;
    QProgressBar* progressBar_;
    QLabel* progressLabel_;
    QLabel* heading_;
    QLabel* instruction_;
    QWidget* addressRow_;
    QLabel* addressLabel_;
    QPushButton* changeEmailButton_;
    QLabel* noticeLabel_;
    QLabel* errorLabel_;
    theme::TextField* emailField_;
    theme::TextField* codeField_;
    theme::TextField* passwordField_;
    theme::TextField* confirmationField_;
    QPushButton* resendButton_;
    QPushButton* mainButton_;
    QPushButton* leaveButton_;
};

}  // namespace kivo
