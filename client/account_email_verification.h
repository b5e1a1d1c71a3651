// The "이메일 인증" page: whether the account's e-mail address is verified, and a request for
// the service to send the verification mail.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kivo {

class GatewayApi;
class Navigator;

// The checked answer of "me".
struct EmailVerificationState {
    std::optional<QString> email;
    bool verified = false;

    // Throws ApiException "invalid_response" unless "email_verified" is a boolean and "email" is
    // absent, null or 1 to 254 characters without spaces or control characters; a verified
    // state needs an address.
    static EmailVerificationState fromJson(const nlohmann::ordered_json& object);
};

// The checked answer of "email/verification": whether the address was already verified.
bool alreadyVerifiedOf(const nlohmann::ordered_json& object);

enum class EmailVerificationRun { loading, sending };

// The sentence the page shows for a failure of a run while the screen is still current.
QString emailVerificationMessage(const std::exception_ptr& error, EmailVerificationRun run);

class AccountEmailVerificationScreen : public QWidget {
    Q_OBJECT
public:
    explicit AccountEmailVerificationScreen(GatewayApi* api, QWidget* parent = nullptr);

    QCoro::Task<void> load();
    QCoro::Task<void> send();

    bool busy() const { return busy_.has_value(); }
    const std::optional<EmailVerificationState>& state() const { return state_; }
    bool requested() const { return requested_; }
    const std::optional<QString>& errorText() const { return error_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* reloadButton() const { return reload_; }

signals:
    // The user asked to leave (never while busy).
    void backRequested();

private:
    bool isCurrent() const;
    void checkCurrent() const;
    QCoro::Task<void> run(EmailVerificationRun kind);
    QCoro::Task<void> loadSteps();
    QCoro::Task<void> sendSteps();
    void render();

    QPointer<GatewayApi> api_;
    const quint64 _epoch;
    std::optional<EmailVerificationRun> busy_;
    std::optional<EmailVerificationState> state_;
    bool requested_ = false;
    std::optional<QString> error_;

    QProgressBar* progressBar_;
    QLabel* progressText_;
    QLabel* address_;
    QLabel* icon_;
    QLabel* verifiedText_;
    QLabel* noAddress_;
    QLabel* instructions_;
    QPushButton* send_;
    QLabel* requestedText_;
    QLabel* errorLabel_;
    QPushButton* reload_;
};

// Opens the page over the navigator, waits until it is closed, then runs `afterClose`.
QCoro::Task<void> openEmailVerification(Navigator* navigator, GatewayApi* api,
                                        std::function<QCoro::Task<void>()> afterClose);

}  // namespace kivo
