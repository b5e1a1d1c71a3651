// Page navigation of the embedded view: a root page, pages pushed above it, and the result a
// page hands back when it is closed. It also keeps the keyboard conventions of a page stack: a
// shown page has its first control focused, Escape leaves a page the way its back control does,
// and a closed page gives the focus back to where it was before the page opened.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <coroutine>

class QStackedWidget;
class QWidget;

namespace kivo {

// Marks a page's way back (a button of the page): Escape presses it, and a disabled one (a busy
// page) keeps the page open.
inline constexpr const char* kBackControlProperty = "kivoBackControl";
// Set on a page while it refuses to be left (its work would be lost): back() does nothing then.
inline constexpr const char* kBackBlockedProperty = "kivoBackBlocked";

// Marks the control a view's focus starts on when it is not the first in Tab order (the main
// action of a page whose title bar comes first).
inline constexpr const char* kInitialFocusProperty = "kivoInitialFocus";

// The control a view's focus starts on: the one marked with kInitialFocusProperty when it can
// take the focus, else the first control the Tab key would reach (enabled, shown within `view`,
// taking the focus by Tab); null when there is none.
QWidget* firstFocusableChild(QWidget* view);
// Focuses that control; answers whether there was one.
bool focusFirstControl(QWidget* view);

class Navigator : public QObject {
    Q_OBJECT
public:
    explicit Navigator(QStackedWidget* stack, QObject* parent = nullptr);
    // Ends every push still waiting with WindowClosedException.
    ~Navigator() override;

    // Replaces every page with `root` (taking ownership).
    void setRoot(QWidget* root);
    QWidget* root() const;
    QWidget* top() const;
    // The widget pages are shown in. A page built with it as parent is not moved (and styled
    // again) when it is shown.
    QWidget* container() const;
    int depth() const;

    // Shows `page` above the current one (taking ownership), focuses its first control, and
    // resolves with what it popped with, or an invalid QVariant when it was dropped by setRoot.
    // Resolves from the event loop, after the pop that closed the page has returned; throws
    // WindowClosedException when the navigator is destroyed first.
    QCoro::Task<QVariant> push(QWidget* page);
    // Closes `page` (and every page above it) with a result. Unknown pages are ignored.
    void pop(QWidget* page, const QVariant& result = {});
    // Leaves the top page as the user would: through its back control when it has one (nothing
    // happens while that control is disabled), otherwise by popping it; nothing happens either
    // while the page is marked with kBackBlockedProperty. Answers whether the page is being
    // left; the root page is never left.
    bool back();

Q_SIGNALS:
    void popped(QWidget* page, const QVariant& result);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A push waiting for its page to close. It lives in the push's own frame.
    struct Waiter {
        QWidget* page = nullptr;
        std::coroutine_handle<> handle;
        QVariant result;
        bool stackClosed = false;
    };
    class PageClosed;

    void restoreFocusAfterPop(QWidget* returnTo);
    // Hands `page`'s result to the push waiting for it, which resumes from the event loop.
    void settle(QWidget* page, const QVariant& result);
    void resumeSettled(Waiter* waiter);

    QPointer<QStackedWidget> stack_;
    // For each pushed page, the widget that had the focus before it opened.
    QHash<QWidget*, QPointer<QWidget>> returnFocus_;
    // Pushes whose page is still shown, and pushes whose page closed and that wait for their
    // turn on the event loop. A frame is never left suspended: the destructor ends them all.
    QHash<QWidget*, Waiter*> waiting_;
    QList<Waiter*> settled_;
};

}  // namespace kivo
