#include "embedding/license_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "embedding/license_registry.h"

namespace kivo {
namespace {

const QString kTitle = QStringLiteral("오픈소스 라이선스");

QLabel* heading(const QString& text, int pixelSize, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A flat button whose height follows its wrapped label.
class NoticeEntry : public QPushButton {
public:
    using QPushButton::QPushButton;
    bool hasHeightForWidth() const override { return layout() != nullptr; }
    int heightForWidth(int width) const override {
        return layout() ? std::max(minimumHeight(), layout()->totalHeightForWidth(width))
                        : QPushButton::heightForWidth(width);
    }
    QSize sizeHint() const override {
        return layout() ? layout()->totalSizeHint().expandedTo(minimumSize())
                        : QPushButton::sizeHint();
    }
};

}  // namespace

LicensePage::LicensePage(LicenseRegistry* registry, const QString& applicationName, QWidget* parent)
    : QWidget(parent), registry_(registry), views_(new QStackedWidget(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(8, 4, 16, 4);
    auto* back = new QToolButton(this);
    back->setText(QStringLiteral("←"));
    back->setToolTip(QStringLiteral("뒤로"));
    back->setAccessibleName(QStringLiteral("뒤로"));
    back->setMinimumSize(48, 48);
    connect(back, &QToolButton::clicked, this, [this] {
        if (!showList())
            emit closeRequested();
    });
    title_ = heading(kTitle, 20, this);
    bar->addWidget(back);
    bar->addWidget(title_, 1);
    column->addLayout(bar);
    column->addWidget(views_, 1);
    list_ = buildList(applicationName);
    notice_ = buildNotice();
    views_->addWidget(list_);
    views_->addWidget(notice_);
    views_->setCurrentWidget(list_);
}

QWidget* LicensePage::buildList(const QString& applicationName) {
    auto* scroll = new QScrollArea(views_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    scroll->setWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 12, 20, 20);
    column->setSpacing(4);
    column->addWidget(heading(applicationName, 24, content), 0, Qt::AlignHCenter);
    const QStringList labels = registry_ ? registry_->labels() : QStringList();
    auto* count = new QLabel(QStringLiteral("고지 %1개").arg(labels.size()), content);
    column->addWidget(count, 0, Qt::AlignHCenter);
    for (const QString& label : labels) {
        // The label wraps inside the button: a long one stays readable on a narrow window.
        auto* entry = new NoticeEntry(content);
        entry->setFlat(true);
        entry->setAccessibleName(label);
        entry->setToolTip(label);
        entry->setMinimumHeight(44);
        auto* text = new QLabel(label, entry);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        QFont bold = text->font();
        bold.setBold(true);
        text->setFont(bold);
        auto* inner = new QHBoxLayout(entry);
        inner->setContentsMargins(12, 8, 12, 8);
        inner->addWidget(text);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        entry->setSizePolicy(policy);
        connect(entry, &QPushButton::clicked, this, [this, label] { openNotice(label); });
        column->addWidget(entry);
    }
    column->addStretch(1);
    return scroll;
}

QWidget* LicensePage::buildNotice() {
    auto* view = new QWidget(views_);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 8, 20, 20);
    noticeTitle_ = heading(QString(), 18, view);
    noticeText_ = new QPlainTextEdit(view);
    noticeText_->setReadOnly(true);
    noticeText_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    noticeText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = noticeText_->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    mono.setPixelSize(13);
    noticeText_->setFont(mono);
    column->addWidget(noticeTitle_);
    column->addWidget(noticeText_, 1);
    return view;
}

bool LicensePage::openNotice(const QString& label) {
    const std::optional<QString> text = registry_ ? registry_->text(label) : std::nullopt;
    if (!text)
        return false;
    noticeTitle_->setText(label);
    noticeText_->setPlainText(*text);
    noticeText_->setAccessibleName(label);
    views_->setCurrentWidget(notice_);
    noticeText_->setFocus();
    return true;
}

bool LicensePage::showList() {
    if (views_->currentWidget() == list_)
        return false;
    views_->setCurrentWidget(list_);
    noticeTitle_->clear();
    noticeText_->clear();
    return true;
}

QString LicensePage::openLabel() const {
    return views_->currentWidget() == notice_ ? noticeTitle_->text() : QString();
}

QString LicensePage::openText() const {
    return views_->currentWidget() == notice_ ? noticeText_->toPlainText() : QString();
}

}  // namespace kivo
