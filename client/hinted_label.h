// The theme's text labels (headings, body text, captions). Qt works out a wrapped label's size
// hints by laying its text out, anew at every ask, and a layout asks many times at a handful of
// widths; texts also come back again and again (the steps of every connect, the state names).
// The hints are kept for the last texts shown, so a text seen before is placed without being
// laid out again. They are Qt's own, remembered together with everything they depend on.
#pragma once

#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QSize>
#include <QString>
#include <vector>

namespace kivo::theme {

class HintedLabel : public QLabel {
    Q_OBJECT
public:
    explicit HintedLabel(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    int heightForWidth(int width) const override;

private:
    // What QLabel's hints for a text depend on besides the text.
    struct Look {
        QString text;
        Qt::TextFormat format = Qt::AutoText;
        bool wordWrap = false;
        Qt::Alignment alignment;
        int margin = 0;
        int indent = 0;
        QMargins insets;
        // Bounds the width a wrapped plain text is tried at.
        int maximumWidth = QWIDGETSIZE_MAX;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        QFont font;
        // A mnemonic shows underlined, not as "&", only with a buddy.
        bool hasBuddy = false;
        // Selectable plain text is laid out as a document, like rich text.
        Qt::TextInteractionFlags interaction;
        bool operator==(const Look&) const = default;
    };
    struct Hints {
        Look look;
        QSize size;
        QSize minimum;
        std::vector<std::pair<int, int>> heights;  // width, height
    };

    // Only a plain text or rich text label is remembered (a pixmap, movie or picture is not).
    bool showsTextOnly() const;
    Look currentLook() const;
    // The hints remembered for what the label shows now, made the most recent; a new entry
    // (hints not yet known) when it is new.
    Hints& hintsNow() const;
    // The size hint kept in `hint` for what the label shows now, asked of Qt (`askQt`) the
    // first time.
    template <typename Ask>
    QSize remembered(QSize Hints::*hint, Ask askQt) const;

    mutable std::vector<Hints> remembered_;
};

}  // namespace kivo::theme
