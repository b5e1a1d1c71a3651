// The board pages against a local HTTPS server: the sentence tables, the editor's field checks,
// its closing question with and without a pending write, and what the list shows signed out, on
// its last page and after an account change.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <memory>

#include "client/app_theme.h"
#include "client/board_editor.h"
#include "client/boards.h"
#include "client/boards_screen.h"
#include "client/errors.h"
#include "embedding/navigator.h"
#include "gateway_api_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using json = nlohmann::ordered_json;
using test::HttpsServer;
using test::runTask;
using test::waitUntil;

const char kPostId[] = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// Korean is typed through the input method: its committed text reaches the field in one event.
void typeCommitted(QWidget* field, const QString& text) {
    field->setFocus();
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(field, &commit);
}

std::string prefixed(const std::string& path) {
    return "/api/v1/users/" + path;
}

TEST(BoardSentences, EachCodeHasItsSentenceAndEverythingElseTheGenericOne) {
    const auto failure = [](const char* code) {
        return std::make_exception_ptr(ApiException(QString::fromLatin1(code), 400));
    };
    const std::pair<const char*, const char*> load[] = {
        {"session_changed", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 열어 주세요."},
        {"unauthorized", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 열어 주세요."},
        {"login_required", "로그인 상태가 바뀌었습니다. 화면을 닫고 다시 열어 주세요."},
        {"invalid_query", "검색어의 길이·문자를 확인해 주세요."},
        {"post_not_found",
         "게시글을 찾을 수 없습니다. 숨김 또는 삭제된 글인지 목록에서 확인해 주세요."},
        {"network_timeout", "게시판을 불러오지 못했습니다. 잠시 후 다시 시도해 주세요."},
    };
    for (const auto& [code, sentence] : load)
        EXPECT_EQ(boardLoadMessage(failure(code)), QString::fromUtf8(sentence)) << code;
    EXPECT_EQ(boardLoadMessage(std::make_exception_ptr(std::runtime_error("x"))),
              QStringLiteral("게시판을 불러오지 못했습니다. 잠시 후 다시 시도해 주세요."));

    const std::pair<const char*, const char*> save[] = {
        {"session_changed", "로그인 상태가 바뀌었습니다. 초안을 정리한 뒤 다시 로그인해 주세요."},
        {"invalid_title", "제목과 내용의 길이·문자를 확인해 주세요."},
        {"invalid_body", "제목과 내용의 길이·문자를 확인해 주세요."},
        {"too_many_posts", "연속 작성은 잠시 기다린 뒤 같은 내용으로 다시 시도해 주세요."},
        {"rate_limited", "연속 작성은 잠시 기다린 뒤 같은 내용으로 다시 시도해 주세요."},
        {"not_found", "글을 찾을 수 없거나 수정 권한이 없습니다. 목록에서 상태를 확인해 주세요."},
        {"board_write_pending",
         "저장 결과를 확인하지 못했습니다. 같은 내용으로 다시 시도하거나 목록에서 확인해 주세요."},
    };
    for (const auto& [code, sentence] : save)
        EXPECT_EQ(boardSaveMessage(failure(code)), QString::fromUtf8(sentence)) << code;
}

TEST(BoardSentences, FieldChecksCountCodePoints) {
    EXPECT_EQ(boardFieldError(QStringLiteral(" \n"), 160), QStringLiteral("내용을 입력해 주세요."));
    EXPECT_EQ(boardFieldError(QString(), 160), QStringLiteral("내용을 입력해 주세요."));
    EXPECT_EQ(boardFieldError(QString(161, QLatin1Char('a')), 160),
              QStringLiteral("160자 이내의 내용을 확인해 주세요."));
    EXPECT_EQ(boardFieldError(QStringLiteral("a") + QChar(u'\0'), 5000),
              QStringLiteral("5000자 이내의 내용을 확인해 주세요."));
    QString astral;
    for (int i = 0; i < 160; ++i)
        astral += QString::fromUtf8("😀");
    EXPECT_EQ(boardFieldError(astral, 160), std::nullopt);
}

class BoardPages : public ::testing::Test {
protected:
    BoardPages()
        : api(std::make_unique<GatewayApi>(server.origin(), store.reader(), store.writer(),
                                           test::testOptions(server))),
          navigator(&stack) {
        server.reply("POST", prefixed("logout"), 200, R"({"status":"ok"})");
        navigator.setRoot(new QWidget);
        stack.resize(480, 800);
        stack.show();
    }

    void signIn() {
        store.stored = test::storedSession("access-1", "refresh-1");
        runTask(api->restore());
    }

    BoardEditor* openEditor(BoardEditor::Inputs inputs) {
        auto* editor = new BoardEditor(api.get(), &navigator, std::move(inputs), &stack);
        navigator.push(editor);
        return editor;
    }

    // The closing question, once it is open.
    QMessageBox* question() {
        QMessageBox* box = nullptr;
        waitUntil([&] {
            for (auto* b : stack.findChildren<QMessageBox*>())
                box = b->isVisible() ? b : box;
            return box != nullptr;
        });
        return box;
    }

    static void press(QMessageBox* box, const QString& text) {
        for (auto* button : box->buttons()) {
            if (button->text() == text)
                button->click();
        }
    }

    HttpsServer server;
    test::SessionStore store;
    std::unique_ptr<GatewayApi> api;
    QStackedWidget stack;
    Navigator navigator;
};

TEST_F(BoardPages, APristineEditorClosesAtOnceAndADraftAsksFirst) {
    signIn();
    BoardEditor::Inputs inputs;
    inputs.action = QStringLiteral("reply");
    inputs.target = QString::fromLatin1(kPostId);
    inputs.initialTitle = QStringLiteral("질문 제목");
    QPointer<BoardEditor> editor = openEditor(inputs);
    EXPECT_EQ(editor->titleText(), QStringLiteral("답변 작성"));
    runTask(editor->requestClose());
    EXPECT_TRUE(waitUntil([&] { return navigator.depth() == 1; }));

    editor = openEditor(inputs);
    typeCommitted(editor->bodyField(), QStringLiteral("가"));
    EXPECT_TRUE(editor->isDirty());
    editor->requestClose();
    QMessageBox* box = question();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("닫으면 이 화면의 초안이 사라집니다."));
    press(box, QStringLiteral("계속 작성"));
    test::drainEvents();
    EXPECT_EQ(navigator.depth(), 2);
    editor->requestClose();
    box = question();
    ASSERT_TRUE(box);
    press(box, QStringLiteral("초안 버리기"));
    EXPECT_TRUE(waitUntil([&] { return navigator.depth() == 1; }));
}

TEST_F(BoardPages, AFailedSaveKeepsTheDraftPendingAndTheRetrySendsItAgain) {
    signIn();
    server.reply("POST", prefixed("boards/write"), 503, R"({"error":"maintenance"})");
    BoardEditor::Inputs inputs;
    inputs.action = QStringLiteral("post");
    QPointer<BoardEditor> editor = openEditor(inputs);
    EXPECT_EQ(editor->titleText(), QStringLiteral("질문 작성"));

    // Blank fields are refused in place.
    runTask(editor->save());
    EXPECT_EQ(editor->titleField()->error(), QStringLiteral("내용을 입력해 주세요."));
    EXPECT_TRUE(server.requests().empty());

    editor->titleField()->edit()->setText(QStringLiteral("제목"));
    editor->bodyField()->setPlainText(QStringLiteral("내용"));
    runTask(editor->save());
    EXPECT_TRUE(editor->boards()->hasPendingWrite());
    EXPECT_EQ(editor->actionButton()->text(), QStringLiteral("같은 내용으로 다시 시도"));
    EXPECT_TRUE(editor->bodyField()->isReadOnly());
    EXPECT_TRUE(editor->titleField()->edit()->isReadOnly());
    EXPECT_EQ(editor->errorLabel()->text(),
              QStringLiteral("저장 결과를 확인하지 못했습니다. 같은 내용으로 다시 시도하거나 "
                             "목록에서 확인해 주세요."));

    editor->requestClose();
    QMessageBox* box = question();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(),
              QStringLiteral("저장 결과를 확인하지 못했습니다. 이미 저장되었을 수 있으니 "
                             "목록을 확인해 주세요. 이 화면의 초안을 버릴까요?"));
    press(box, QStringLiteral("계속 작성"));
    test::drainEvents();

    server.reply("POST", prefixed("boards/write"), 200, json{{"post_id", kPostId}}.dump());
    QSignalSpy popped(&navigator, &Navigator::popped);
    runTask(editor->save());
    ASSERT_EQ(popped.size(), 1);
    EXPECT_EQ(popped[0][1].toString(), QString::fromLatin1(kPostId));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(BoardPages, TheEditorLocksWhenTheAccountChanges) {
    signIn();
    BoardEditor::Inputs inputs;
    inputs.action = QStringLiteral("hide_post");
    inputs.target = QString::fromLatin1(kPostId);
    inputs.initialTitle = QStringLiteral("숨길 질문");
    inputs.initialBody = QString(300, QLatin1Char('b'));
    QPointer<BoardEditor> editor = openEditor(inputs);
    EXPECT_EQ(editor->titleText(), QStringLiteral("숨기기"));
    EXPECT_EQ(editor->actionButton()->text(), QStringLiteral("숨기기 확인"));
    EXPECT_FALSE(editor->bodyField());
    EXPECT_TRUE(editor->actionButton()->isEnabled());
    runTask(api->logout());
    EXPECT_FALSE(editor->actionButton()->isEnabled());
    EXPECT_EQ(editor->errorLabel()->text(),
              QStringLiteral("로그인 상태가 바뀌었습니다. 초안을 정리한 뒤 다시 로그인해 주세요."));
}

json listAnswer(const char* kind, int page, bool hasOlder) {
    json post = {{"id", kPostId},
                 {"kind", kind},
                 {"title", "<b>굵게</b> 보이면 안 되는 제목"},
                 {"excerpt", "요약"},
                 {"author_label", "운영자"},
                 {"by_operator", true},
                 {"is_pinned", true},
                 {"reply_count", 3},
                 {"created_at", "2026-12-01T09:30:00Z"},
                 {"updated_at", "2026-12-01T09:30:00Z"}};
    return {
        {"kind", kind}, {"posts", json::array({post})}, {"page", page}, {"has_older", hasOlder}};
}

TEST_F(BoardPages, TheListShowsPagingAndHidesEverythingAfterAnAccountChange) {
    server.reply("GET", prefixed("boards/faq"), 200, listAnswer("faq", 1, false).dump());
    server.reply("GET", prefixed("boards/qna"), 200, listAnswer("qna", 1, false).dump());
    auto* list = new BoardsScreen(api.get(), &navigator, &stack);
    navigator.push(list);
    ASSERT_TRUE(waitUntil([&] { return list->loadedPage().has_value(); }));
    QPushButton* next = nullptr;
    QPushButton* compose = nullptr;
    for (auto* button : list->findChildren<QPushButton*>()) {
        next = button->text() == QStringLiteral("다음 게시글") ? button : next;
        compose = button->text() == QStringLiteral("질문 작성") ? button : compose;
    }
    ASSERT_TRUE(next && compose);
    EXPECT_TRUE(next->isVisible());
    EXPECT_FALSE(next->isEnabled());
    // Service text is never read as markup.
    bool literal = false;
    for (auto* label : list->findChildren<QLabel*>())
        literal = literal || (label->textFormat() == Qt::PlainText &&
                              label->text() == QStringLiteral("<b>굵게</b> 보이면 안 되는 제목"));
    EXPECT_TRUE(literal);

    runTask(list->load(BoardKind::qna, 1, QString()));
    EXPECT_FALSE(compose->isVisible());  // signed out: no questions

    signIn();
    bool changed = false;
    for (auto* label : list->findChildren<QLabel*>())
        changed =
            changed || (label->isVisible() &&
                        label->text() ==
                            QStringLiteral("로그인 상태가 바뀌었습니다. 화면을 다시 열어 주세요."));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(next->isVisible());
    EXPECT_FALSE(compose->isVisible());
    runTask(list->load(std::nullopt, 1, std::nullopt));
    bool sentence = false;
    for (auto* label : list->findChildren<QLabel*>())
        sentence =
            sentence ||
            (label->isVisible() &&
             label->text() ==
                 QStringLiteral("로그인 상태가 바뀌었습니다. 화면을 닫고 다시 열어 주세요."));
    EXPECT_TRUE(sentence);
}

}  // namespace
}  // namespace kivo
