#include "embedding/navigator.h"

#include <QCoro/QCoroSignal>
#include <QStackedWidget>

namespace kivo {

Navigator::Navigator(QStackedWidget* stack, QObject* parent) : QObject(parent), stack_(stack) {}

void Navigator::setRoot(QWidget* root) {
    while (stack_->count() > 0) {
        QWidget* page = stack_->widget(stack_->count() - 1);
        stack_->removeWidget(page);
        Q_EMIT popped(page, QVariant());
        page->deleteLater();
    }
    stack_->addWidget(root);
    stack_->setCurrentWidget(root);
}

QWidget* Navigator::root() const {
    return stack_->count() ? stack_->widget(0) : nullptr;
}

QWidget* Navigator::container() const {
    return stack_;
}

QWidget* Navigator::top() const {
    return stack_->count() ? stack_->widget(stack_->count() - 1) : nullptr;
}

int Navigator::depth() const {
    return stack_->count();
}

QCoro::Task<QVariant> Navigator::push(QWidget* page) {
    QPointer<QWidget> awaited(page);
    QWidget* const key = page;
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    page->setFocus();
    for (;;) {
        const auto [closed, result] = co_await qCoro(this, &Navigator::popped);
        if (closed == key)
            co_return result;
    }
}

void Navigator::pop(QWidget* page, const QVariant& result) {
    const int index = stack_->indexOf(page);
    if (index <= 0)
        return;  // the root page is never popped
    while (stack_->count() > index) {
        QWidget* top = stack_->widget(stack_->count() - 1);
        stack_->removeWidget(top);
        Q_EMIT popped(top, top == page ? result : QVariant());
        top->deleteLater();
    }
    stack_->setCurrentIndex(stack_->count() - 1);
}

}  // namespace kivo
