// A holder for one widget whose content changes often while its size rarely does (a progress
// text): a change reaches the layouts around only when they would place something differently.
// Every new text of a plain label asks for a new layout of the whole window, and that runs one
// level per event-loop round, each round with a repaint; fenced, a text of the same height
// repaints itself alone.
#pragma once

#include <QPointer>
#include <QSize>
#include <QSizePolicy>
#include <QWidget>

namespace kivo::theme {

class LayoutFence : public QWidget {
    Q_OBJECT
public:
    // Takes `content` as its only child; `content` fills the fence, which lays out as the
    // content would and is shown and hidden with it.
    explicit LayoutFence(QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    // What the layouts around ask of the content, at the fence's width.
    struct Hints {
        QSize size;
        QSize minimum;
        int heightForWidth = -1;
        QSizePolicy policy;
        bool operator==(const Hints&) const = default;
    };
    // True when layouts that placed a widget `width` wide on `before` place it, and everything
    // around it, the same on `after`: the heights and the policy are the same, and each hinted
    // width is unchanged or below `width` on both sides (a layout that gave the widget more than
    // its hint gives it the same whatever the hint below that).
    static bool placesAlike(const Hints& before, const Hints& after, int width);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Hints currentHints() const;
    // Asks the layouts around to place the content again.
    void passOn();
    void reconsider();

    QPointer<QWidget> content_;
    // What the layouts around were last told.
    Hints told_;
    // A change was kept from the layouts around: what they remember for other widths may be
    // out of date, so the next change of width passes it on.
    bool held_ = false;
};

// Lays out now what the last changes asked for, every level up to the window, instead of one
// level per event-loop round with a repaint after each: the window is repainted once, already
// in its new layout. Only layout requests already posted are handled (nothing else runs).
void settleLayouts();

}  // namespace kivo::theme
