// A label whose texts come back again and again (the steps of a connect, the state names): the
// size hints Qt works out for a text by laying it out, each of them anew at every ask, are kept
// for the last texts shown, so a text seen before is placed without being laid out again. The
// hints are Qt's own, remembered together with everything they depend on.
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
        Qt::LayoutDirection direction = Qt::LeftToRight;
        QFont font;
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

    mutable std::vector<Hints> remembered_;
};

}  // namespace kivo::theme
