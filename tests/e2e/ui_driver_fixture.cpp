#include "ui_driver_fixture.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>

#include "client/app_theme.h"
#include "support/run_task.h"

namespace kivo::test {
namespace {

bool reallyVisible(const QWidget* w) {
    return w->isVisible() && w->window()->isVisible();
}

QString buttonName(const QAbstractButton* b) {
    if (!b->accessibleName().isEmpty())
        return b->accessibleName();
    if (!b->text().isEmpty())
        return b->text();
    return b->toolTip();
}

}  // namespace

QAbstractButton* UiDriver::button(const QString& name) const {
    for (auto* b : root_->window()->findChildren<QAbstractButton*>()) {
        if (reallyVisible(b) &&
            (buttonName(b) == name || b->text() == name || b->toolTip() == name))
            return b;
    }
    return nullptr;
}

QLineEdit* UiDriver::field(const QString& label) const {
    for (auto* t : root_->window()->findChildren<theme::TextField*>()) {
        if (reallyVisible(t) && t->label()->text() == label)
            return t->edit();
    }
    return nullptr;
}

QComboBox* UiDriver::picker() const {
    for (auto* c : root_->window()->findChildren<QComboBox*>())
        if (reallyVisible(c))
            return c;
    return nullptr;
}

bool UiDriver::showsText(const QString& text) const {
    for (auto* l : root_->window()->findChildren<QLabel*>()) {
        if (reallyVisible(l) && theme::plainText(l).contains(text))
            return true;
    }
    return false;
}

bool UiDriver::click(const QString& name) const {
    QAbstractButton* b = button(name);
    if (!b || !b->isEnabled())
        return false;
    b->click();
    return true;
}

bool UiDriver::type(const QString& label, const QString& text) const {
    QLineEdit* edit = field(label);
    if (!edit)
        return false;
    edit->clear();
    QTest::keyClicks(edit, text);
    return true;
}

bool UiDriver::choose(const QString& itemPrefix) const {
    QComboBox* combo = picker();
    if (!combo)
        return false;
    for (int i = 0; i < combo->count(); ++i) {
        if (!combo->itemText(i).startsWith(itemPrefix))
            continue;
        // A person cannot pick an entry the list shows as unavailable.
        const auto flags = combo->model()->flags(combo->model()->index(i, 0));
        if (!flags.testFlag(Qt::ItemIsEnabled))
            return false;
        combo->setCurrentIndex(i);
        emit combo->activated(i);
        drainEvents(2);
        return combo->currentIndex() == i;
    }
    return false;
}

bool UiDriver::waitForText(const QString& text, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return showsText(text); }, limit);
}

bool UiDriver::waitForButton(const QString& name, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return button(name) != nullptr; }, limit);
}

bool UiDriver::waitForEnabledButton(const QString& name, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return button(name) && button(name)->isEnabled(); }, limit);
}

bool UiDriver::screenshot(const QString& path) const {
    // What a person would see: the layout and paint requests already posted are handled first.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return root_->window()->grab().save(path);
}

}  // namespace kivo::test
