// The recovery question: its texts, the deadline in local time, the safe default and the answers.
#include "client/account_recovery_dialog.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QWidget>
#include <memory>

#include "client/app_theme.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using test::runTask;

QDateTime localDeadline(int hour, int minute) {
    return QDateTime(QDate(2026, 9, 1), QTime(hour, minute), Qt::LocalTime).toUTC();
}

QStringList labelTexts(const QWidget& widget) {
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>())
        texts << label->text();
    return texts;
}

AccountRecoveryDialog* openDialog(const QWidget& parent) {
    AccountRecoveryDialog* found = nullptr;
    test::waitUntil([&] {
        found = parent.findChild<AccountRecoveryDialog*>();
        return found != nullptr && found->isVisible();
    });
    return found;
}

TEST(AccountRecoveryDialog, DeadlineIsWrittenInLocalTime) {
    EXPECT_EQ(recoveryDeadlineText(localDeadline(9, 5)), QStringLiteral("2026년 9월 1일 09:05"));
    EXPECT_EQ(recoveryDeadlineText(localDeadline(23, 59)), QStringLiteral("2026년 9월 1일 23:59"));
    const QDateTime december(QDate(2027, 12, 31), QTime(0, 0), Qt::LocalTime);
    EXPECT_EQ(recoveryDeadlineText(december.toUTC()), QStringLiteral("2027년 12월 31일 00:00"));
}

TEST(AccountRecoveryDialog, ShowsTheQuestionWithTheSafeAnswerFocused) {
    QWidget parent;
    parent.show();
    AccountRecoveryDialog dialog(localDeadline(14, 30), &parent);
    dialog.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("계정을 다시 이용하시겠어요?"));
    EXPECT_TRUE(dialog.isModal());
    EXPECT_NE(dialog.findChild<QScrollArea*>(), nullptr);
    const QStringList texts = labelTexts(dialog);
    for (const char* text : {"계정을 다시 이용하시겠어요?",
                             "탈퇴가 접수된 계정입니다. 로그인만으로 탈퇴가 취소되지는 않습니다.",
                             "취소 가능 기한", "2026년 9월 1일 14:30 전까지 · 기기 시간 기준",
                             "이용권의 원래 만료일은 유지됩니다. VPN은 다시 연결해 주세요."}) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    }
    EXPECT_EQ(dialog.keepButton()->text(), QStringLiteral("탈퇴 유지"));
    EXPECT_EQ(dialog.recoverButton()->text(), QStringLiteral("탈퇴 취소하고 로그인"));
    EXPECT_GE(dialog.keepButton()->minimumHeight(), 48);
    EXPECT_GE(dialog.recoverButton()->minimumHeight(), 48);
    EXPECT_TRUE(test::waitUntil([&] { return dialog.keepButton()->hasFocus(); }));

    // Enter answers with the focused, safe choice.
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST(AccountRecoveryDialog, AnswersTrueOnlyForTheRecoverButton) {
    enum class Action { recover, keep, escape, close };
    for (Action action : {Action::recover, Action::keep, Action::escape, Action::close}) {
        SCOPED_TRACE(static_cast<int>(action));
        QWidget parent;
        parent.show();
        auto answer = confirmAccountRecovery(&parent, localDeadline(10, 0));
        AccountRecoveryDialog* dialog = openDialog(parent);
        ASSERT_NE(dialog, nullptr);
        switch (action) {
            case Action::recover:
                QTest::mouseClick(dialog->recoverButton(), Qt::LeftButton);
                break;
            case Action::keep:
                QTest::mouseClick(dialog->keepButton(), Qt::LeftButton);
                break;
            case Action::escape:
                QTest::keyClick(dialog, Qt::Key_Escape);
                break;
            case Action::close:
                dialog->close();
                break;
        }
        EXPECT_EQ(runTask(std::move(answer)), action == Action::recover);
        // The dialog goes away once answered.
        EXPECT_TRUE(
            test::waitUntil([&] { return parent.findChild<AccountRecoveryDialog*>() == nullptr; }));
    }
}

// The answer that acts is drawn as the theme's filled button, the safe one as a text button:
// read from the pixels, as a user sees them.
TEST(AccountRecoveryDialog, RecoverIsTheFilledButtonAndKeepATextButton) {
    theme::install(qApp);
    QWidget parent;
    parent.show();
    AccountRecoveryDialog dialog(localDeadline(14, 30), &parent);
    dialog.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const auto fillOf = [](QPushButton* button) {
        const QImage image = button->grab().toImage();
        // Beside the text, clear of the rounded corners.
        return image.pixelColor(image.width() / 12, image.height() / 2).rgb();
    };
    EXPECT_EQ(fillOf(dialog.recoverButton()), theme::colors().primary.rgb());
    EXPECT_NE(fillOf(dialog.keepButton()), theme::colors().primary.rgb());
    EXPECT_GE(dialog.recoverButton()->minimumHeight(), theme::kFilledButtonHeight);
    EXPECT_GE(dialog.keepButton()->minimumHeight(), theme::kTextButtonHeight);
}

}  // namespace
}  // namespace kivo
