// The customer boards driven through the widgets against a kivo-gateway process: browsing and
// searching the FAQ, reading a notice, and, signed in, a question with an answer that is edited,
// a question that is hidden, a save whose answer was lost and is retried with the same key, and
// a sign-out while a post is open.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include "client/board_editor.h"
#include "client/boards_screen.h"
#include "client/client_app.h"
#include "client/connection_screen.h"
#include "gateway/gateway_fixture.h"
#include "host/main_window.h"
#include "platform/system_extension_service.h"
#include "platform/system_vpn_service.h"
#include "product_window_fixture.h"
#include "support/run_task.h"
#include "ui_driver_fixture.h"

using namespace kivo;
using kivo::test::UiDriver;

namespace {

class BoardsUi : public ::testing::Test, protected test::ProductWindow {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        Options options;
        options.keychainService = QStringLiteral("kivo-test-boards");
        options.size = QSize(480, 820);
        startProduct(gateway, options);
        QDir().mkpath(screens());
    }
    void TearDown() override { window.reset(); }

    static QString screens() { return QStringLiteral(KIVO_BIN_DIR "/../screens"); }

    template <typename T>
    T* visible() const {
        for (auto* widget : window->findChildren<T*>()) {
            if (widget->isVisible())
                return widget;
        }
        return nullptr;
    }

    void signIn() {
        ASSERT_TRUE(
            ui().type(QStringLiteral("아이디 또는 이메일"), QStringLiteral("demo@kivo.test")));
        ASSERT_TRUE(ui().type(QStringLiteral("비밀번호"), QStringLiteral("kivo-demo-pass")));
        ASSERT_TRUE(ui().click(QStringLiteral("로그인")));
        ASSERT_TRUE(ui().waitForButton(QStringLiteral("연결"), std::chrono::seconds(30)));
    }

    void openBoards() {
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("메뉴")));
        ASSERT_TRUE(ui().click(QStringLiteral("메뉴")));
        ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("고객 게시판")));
        ASSERT_TRUE(ui().click(QStringLiteral("고객 게시판")));
        ASSERT_TRUE(ui().waitForText(QStringLiteral("1페이지")));
    }

    // Waits until the list (or post) page is idle and shows `text`.
    bool waitIdleWith(const QString& text) {
        return test::waitUntil(
            [&] {
                return !ui().showsText(QStringLiteral("게시글을 불러오는 중입니다")) &&
                       ui().showsText(text);
            },
            std::chrono::seconds(20));
    }

    // Korean is typed through the input method: its committed text reaches the field in one
    // event, replacing what is selected.
    static void typeCommitted(QWidget* field, const QString& text) {
        field->setFocus();
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(field, &commit);
    }

    bool typeInto(const QString& label, const QString& text) {
        QLineEdit* field = ui().field(label);
        if (!field)
            return false;
        field->clear();
        if (!text.isEmpty())
            typeCommitted(field, text);
        return field->text() == text;
    }

    void writeBody(const QString& text) {
        QPlainTextEdit* body = visible<QPlainTextEdit>();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->accessibleName(), QStringLiteral("내용"));
        body->selectAll();
        typeCommitted(body, text);
        EXPECT_EQ(body->toPlainText(), text);
    }

    gateway::test::GatewayProcess gateway;
};

TEST_F(BoardsUi, BrowseSearchReadAskAnswerEditHideAndSignOutWhileReading) {
    passFirstRun();
    openBoards();

    // The FAQ, pinned posts first, over several pages.
    ASSERT_TRUE(waitIdleWith(QStringLiteral("결제 후 이용권은 언제 적용되나요?")));
    EXPECT_FALSE(ui().button(QStringLiteral("이전 게시글"))->isEnabled());
    ASSERT_TRUE(ui().click(QStringLiteral("다음 게시글")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("2페이지")));
    ASSERT_TRUE(ui().click(QStringLiteral("다음 게시글")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("3페이지")));
    EXPECT_FALSE(ui().button(QStringLiteral("다음 게시글"))->isEnabled());

    // Search over titles and bodies starts again at page 1.
    ASSERT_TRUE(typeInto(QStringLiteral("제목·내용 검색"), QStringLiteral("환불")));
    ASSERT_TRUE(ui().click(QStringLiteral("게시판 검색")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("환불은 어떻게 신청하나요?")));
    EXPECT_TRUE(ui().showsText(QStringLiteral("1페이지")));
    EXPECT_FALSE(ui().showsText(QStringLiteral("결제 후 이용권은 언제 적용되나요?")));
    ui().screenshot(screens() + QStringLiteral("/boards_list_search.png"));

    // A notice with a 10,000-character body opens and lays out without holding the window up.
    ASSERT_TRUE(typeInto(QStringLiteral("제목·내용 검색"), QString()));
    ASSERT_TRUE(ui().choose(QStringLiteral("공지")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("정기 서버 점검 안내")));
    ui().screenshot(screens() + QStringLiteral("/boards_list_notice.png"));
    ASSERT_TRUE(ui().click(QStringLiteral("이용약관 개정 안내")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("(기기 시간)")));
    ui().screenshot(screens() + QStringLiteral("/boards_notice_long.png"));
    bool longShown = false;
    for (auto* label : window->findChildren<QLabel*>())
        longShown = longShown || (label->isVisible() && label->text().size() == 10000);
    EXPECT_TRUE(longShown);
    EXPECT_FALSE(ui().button(QStringLiteral("답변 작성")));
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("정기 서버 점검 안내")));

    // Signed out, the question board offers no "질문 작성".
    ASSERT_TRUE(ui().choose(QStringLiteral("질문답변")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("답변 35개")));
    EXPECT_FALSE(ui().button(QStringLiteral("질문 작성")));
    ASSERT_TRUE(ui().click(QStringLiteral("뒤로")));

    signIn();
    openBoards();
    ASSERT_TRUE(ui().choose(QStringLiteral("질문답변")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("질문 작성")));
    ASSERT_TRUE(ui().click(QStringLiteral("질문 작성")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("공개 게시글입니다.")));

    // The first save's answer is lost after the service stored it: the editor keeps the same
    // content and key for the retry, and exactly one question results.
    const QString title = QStringLiteral("회사 프록시 뒤에서 연결하는 방법");
    ASSERT_TRUE(typeInto(QStringLiteral("제목"), title));
    writeBody(QStringLiteral("회사 프록시를 거치면 연결이 되지 않습니다. 방법이 있을까요?"));
    ui().screenshot(screens() + QStringLiteral("/boards_editor.png"));
    ASSERT_EQ(
        gateway.adminPost("/admin/faults", {{"path", "boards/write"}, {"kind", "lost_answer"}})
            .status,
        200);
    ASSERT_TRUE(ui().click(QStringLiteral("저장")));
    ASSERT_TRUE(ui().waitForEnabledButton(QStringLiteral("같은 내용으로 다시 시도"),
                                          std::chrono::seconds(45)));
    EXPECT_TRUE(ui().showsText(QStringLiteral("저장 결과를 확인하지 못했습니다.")));
    EXPECT_TRUE(ui().showsText(QStringLiteral("같은 내용으로 다시 시도할 수 있습니다.")));
    EXPECT_TRUE(visible<QPlainTextEdit>()->isReadOnly());
    ui().screenshot(screens() + QStringLiteral("/boards_editor_pending.png"));
    gateway.adminPost("/admin/faults/clear", gateway::test::Json::object());
    ASSERT_TRUE(ui().click(QStringLiteral("같은 내용으로 다시 시도")));

    // The new question opens by itself.
    ASSERT_TRUE(waitIdleWith(QStringLiteral("아직 답변이 없습니다.")));
    EXPECT_TRUE(ui().showsText(title));
    const auto writes = gateway.adminGet("/admin/requests?path=boards/write").json["requests"];
    ASSERT_GE(writes.size(), 2u);
    for (const auto& request : writes)
        EXPECT_EQ(request["body"]["idempotency_key"], writes[0]["body"]["idempotency_key"]);
    const auto found = gateway.get("boards/qna?page=1&q=%ED%94%84%EB%A1%9D%EC%8B%9C").json["posts"];
    EXPECT_EQ(found.size(), 1u);

    // An answer, then an edit of it.
    ASSERT_TRUE(ui().click(QStringLiteral("답변 작성")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("질문: ") + title));
    writeBody(QStringLiteral("설정에서 Hysteria 2를 골라 보세요."));
    ASSERT_TRUE(ui().click(QStringLiteral("저장")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("설정에서 Hysteria 2를 골라 보세요.")));
    ASSERT_TRUE(ui().click(QStringLiteral("답변 수정")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("질문: ") + title));
    writeBody(QStringLiteral("설정에서 WireGuard를 먼저 골라 보세요."));
    ASSERT_TRUE(ui().click(QStringLiteral("저장")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("설정에서 WireGuard를 먼저 골라 보세요.")));
    EXPECT_FALSE(ui().showsText(QStringLiteral("Hysteria 2를 골라")));

    // Hiding the question closes its page and the list no longer shows it.
    ASSERT_TRUE(ui().click(QStringLiteral("질문 숨기기")));
    ASSERT_TRUE(ui().waitForText(QStringLiteral("공개 목록에서 숨깁니다.")));
    ASSERT_TRUE(ui().click(QStringLiteral("숨기기 확인")));
    // The list shows its old page for a moment before it reloads: wait for the reloaded one.
    EXPECT_TRUE(test::waitUntil([&] {
        return !ui().showsText(title) && ui().showsText(QStringLiteral("답변 35개")) &&
               !ui().showsText(QStringLiteral("게시글을 불러오는 중입니다"));
    }));
    EXPECT_EQ(gateway.get("boards/qna?page=1&q=%ED%94%84%EB%A1%9D%EC%8B%9C").json["posts"].size(),
              0u);

    // A question with a full page of answers; signing out while it is open hides it.
    ASSERT_TRUE(
        ui().click(QStringLiteral("여러 분의 경험을 듣고 싶어요: 가장 안정적인 연결 방식")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("답변 35: 저는 WireGuard가 가장 안정적이었습니다.")));
    EXPECT_TRUE(ui().button(QStringLiteral("다음 답변"))->isEnabled());
    ui().screenshot(screens() + QStringLiteral("/boards_detail_replies.png"));
    ASSERT_TRUE(ui().click(QStringLiteral("다음 답변")));
    ASSERT_TRUE(waitIdleWith(QStringLiteral("답변 5: 저는")));
    EXPECT_FALSE(ui().button(QStringLiteral("다음 답변"))->isEnabled());

    test::runTask(home()->controller()->_logout());
    ASSERT_TRUE(
        ui().waitForText(QStringLiteral("로그인 상태가 바뀌었습니다. 화면을 다시 열어 주세요.")));
    EXPECT_FALSE(ui().showsText(QStringLiteral("답변 5: 저는")));
    EXPECT_FALSE(ui().button(QStringLiteral("답변 작성")));
    ui().screenshot(screens() + QStringLiteral("/boards_detail_signed_out.png"));
}

}  // namespace
