// The question a login asks when the account awaits deletion: keep the deletion, or cancel it
// and sign in again before the deadline.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDialog>

class QPushButton;

namespace kivo {

// "{year}년 {month}월 {day}일 {HH}:{mm}" of the deadline in local time.
QString recoveryDeadlineText(const QDateTime& cancelBefore);

// A modal, scrollable dialog. "탈퇴 유지" (initial focus) rejects, "탈퇴 취소하고 로그인"
// accepts; closing it any other way rejects.
class AccountRecoveryDialog : public QDialog {
    Q_OBJECT

public:
    AccountRecoveryDialog(const QDateTime& cancelBefore, QWidget* parent = nullptr);

    QPushButton* keepButton() const { return keep_; }
    QPushButton* recoverButton() const { return recover_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPushButton* keep_;
    QPushButton* recover_;
};

// Shows the dialog over `parent` and answers true when the user chooses to cancel the deletion.
// Never runs a nested event loop.
QCoro::Task<bool> confirmAccountRecovery(QWidget* parent, QDateTime cancelBefore);

}  // namespace kivo
