#include "client/keyboard_focus.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QToolButton>
#include <algorithm>
#include <utility>

#include "client/app_theme.h"
#include "embedding/navigator.h"

namespace kivo::focus {

namespace {

constexpr const char* kConventionsName = "kivoKeyboardConventions";
constexpr const char* kRingName = "kivoFocusRing";

// The focus of `w`'s window, whether or not the window is active now.
QWidget* focusIn(const QWidget* w) {
    return w->window()->focusWidget();
}

bool holdsFocus(const QWidget* w) {
    const QWidget* focused = focusIn(w);
    return focused != nullptr && (focused == w || w->isAncestorOf(focused));
}

// Text inputs show their focus with a border of the focus colour; every other control that the
// Tab key reaches gets the ring.
bool wantsRing(const QWidget* w) {
    if (w == nullptr || w->isWindow() || (w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus)
        return false;
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
        qobject_cast<const QPlainTextEdit*>(w))
        return false;
    return w->window()->windowType() != Qt::Popup;
}

// The corner radius of the control's own shape, so the ring follows it at a constant distance.
int cornerRadius(const QWidget* w) {
    if (qobject_cast<const QToolButton*>(w))
        return std::min(w->width(), w->height()) / 2;
    if (qobject_cast<const QPushButton*>(w))
        return theme::kButtonRadius;
    if (qobject_cast<const QComboBox*>(w))
        return theme::kFieldRadius;
    return 6;
}

// Drawn above everything of its window, outside the control's edge; a QFocusFrame so that
// assistive technology does not list it as an object of its own. It follows the control when the
// control or a container of it moves (scrolling included) and is cut at the edges of the
// scrolled areas that hold the control.
class FocusRing : public QFocusFrame {
public:
    explicit FocusRing(QWidget* window) : QFocusFrame(window) {
        setObjectName(QString::fromLatin1(kRingName));
        hide();
    }

    QWidget* target() const { return target_; }

    void attach(QWidget* target) {
        if (target != target_) {
            detach();
            target_ = target;
            for (QWidget* w = target; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
                w->installEventFilter(this);
                watched_.append(QPointer<QWidget>(w));
            }
        }
        follow();
    }

    void detach() {
        for (const QPointer<QWidget>& w : std::as_const(watched_)) {
            if (w)
                w->removeEventFilter(this);
        }
        watched_.clear();
        target_ = nullptr;
        hide();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::EnabledChange:
                followLater();
                break;
            default:
                break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        if (!target_)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal half = kRingWidth / 2.0;
        const QRectF ring = QRectF(ringRect_).adjusted(half, half, -half, -half);
        const qreal radius = cornerRadius(target_) + kRingGap + half;
        QPainterPath path;
        path.addRoundedRect(ring, radius, radius);
        painter.setPen(QPen(ringColor(), kRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }

private:
    void followLater() {
        if (pending_)
            return;
        pending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                pending_ = false;
                follow();
            },
            Qt::QueuedConnection);
    }

    void follow() {
        QWidget* window = parentWidget();
        if (!target_ || !target_->isVisible() || focusIn(target_) != target_) {
            hide();
            return;
        }
        constexpr int reach = kRingGap + kRingWidth;
        const QRect full = QRect(target_->mapTo(window, QPoint(0, 0)), target_->size())
                               .adjusted(-reach, -reach, reach, reach);
        QRect shown = full & window->rect();
        for (QWidget* w = target_->parentWidget(); w != nullptr && w != window;
             w = w->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
                QWidget* port = area->viewport();
                shown &= QRect(port->mapTo(window, QPoint(0, 0)), port->size());
            }
        }
        if (shown.isEmpty()) {
            hide();
            return;
        }
        ringRect_ = full.translated(-shown.topLeft());
        setGeometry(shown);
        show();
        raise();
        update();
    }

    QPointer<QWidget> target_;
    QList<QPointer<QWidget>> watched_;
    QRect ringRect_;
    bool pending_ = false;
};

FocusRing* ringOf(QWidget* window, bool create) {
    auto* ring =
        window->findChild<FocusRing*>(QString::fromLatin1(kRingName), Qt::FindDirectChildrenOnly);
    if (ring == nullptr && create)
        ring = new FocusRing(window);
    return ring;
}

bool isEnterKey(const QKeyEvent* key) {
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier;
}

// The conventions that hold for every widget of the application.
class Conventions : public QObject {
public:
    explicit Conventions(QApplication* app) : QObject(app) {
        setObjectName(QString::fromLatin1(kConventionsName));
        connect(app, &QApplication::focusChanged, this,
                [this](QWidget*, QWidget* now) { showRing(now); });
        app->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
                return keyPressed(watched, static_cast<QKeyEvent*>(event));
            case QEvent::MouseButtonPress:
                // A pointer user sees where they clicked; the ring is for the keyboard.
                if (keyboard_) {
                    keyboard_ = false;
                    hideRings();
                }
                break;
            case QEvent::Polish:
                // A scrolled container is no stop of its own: the controls inside are, and Tab
                // scrolls them into view.
                if (auto* area = qobject_cast<QScrollArea*>(watched))
                    area->setFocusPolicy(Qt::NoFocus);
                break;
            default:
                break;
        }
        return false;
    }

private:
    bool keyPressed(QObject* watched, QKeyEvent* key) {
        if (!keyboard_) {
            keyboard_ = true;
            showRing(QApplication::focusWidget());
        }
        auto* button = qobject_cast<QAbstractButton*>(watched);
        const bool pushLike = qobject_cast<QPushButton*>(watched) != nullptr ||
                              qobject_cast<QToolButton*>(watched) != nullptr;
        if (pushLike && isEnterKey(key) && button->hasFocus() && button->isEnabled()) {
            if (!key->isAutoRepeat())
                button->click();
            return true;
        }
        return false;
    }

    void showRing(QWidget* now) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (FocusRing* ring = ringOf(top, false); ring && ring->target() != now)
                ring->detach();
        }
        if (!keyboard_ || !wantsRing(now))
            return;
        ringOf(now->window(), true)->attach(now);
    }

    void hideRings() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (FocusRing* ring = ringOf(top, false))
                ring->detach();
        }
    }

    bool keyboard_ = true;
};

// Where a parked focus belongs; a child of the status text that holds the focus meanwhile.
class FocusReturn : public QObject {
public:
    FocusReturn(QWidget* anchor, QWidget* target) : QObject(anchor), target(target) {
        setObjectName(QStringLiteral("kivoFocusReturn"));
    }
    QPointer<QWidget> target;
};

FocusReturn* returnOf(QWidget* anchor) {
    return anchor->findChild<FocusReturn*>(QStringLiteral("kivoFocusReturn"),
                                           Qt::FindDirectChildrenOnly);
}

bool canTakeFocus(const QWidget* w) {
    return w != nullptr && w->isEnabled() && w->isVisible();
}

}  // namespace

QColor ringColor() {
    return theme::colors().primary;
}

void install(QApplication* app) {
    if (app->findChild<QObject*>(QString::fromLatin1(kConventionsName),
                                 Qt::FindDirectChildrenOnly) == nullptr)
        new Conventions(app);
}

QWidget* visibleRing(QWidget* window) {
    FocusRing* ring = ringOf(window->window(), false);
    return ring != nullptr && ring->isVisible() ? ring : nullptr;
}

void park(QWidget* anchor, QWidget* target) {
    if (FocusReturn* old = returnOf(anchor))
        delete old;
    new FocusReturn(anchor, target);
    if (anchor->isVisible()) {
        anchor->setFocus(Qt::OtherFocusReason);
    } else if (QWidget* focused = focusIn(anchor)) {
        focused->clearFocus();
    }
}

bool unpark(QWidget* anchor) {
    FocusReturn* parked = returnOf(anchor);
    if (parked == nullptr)
        return false;
    QWidget* target = parked->target;
    QWidget* focused = focusIn(anchor);
    // The user moved on while the control was away: the focus stays where they put it.
    if (focused != nullptr && focused != anchor) {
        delete parked;
        return false;
    }
    if (!canTakeFocus(target))
        return false;
    delete parked;
    target->setFocus(Qt::OtherFocusReason);
    return true;
}

void forgetParked(QWidget* anchor) {
    delete returnOf(anchor);
}

void setEnabledKeepingFocus(QWidget* control, bool enabled, QWidget* anchor) {
    if (!enabled && control->isEnabled() && holdsFocus(control))
        park(anchor, control);
    control->setEnabled(enabled);
    if (enabled) {
        if (FocusReturn* parked = returnOf(anchor); parked && parked->target == control)
            unpark(anchor);
    }
}

void focusOrPark(QWidget* control, QWidget* anchor) {
    if (canTakeFocus(control)) {
        if (FocusReturn* old = returnOf(anchor))
            delete old;
        control->setFocus(Qt::OtherFocusReason);
    } else {
        park(anchor, control);
    }
}

// --- FocusTrap ---------------------------------------------------------------------------

FocusTrap::FocusTrap(QWidget* panel, std::function<void()> onEscape, QObject* parent)
    : QObject(parent), panel_(panel), onEscape_(std::move(onEscape)) {}

FocusTrap::~FocusTrap() {
    if (active_)
        qApp->removeEventFilter(this);
}

void FocusTrap::activate(QWidget* returnTo) {
    returnTo_ = returnTo;
    if (!active_) {
        active_ = true;
        qApp->installEventFilter(this);
    }
    focusFirstControl(panel_);
}

void FocusTrap::release() {
    if (!active_)
        return;
    active_ = false;
    qApp->removeEventFilter(this);
    // Before the panel hides: Qt would otherwise pass the focus to whatever follows it.
    if (canTakeFocus(returnTo_))
        returnTo_->setFocus(Qt::OtherFocusReason);
}

bool FocusTrap::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !panel_ || !panel_->isVisible())
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* focused = focusIn(panel_);
    // Each key is handled once, where it first arrives: at the focused widget, or at the
    // panel's window when nothing has the focus.
    if (widget == nullptr || widget->window() != panel_->window() ||
        !(widget == focused || (focused == nullptr && widget->isWindow())))
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    const bool inside = focused != nullptr && panel_->isAncestorOf(focused);
    // Arrows belong to a control that uses them (a list or a text field), not to a button.
    const bool arrowsFree = !inside || qobject_cast<QAbstractButton*>(focused) != nullptr ||
                            !(focused->focusPolicy() & Qt::TabFocus);
    switch (key->key()) {
        case Qt::Key_Escape:
            if (onEscape_)
                onEscape_();
            return true;
        case Qt::Key_Tab:
            move(!(key->modifiers() & Qt::ShiftModifier));
            return true;
        case Qt::Key_Backtab:
            move(false);
            return true;
        case Qt::Key_Down:
        case Qt::Key_Right:
            if (!arrowsFree)
                return false;
            move(true);
            return true;
        case Qt::Key_Up:
        case Qt::Key_Left:
            if (!arrowsFree)
                return false;
            move(false);
            return true;
        default:
            return false;
    }
}

void FocusTrap::move(bool forward) {
    QList<QWidget*> stops;
    for (QWidget* w = panel_->nextInFocusChain(); w != panel_; w = w->nextInFocusChain()) {
        if (panel_->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
            w->focusProxy() == nullptr && w->isEnabled() && w->isVisibleTo(panel_))
            stops.append(w);
    }
    if (stops.isEmpty())
        return;
    const qsizetype at = stops.indexOf(focusIn(panel_));
    qsizetype next = 0;
    if (at < 0) {
        next = forward ? 0 : stops.size() - 1;
    } else {
        next = (at + (forward ? 1 : stops.size() - 1)) % stops.size();
    }
    stops[next]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

}  // namespace kivo::focus
