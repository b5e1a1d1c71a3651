// A label that remembers its size hints answers exactly what a plain label in its place answers,
// whatever changed in between: its text coming back after the font, the margins, the wrapping,
// the alignment or the format changed, or after a picture was shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QPixmap>
#include <QVBoxLayout>
#include <functional>

#include "client/app_theme.h"
#include "client/hinted_label.h"
#include "support/run_task.h"

namespace kivo::theme {
namespace {

using test::drainEvents;

// The same label twice in one themed card: one of its own kind, one plain.
class HintedLabelTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedPalette_ = QApplication::palette();
        savedFont_ = QApplication::font();
        install(qApp);
        window_ = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(window_.get());
        QFrame* frame = card(window_.get());
        auto* inner = new QVBoxLayout(frame);
        column->addWidget(frame);
        hinted_ = new HintedLabel(frame);
        plain_ = new QLabel(frame);
        inner->addWidget(hinted_);
        inner->addWidget(plain_);
        window_->resize(420, 300);
        window_->show();
        drainEvents();
    }
    void TearDown() override {
        window_.reset();
        qApp->setStyleSheet(QString());
        QApplication::setPalette(savedPalette_);
        QApplication::setFont(savedFont_);
    }

    void both(const std::function<void(QLabel*)>& change) {
        change(hinted_);
        change(plain_);
    }

    // Asked more than once: the second answer comes from what the label remembered.
    void expectSameHints(const QString& step) {
        for (int ask = 0; ask < 2; ++ask) {
            EXPECT_EQ(hinted_->sizeHint(), plain_->sizeHint()) << step.toStdString();
            EXPECT_EQ(hinted_->minimumSizeHint(), plain_->minimumSizeHint()) << step.toStdString();
            for (int width : {0, 40, 120, 181, 269, 304, 312, 640})
                EXPECT_EQ(hinted_->heightForWidth(width), plain_->heightForWidth(width))
                    << step.toStdString() << " at width " << width;
        }
    }

    HintedLabel* hinted_ = nullptr;
    QLabel* plain_ = nullptr;

private:
    std::unique_ptr<QWidget> window_;
    QPalette savedPalette_;
    QFont savedFont_;
};

const QString kTexts[] = {
    QStringLiteral("연결되지 않음"),
    QStringLiteral("서버 설정을 확인하는 중입니다"),
    QStringLiteral("이 기기의 연결 정보를 준비하는 중입니다. 조금 더 긴 문장은 두 줄이나 세 줄로 "
                   "나뉩니다."),
    QString(),
};

TEST_F(HintedLabelTest, BodyAndHeadingTextsComingBackAreHintedAsAPlainLabelHintsThem) {
    for (const bool body : {true, false}) {
        for (int round = 0; round < 2; ++round) {
            for (const QString& text : kTexts) {
                both([&](QLabel* label) {
                    if (body)
                        makeBody(label, text);
                    else
                        makeHeading(label, text, kDisplayTextSize);
                });
                drainEvents();
                expectSameHints(QStringLiteral("%1 round %2: \"%3\"")
                                    .arg(body ? "body" : "heading")
                                    .arg(round)
                                    .arg(text));
            }
        }
    }
}

TEST_F(HintedLabelTest, AKnownTextIsHintedAnewAfterWhatShapesItChanged) {
    struct Change {
        const char* what;
        std::function<void(QLabel*)> apply;
    };
    const Change changes[] = {
        {"a larger font",
         [](QLabel* l) {
             QFont font = l->font();
             font.setPixelSize(31);
             l->setFont(font);
         }},
        {"a smaller font through the style sheet",
         [](QLabel* l) { l->setStyleSheet(QStringLiteral("font-size: 11px;")); }},
        {"contents margins", [](QLabel* l) { l->setContentsMargins(7, 3, 11, 5); }},
        {"a margin", [](QLabel* l) { l->setMargin(9); }},
        {"an indent", [](QLabel* l) { l->setIndent(23); }},
        {"no wrapping", [](QLabel* l) { l->setWordWrap(false); }},
        {"centred", [](QLabel* l) { l->setAlignment(Qt::AlignCenter); }},
        {"a frame", [](QLabel* l) { l->setFrameStyle(QFrame::Box | QFrame::Plain); }},
        {"plain text format", [](QLabel* l) { l->setTextFormat(Qt::PlainText); }},
        {"right to left", [](QLabel* l) { l->setLayoutDirection(Qt::RightToLeft); }},
        {"plain and selectable",
         [](QLabel* l) {
             l->setTextFormat(Qt::PlainText);
             l->setTextInteractionFlags(Qt::TextSelectableByMouse);
         }},
    };
    const QString text = kTexts[2];
    for (const Change& change : changes) {
        both([&](QLabel* label) { makeBody(label, text); });
        expectSameHints(QStringLiteral("before %1").arg(change.what));
        both(change.apply);
        drainEvents();
        // The same text, and then a round trip through another text.
        expectSameHints(QStringLiteral("after %1").arg(change.what));
        both([&](QLabel* label) { label->setText(kTexts[1]); });
        both([&](QLabel* label) { label->setText(text); });
        expectSameHints(QStringLiteral("after %1 and another text").arg(change.what));
    }
}

// A wrapped plain text's preferred width is bounded by the label's maximum width.
TEST_F(HintedLabelTest, APlainTextIsHintedAnewAfterTheMaximumWidthChanged) {
    both([](QLabel* label) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setText(kTexts[2]);
    });
    expectSameHints(QStringLiteral("any width"));
    both([](QLabel* label) { label->setMaximumWidth(90); });
    both([](QLabel* label) { label->setText(kTexts[1]); });
    both([](QLabel* label) { label->setText(kTexts[2]); });
    expectSameHints(QStringLiteral("at most 90 pixels wide"));
}

TEST_F(HintedLabelTest, AMnemonicIsHintedAnewOnceTheLabelHasABuddy) {
    const QString text = QStringLiteral("연결 방식(&M)을 고르세요 &&");
    both([&](QLabel* label) { makeHeading(label, text, kDisplayTextSize); });
    expectSameHints(QStringLiteral("without a buddy"));
    QWidget buddy;
    both([&](QLabel* label) { label->setBuddy(&buddy); });
    expectSameHints(QStringLiteral("with a buddy"));
}

TEST_F(HintedLabelTest, APictureIsHintedByTheLabelItself) {
    both([](QLabel* label) { makeBody(label, kTexts[1]); });
    expectSameHints(QStringLiteral("text"));
    QPixmap picture(48, 30);
    picture.fill(Qt::red);
    both([&](QLabel* label) { label->setPixmap(picture); });
    expectSameHints(QStringLiteral("picture"));
    both([](QLabel* label) { makeBody(label, kTexts[1]); });
    expectSameHints(QStringLiteral("text again"));
}

TEST_F(HintedLabelTest, ManyTextsAndWidthsStayCorrectPastWhatIsRemembered) {
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) {
            const QString text = QStringLiteral("상태 %1: ").arg(i) + QString(i * 3, QChar(u'가'));
            both([&](QLabel* label) { makeBody(label, text); });
            expectSameHints(text);
        }
    }
}

}  // namespace
}  // namespace kivo::theme
