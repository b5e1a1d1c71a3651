// The compatibility dialog: its text for each combination of what the host reports, and closing.
#include "client/compatibility_dialog.h"

#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "support/run_task.h"

namespace kivo {
namespace {

TEST(CompatibilityDialog, TextFollowsSystemIpsecAndTheIkev2Engine) {
    struct Row {
        std::optional<bool> systemIpsec;
        std::optional<QString> engine;
        const char* ipsecLine;
        const char* engineLine;
    };
    const std::vector<Row> rows = {
        {true, QStringLiteral("android_system"), "지원", "IKEv2: 시스템 IPsec (API 33 이상)"},
        {true, QStringLiteral("strongswan_userspace"), "지원",
         "IKEv2: 앱 내부 IPsec (API 24 이상)"},
        {false, QStringLiteral("android_system"), "미지원", "IKEv2: 시스템 IPsec (API 33 이상)"},
        {false, std::nullopt, "미지원", "IKEv2: 앱 내부 IPsec (API 24 이상)"},
        {std::nullopt, QStringLiteral("windows_ras_eap26"), "미지원",
         "IKEv2: 앱 내부 IPsec (API 24 이상)"},
    };
    for (const Row& row : rows) {
        PlatformInfo info;
        info.androidSdk = 34;
        info.systemIpsec = row.systemIpsec;
        info.ikev2Engine = row.engine;
        const QString expected = QStringLiteral("Android API 34\n시스템 IPsec: ") +
                                 QString::fromUtf8(row.ipsecLine) + QStringLiteral("\n") +
                                 QString::fromUtf8(row.engineLine) +
                                 QStringLiteral("\n앱·WG·SS: API 24 이상 / arm32·arm64·x64 CPU.");
        EXPECT_EQ(compatibilityText(info), expected) << row.ipsecLine << " " << row.engineLine;
    }
}

TEST(CompatibilityDialog, ShowsItsTitleAndTextAndClosesWithItsOneButton) {
    QWidget parent;
    parent.show();
    PlatformInfo info;
    info.androidSdk = 33;
    info.systemIpsec = true;
    info.ikev2Engine = QStringLiteral("android_system");
    auto shown = showCompatibilityDialog(&parent, info);
    CompatibilityDialog* dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        dialog = parent.findChild<CompatibilityDialog*>();
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("기기 호환성 정보"));
    QStringList texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(compatibilityText(info)));
    EXPECT_EQ(dialog->findChildren<QPushButton*>().size(), 1);
    EXPECT_EQ(dialog->closeButton()->text(), QStringLiteral("닫기"));
    QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
    test::runTask(std::move(shown));
    EXPECT_TRUE(
        test::waitUntil([&] { return parent.findChild<CompatibilityDialog*>() == nullptr; }));
}

}  // namespace
}  // namespace kivo
