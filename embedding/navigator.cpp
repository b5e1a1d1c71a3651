#include "embedding/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QStackedWidget>

#include "embedding/channel_errors.h"

namespace kivo {

namespace {

bool takesTabFocus(const QWidget* w) {
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->focusProxy() == nullptr;
}

QAbstractButton* backControlOf(QWidget* page) {
    for (auto* button : page->findChildren<QAbstractButton*>()) {
        if (button->property(kBackControlProperty).toBool() && button->isVisibleTo(page))
            return button;
    }
    return nullptr;
}

}  // namespace

QWidget* firstFocusableChild(QWidget* view) {
    if (view == nullptr)
        return nullptr;
    const auto usable = [view](QWidget* w) {
        return takesTabFocus(w) && w->isEnabled() && w->isVisibleTo(view);
    };
    for (QWidget* w : view->findChildren<QWidget*>()) {
        if (w->property(kInitialFocusProperty).toBool() && usable(w))
            return w;
    }
    // The focus chain holds the window's widgets in Tab order; the view's part of it is the
    // order its controls were built in.
    for (QWidget* w = view->nextInFocusChain(); w != view; w = w->nextInFocusChain()) {
        if (view->isAncestorOf(w) && usable(w))
            return w;
    }
    return nullptr;
}

bool focusFirstControl(QWidget* view) {
    QWidget* first = firstFocusableChild(view);
    if (first == nullptr)
        return false;
    first->setFocus(Qt::OtherFocusReason);
    return true;
}

// Suspends a push until its page closes (or the navigator goes away).
class Navigator::PageClosed {
public:
    PageClosed(Navigator* navigator, QWidget* page) : navigator_(navigator) { waiter_.page = page; }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        waiter_.handle = handle;
        navigator_->waiting_.insert(waiter_.page, &waiter_);
    }
    QVariant await_resume() {
        if (waiter_.stackClosed)
            throw WindowClosedException("the page stack was closed");
        return std::move(waiter_.result);
    }

private:
    Navigator* navigator_;
    Waiter waiter_;
};

Navigator::Navigator(QStackedWidget* stack, QObject* parent) : QObject(parent), stack_(stack) {
    // Escape reaches the stack when no control of the page used it.
    stack_->installEventFilter(this);
}

Navigator::~Navigator() {
    // The views these pushes belong to may already be gone: each one ends on the exception,
    // which its callers pass on without touching anything of their own.
    QList<Waiter*> pending = settled_;
    pending += waiting_.values();
    settled_.clear();
    waiting_.clear();
    for (Waiter* waiter : pending) {
        waiter->stackClosed = true;
        waiter->handle.resume();
    }
}

void Navigator::setRoot(QWidget* root) {
    while (stack_->count() > 0) {
        QWidget* page = stack_->widget(stack_->count() - 1);
        stack_->removeWidget(page);
        returnFocus_.remove(page);
        settle(page, QVariant());
        Q_EMIT popped(page, QVariant());
        page->deleteLater();
    }
    stack_->addWidget(root);
    stack_->setCurrentWidget(root);
}

QWidget* Navigator::root() const {
    return stack_ && stack_->count() ? stack_->widget(0) : nullptr;
}

QWidget* Navigator::container() const {
    return stack_;
}

QWidget* Navigator::top() const {
    return stack_ && stack_->count() ? stack_->widget(stack_->count() - 1) : nullptr;
}

int Navigator::depth() const {
    return stack_ ? stack_->count() : 0;
}

QCoro::Task<QVariant> Navigator::push(QWidget* page) {
    returnFocus_.insert(page, QPointer<QWidget>(QApplication::focusWidget()));
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    // The page itself is no stop of its own: a screen reader would find nothing to read there.
    focusFirstControl(page);
    // A page deleted without a pop closes too (with no result).
    connect(page, &QObject::destroyed, this, [this, page] { settle(page, QVariant()); });
    // Named: GCC 12 may destroy a temporary of a co_await expression twice.
    PageClosed closed(this, page);
    co_return co_await closed;
}

void Navigator::pop(QWidget* page, const QVariant& result) {
    if (!stack_)
        return;  // the window is closing
    const int index = stack_->indexOf(page);
    if (index <= 0)
        return;  // the root page is never popped
    const QPointer<QWidget> returnTo = returnFocus_.value(page);
    while (stack_->count() > index) {
        QWidget* top = stack_->widget(stack_->count() - 1);
        stack_->removeWidget(top);
        returnFocus_.remove(top);
        const QVariant handed = top == page ? result : QVariant();
        settle(top, handed);
        Q_EMIT popped(top, handed);
        top->deleteLater();
    }
    stack_->setCurrentIndex(stack_->count() - 1);
    restoreFocusAfterPop(returnTo);
}

void Navigator::settle(QWidget* page, const QVariant& result) {
    Waiter* waiter = waiting_.take(page);
    if (waiter == nullptr)
        return;
    waiter->result = result;
    settled_.append(waiter);
    // Its caller goes on once the pop has returned, as it did when it waited for the signal.
    QMetaObject::invokeMethod(
        this, [this, waiter] { resumeSettled(waiter); }, Qt::QueuedConnection);
}

void Navigator::resumeSettled(Waiter* waiter) {
    if (settled_.removeOne(waiter))
        waiter->handle.resume();
}

void Navigator::restoreFocusAfterPop(QWidget* returnTo) {
    QWidget* shown = top();
    if (shown == nullptr)
        return;
    if (returnTo != nullptr && shown->isAncestorOf(returnTo) && returnTo->isEnabled() &&
        returnTo->isVisibleTo(shown)) {
        returnTo->setFocus(Qt::OtherFocusReason);
        return;
    }
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr || !shown->isAncestorOf(focused))
        focusFirstControl(shown);
}

bool Navigator::back() {
    QWidget* page = top();
    if (page == nullptr || depth() <= 1 || page->property(kBackBlockedProperty).toBool())
        return false;
    if (QAbstractButton* control = backControlOf(page)) {
        if (!control->isEnabled())
            return false;  // the page refuses to be left now
        control->click();
        return true;
    }
    pop(page);
    return true;
}

bool Navigator::eventFilter(QObject* watched, QEvent* event) {
    // The type first: the filter also sees the stack's own teardown (its children leaving from
    // ~QWidget), when it is no longer a QStackedWidget and must not be read as one.
    if (event->type() == QEvent::KeyPress && watched == stack_) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && depth() > 1) {
            back();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kivo
