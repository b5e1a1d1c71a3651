// Keyboard use of the whole client: the focus ring the theme draws around the focused control,
// Enter pressing a focused button as Space does, containers that take no focus of their own,
// a trap that keeps the focus inside an open panel (the side menu), and the parking of the focus
// on a status text while the focused control is disabled by a running operation.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <functional>

class QApplication;
class QWidget;

namespace kivo::focus {

// The ring around a focused control, outside its edge: its width and the gap between the two, in
// logical pixels.
inline constexpr int kRingWidth = 3;
inline constexpr int kRingGap = 2;
// The ring's colour (at least 3:1 against every light surface of the theme).
QColor ringColor();

// Installs the application-wide conventions (once per application): the focus ring, Enter on
// buttons, and no focus for scroll containers. theme::install calls it.
void install(QApplication* app);

// The ring shown now in `window`, or null when none is shown (tests and screenshots).
QWidget* visibleRing(QWidget* window);

// Moves the focus to `anchor` (a status text that tells what is going on) and remembers `target`
// as the control it belongs to.
void park(QWidget* anchor, QWidget* target);
// Gives the focus back to the control remembered by park() when `anchor` still holds it and the
// control can take it again; answers whether it did.
bool unpark(QWidget* anchor);
// Drops what park() remembered for `anchor` (the control's view is gone).
void forgetParked(QWidget* anchor);
// Enables or disables `control`. Qt moves the focus of a control that is disabled on to the
// next one, so a focused control parks the focus on `anchor` first, and gets it back when it is
// enabled again (unless the user went elsewhere meanwhile).
void setEnabledKeepingFocus(QWidget* control, bool enabled, QWidget* anchor);
// Focuses `control` when it can take the focus now; otherwise parks the focus on `anchor` until
// it can.
void focusOrPark(QWidget* control, QWidget* anchor);

// Keeps the keyboard inside `panel` while it is active: Tab, Shift+Tab and the arrow keys cycle
// through the panel's controls, Escape runs the close action, and the focus goes back to where
// it came from (or to a given widget) when the trap is released.
class FocusTrap : public QObject {
    Q_OBJECT
public:
    FocusTrap(QWidget* panel, std::function<void()> onEscape, QObject* parent = nullptr);
    ~FocusTrap() override;

    bool active() const { return active_; }
    // Starts trapping and focuses the panel's first control; `returnTo` gets the focus back on
    // release.
    void activate(QWidget* returnTo);
    void release();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void move(bool forward);

    QPointer<QWidget> panel_;
    std::function<void()> onEscape_;
    QPointer<QWidget> returnTo_;
    bool active_ = false;
};

}  // namespace kivo::focus
