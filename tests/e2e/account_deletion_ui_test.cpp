// Account deletion through the product's widgets: the real host window with its VPN controllers
// on the platform stand-ins, the client library with its keyring storage, and a kivo-gateway
// process. Deleting while connected stops the tunnel, signs out and erases the account's keys
// (looked up in the Secret Service directly); a login within 30 days offers the recovery.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "client/account_deletion_screen.h"
#include "client/account_recovery_dialog.h"
#include "client/client_app.h"
#include "client/connection_screen.h"
#include "gateway/gateway_fixture.h"
#include "host/main_window.h"
#include "kivo_settings.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "product_window_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::UiDriver;
using kivo::test::waitUntil;

namespace {

const QString kPassword = QStringLiteral("kivo-demo-pass");

QString screenshotPath(const QString& name) {
    QDir().mkpath(QStringLiteral(KIVO_SOURCE_DIR "/build/screens"));
    return QStringLiteral(KIVO_SOURCE_DIR "/build/screens/") + name;
}

// The storage keys the Secret Service holds for the client, read with libsecret itself.
QStringList keyringKeys() {
    static const SecretSchema schema = {"kr.kivo.SecureStorage",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(settings::kKeychainService));
    GError* error = nullptr;
    GList* items = nullptr;
    // The product may delete an item between the search and the reading of its attributes; the
    // search is then simply asked again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        items = secret_service_search_sync(
            nullptr, &schema, attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
            &error);
        if (!error || !g_strrstr(error->message, "No such secret item"))
            break;
        g_clear_error(&error);
    }
    g_hash_table_unref(attributes);
    QStringList keys;
    if (error) {
        ADD_FAILURE() << "Secret Service search failed: " << error->message;
        g_error_free(error);
        return keys;
    }
    for (GList* node = items; node; node = node->next) {
        GHashTable* found = secret_item_get_attributes(SECRET_ITEM(node->data));
        if (const auto* key = static_cast<const char*>(g_hash_table_lookup(found, "key")))
            keys << QString::fromUtf8(key);
        g_hash_table_unref(found);
    }
    g_list_free_full(items, g_object_unref);
    return keys;
}

QStringList keysOf(const QString& accountId) {
    return keyringKeys().filter(accountId);
}

class AccountDeletionUi : public ::testing::Test, protected test::ProductWindow {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        Options options;
        options.keychainService = QStringLiteral("kivo-test-deletion");
        options.size = QSize(420, 860);
        startProduct(gateway, options);
        passFirstRun();
    }
    void TearDown() override { stopProduct(); }
    AccountDeletionScreen* deletionPage() const {
        return window->findChild<AccountDeletionScreen*>();
    }
    void typeLogin() {
        ASSERT_TRUE(ui().waitForText(QStringLiteral("키본 계정으로 로그인")));
        ASSERT_TRUE(
            ui().type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test")));
        ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), kPassword));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
    }
    void connectWith(const QString& protocol) {
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결"), std::chrono::seconds(30)));
        ASSERT_TRUE(waitUntil([&] { return ui().choose(protocol); }));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결")));
        ASSERT_TRUE(ui().click(QStringLiteral("연결")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("연결됨"), std::chrono::seconds(30)));
    }
    QString accountId() const {
        const auto& config = home()->controller()->configuration();
        return config && config->accountId() ? *config->accountId() : QString();
    }
    // Opens the deletion page and passes the identity check.
    void openAndVerify() {
        ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("계정 탈퇴")));
        ASSERT_TRUE(ui().click(QStringLiteral("계정 탈퇴")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("탈퇴 전 확인해 주세요")));
        EXPECT_TRUE(home()->controller()->busy());  // the main screen waits for the page

        ASSERT_TRUE(ui().type(QStringLiteral("현재 로그인 비밀번호"), QStringLiteral("wrong")));
        ASSERT_TRUE(ui().click(QStringLiteral("본인 확인")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("현재 비밀번호를 확인해 주세요.")));
        ASSERT_TRUE(ui().type(QStringLiteral("현재 로그인 비밀번호"), kPassword));
        ASSERT_TRUE(ui().click(QStringLiteral("본인 확인")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("2. 탈퇴 접수")));
        EXPECT_TRUE(ui().field(QStringLiteral("현재 로그인 비밀번호")) == nullptr);
    }
    void confirmWord(const QString& word) {
        QCheckBox* box = window->findChild<QCheckBox*>();
        ASSERT_NE(box, nullptr);
        box->setChecked(true);
        // Hangul comes from the input method, not from key presses: it arrives as text.
        QLineEdit* field = ui().field(QStringLiteral("확인 문구: 탈퇴"));
        ASSERT_NE(field, nullptr);
        field->clear();
        field->insert(word);
    }
    // Scrolls the deletion page to its end, where the step in progress and its buttons are.
    void showBottom() {
        QCoreApplication::sendPostedEvents();
        for (auto* scroll : deletionPage()->findChildren<QScrollArea*>())
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    }
    int requestsTo(const std::string& path) {
        return static_cast<int>(
            gateway.adminGet("/admin/requests?path=" + path).json["requests"].size());
    }

    gateway::test::GatewayProcess gateway{
        {QStringLiteral("--lease-activation-delay-ms"), QStringLiteral("100"),
         QStringLiteral("--lease-revoke-delay-ms"), QStringLiteral("100")}};
};

TEST_F(AccountDeletionUi, DeleteWhileConnectedThenRestoreThroughTheRecoveryDialog) {
    typeLogin();
    connectWith(QStringLiteral("WireGuard"));
    const QString account = accountId();
    ASSERT_FALSE(account.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return keysOf(account).size() >= 2; }))
        << keysOf(account).join(' ').toStdString();  // the device key and the lease

    openAndVerify();
    confirmWord(QStringLiteral("탈퇴합니다"));
    EXPECT_FALSE(ui().button(QStringLiteral("계정 탈퇴 접수"))->isEnabled());
    confirmWord(QStringLiteral("탈퇴"));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("계정 탈퇴 접수")));
    showBottom();
    EXPECT_TRUE(ui().screenshot(screenshotPath("account_deletion_confirm.png")));
    ASSERT_TRUE(ui().click(QStringLiteral("계정 탈퇴 접수")));
    ASSERT_TRUE(ui().waitForText(
        QStringLiteral(
            "탈퇴가 접수되었습니다. 30일 이내에 다시 로그인하면 탈퇴를 취소할 수 있습니다."),
        std::chrono::seconds(30)));
    // The clean-up behind it waits for the tunnel to go down (up to the 15 s disconnect limit).
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그인 화면으로 돌아가기"),
                                          std::chrono::seconds(30)));
    EXPECT_TRUE(ui().showsText(QStringLiteral("탈퇴 처리 상태")));
    showBottom();
    EXPECT_TRUE(ui().screenshot(screenshotPath("account_deletion_finished.png")));

    // The device is clean: no tunnel, no session, none of the account's keys in the keyring.
    EXPECT_EQ(home()->controller()->tunnelState(), VpnState::disconnected);
    EXPECT_TRUE(keysOf(account).isEmpty()) << keysOf(account).join(' ').toStdString();
    EXPECT_EQ(gateway.adminGet("/admin/accounts?email=demo@kivo.test").json["deletion_pending"],
              true);

    // The status still reads after the sign-out.
    ASSERT_TRUE(ui().click(QStringLiteral("처리 상태 확인")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그인 화면으로 돌아가기")));
    EXPECT_EQ(deletionPage()->errorText(), std::nullopt);

    ASSERT_TRUE(ui().click(QStringLiteral("로그인 화면으로 돌아가기")));
    typeLogin();
    ASSERT_TRUE(ui().waitForText(QStringLiteral("계정을 다시 이용하시겠어요?")));
    AccountRecoveryDialog* dialog = window->findChild<AccountRecoveryDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->recoverButton()->click();
    connectWith(QStringLiteral("WireGuard"));
    EXPECT_EQ(gateway.adminGet("/admin/accounts?email=demo@kivo.test").json["deletion_pending"],
              false);
}

TEST_F(AccountDeletionUi, DecliningRecoveryKeepsTheDeletion) {
    typeLogin();
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결"), std::chrono::seconds(30)));
    openAndVerify();
    confirmWord(QStringLiteral("탈퇴"));
    ASSERT_TRUE(ui().click(QStringLiteral("계정 탈퇴 접수")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그인 화면으로 돌아가기"),
                                          std::chrono::seconds(30)));
    ASSERT_TRUE(ui().click(QStringLiteral("로그인 화면으로 돌아가기")));
    typeLogin();
    ASSERT_TRUE(ui().waitForText(QStringLiteral("계정을 다시 이용하시겠어요?")));
    AccountRecoveryDialog* dialog = window->findChild<AccountRecoveryDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->keepButton()->click();
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("로그인")));
    EXPECT_TRUE(ui().showsText(QStringLiteral("키본 계정으로 로그인")));
    EXPECT_EQ(requestsTo("account-deletion/cancel"), 0);
    EXPECT_EQ(gateway.adminGet("/admin/accounts?email=demo@kivo.test").json["deletion_pending"],
              true);

    // Thirty days later the account is gone.
    gateway.adminPost("/admin/clock", {{"advance_ms", 30LL * 24 * 3600 * 1000 + 1000}});
    typeLogin();
    ASSERT_TRUE(
        ui().waitForText(QStringLiteral("로그인이 필요합니다. 계정 정보를 확인해 주세요.")));
    EXPECT_EQ(gateway.adminGet("/admin/accounts?email=demo@kivo.test").status, 404);
}

TEST_F(AccountDeletionUi, AnAnswerLostAfterTheRequestTookEffectIsReadBackNotResent) {
    typeLogin();
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결"), std::chrono::seconds(30)));
    openAndVerify();
    confirmWord(QStringLiteral("탈퇴"));
    ASSERT_EQ(gateway
                  .adminPost(
                      "/admin/faults",
                      {{"path", "account-deletion/request"}, {"kind", "lost_answer"}, {"times", 1}})
                  .status,
              200);
    ASSERT_TRUE(ui().click(QStringLiteral("계정 탈퇴 접수")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("접수 결과 확인 필요"), std::chrono::seconds(40)))
        << gateway.adminGet("/admin/requests?path=account-deletion/request").body << " "
        << deletionPage()->errorText().value_or(QString()).toStdString() << " "
        << deletionPage()->resultText().toStdString();
    ASSERT_TRUE(ui().waitForText(QStringLiteral(
        "탈퇴 접수 결과가 불명확합니다. 먼저 처리 상태를 확인해 주세요. 자동으로 다시 접수하지 "
        "않습니다.")));
    showBottom();
    EXPECT_TRUE(ui().screenshot(screenshotPath("account_deletion_unknown.png")));
    EXPECT_EQ(requestsTo("account-deletion/request"), 1);
    EXPECT_FALSE(home()->controller()->signedIn());  // the device was cleaned up anyway

    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("처리 상태 확인")));
    ASSERT_TRUE(ui().click(QStringLiteral("처리 상태 확인")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral(
        "탈퇴가 접수되었습니다. 30일 이내에 다시 로그인하면 탈퇴를 취소할 수 있습니다.")));
    EXPECT_EQ(requestsTo("account-deletion/request"), 1);
    EXPECT_EQ(requestsTo("account-deletion/status"), 1);
}

TEST_F(AccountDeletionUi, AnExpiredProofIsRefusedWithItsSentence) {
    typeLogin();
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("연결"), std::chrono::seconds(30)));
    openAndVerify();
    confirmWord(QStringLiteral("탈퇴"));
    // The service's five minutes pass while ours have not.
    gateway.adminPost("/admin/clock", {{"advance_ms", 301'000}});
    ASSERT_TRUE(ui().click(QStringLiteral("계정 탈퇴 접수")));
    ASSERT_TRUE(ui().waitForText(
        QStringLiteral("본인 확인의 유효 시간이 지났거나 계정 정보가 바뀌었습니다. 처리 상태를 "
                       "확인한 뒤 다시 로그인해 주세요.")));
    // Refused outright: nothing was accepted, and the device stays signed in.
    EXPECT_FALSE(deletionPage()->model().submitted());
    EXPECT_TRUE(home()->controller()->signedIn());
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));
    EXPECT_TRUE(waitUntil([&] { return !home()->controller()->busy(); }));
}

}  // namespace
