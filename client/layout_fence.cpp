#include "client/layout_fence.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QResizeEvent>

namespace kivo::theme {

namespace {
bool hintedWidthAlike(int before, int after, int width) {
    return before == after || (before < width && after < width);
}
}  // namespace

LayoutFence::LayoutFence(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
    content->setParent(this);
    content->move(0, 0);
    setSizePolicy(content->sizePolicy());
    if (content->testAttribute(Qt::WA_WState_ExplicitShowHide) && content->isHidden())
        hide();
    content->installEventFilter(this);
    told_ = currentHints();
}

QSize LayoutFence::sizeHint() const {
    return content_ ? content_->sizeHint() : QSize();
}

QSize LayoutFence::minimumSizeHint() const {
    return content_ ? content_->minimumSizeHint() : QSize();
}

bool LayoutFence::hasHeightForWidth() const {
    return content_ && content_->hasHeightForWidth();
}

int LayoutFence::heightForWidth(int width) const {
    return content_ ? content_->heightForWidth(width) : -1;
}

bool LayoutFence::placesAlike(const Hints& before, const Hints& after, int width) {
    return before.policy == after.policy && before.heightForWidth == after.heightForWidth &&
           before.size.height() == after.size.height() &&
           before.minimum.height() == after.minimum.height() &&
           hintedWidthAlike(before.size.width(), after.size.width(), width) &&
           hintedWidthAlike(before.minimum.width(), after.minimum.width(), width);
}

LayoutFence::Hints LayoutFence::currentHints() const {
    if (!content_)
        return {};
    return {content_->sizeHint(), content_->minimumSizeHint(),
            content_->hasHeightForWidth() ? content_->heightForWidth(width()) : -1,
            content_->sizePolicy()};
}

void LayoutFence::passOn() {
    held_ = false;
    if (content_ && sizePolicy() != content_->sizePolicy())
        setSizePolicy(content_->sizePolicy());  // asks for the new layout itself
    else
        updateGeometry();
    told_ = currentHints();
}

void LayoutFence::reconsider() {
    if (placesAlike(told_, currentHints(), width())) {
        // The layouts keep what they were told before, which still places everything alike.
        held_ = true;
    } else {
        passOn();
    }
}

bool LayoutFence::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::LayoutRequest:
            // The content asks (its parent, the fence, has no layout of its own to ask).
            reconsider();
            return true;
        case QEvent::Show:
            // While an ancestor was hidden the content asked nobody: the layout around, already
            // placed for this show, places it again now, as it would have then.
            if (!placesAlike(told_, currentHints(), width())) {
                passOn();
                if (QWidget* parent = parentWidget(); parent && parent->layout())
                    parent->layout()->activate();
            } else {
                // Whatever changed meanwhile may still differ at other widths.
                held_ = true;
            }
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

bool LayoutFence::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_) {
        if (event->type() == QEvent::ShowToParent)
            show();
        else if (event->type() == QEvent::HideToParent)
            hide();
    }
    return QWidget::eventFilter(watched, event);
}

void LayoutFence::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (content_)
        content_->setGeometry(rect());
    if (held_ && event->oldSize().width() != event->size().width())
        passOn();
    else if (!held_)
        told_ = currentHints();
}

void settleLayouts() {
    // Each level asks the one above in a request of its own, which a round handles only in the
    // next call; a window is not nested deeper than this.
    constexpr int kLevels = 12;
    for (int level = 0; level < kLevels; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

}  // namespace kivo::theme
