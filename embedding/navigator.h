// Page navigation of the embedded view: a root page, pages pushed above it, and the result a
// page hands back when it is closed.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariant>

class QStackedWidget;
class QWidget;

namespace kivo {

class Navigator : public QObject {
    Q_OBJECT
public:
    explicit Navigator(QStackedWidget* stack, QObject* parent = nullptr);

    // Replaces every page with `root` (taking ownership).
    void setRoot(QWidget* root);
    QWidget* root() const;
    QWidget* top() const;
    // The widget pages are shown in. A page built with it as parent is not moved (and styled
    // again) when it is shown.
    QWidget* container() const;
    int depth() const;

    // Shows `page` above the current one (taking ownership) and resolves with what it popped
    // with, or an invalid QVariant when it was dropped by setRoot.
    QCoro::Task<QVariant> push(QWidget* page);
    // Closes `page` (and every page above it) with a result. Unknown pages are ignored.
    void pop(QWidget* page, const QVariant& result = {});

Q_SIGNALS:
    void popped(QWidget* page, const QVariant& result);

private:
    QPointer<QStackedWidget> stack_;
};

}  // namespace kivo
