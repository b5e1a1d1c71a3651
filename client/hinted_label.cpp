#include "client/hinted_label.h"

#include <QMovie>
#include <QPicture>
#include <QPixmap>
#include <algorithm>

namespace kivo::theme {

namespace {

// The texts of one label's busiest run (sign-in, every step of a connect and a disconnect, the
// state names) fit with room to spare.
constexpr size_t kRememberedTexts = 24;
// The widths asked about for one text are a handful: the label's own, and those a scroll area
// tries while it decides on its scroll bar.
constexpr size_t kRememberedWidths = 8;

}  // namespace

HintedLabel::HintedLabel(QWidget* parent) : QLabel(parent) {}

bool HintedLabel::showsTextOnly() const {
    return pixmap().isNull() && !movie() && picture().isNull();
}

HintedLabel::Look HintedLabel::currentLook() const {
    // The frame and contents margins, whatever the label's size.
    const QRect outer = rect();
    const QRect inner = contentsRect();
    return {text(),
            textFormat(),
            wordWrap(),
            alignment(),
            margin(),
            indent(),
            QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                     outer.right() - inner.right(), outer.bottom() - inner.bottom()),
            maximumWidth(),
            layoutDirection(),
            font(),
            buddy() != nullptr,
            textInteractionFlags()};
}

HintedLabel::Hints& HintedLabel::hintsNow() const {
    Look look = currentLook();
    const auto found = std::find_if(remembered_.begin(), remembered_.end(),
                                    [&](const Hints& hints) { return hints.look == look; });
    if (found != remembered_.end()) {
        // Most recent last.
        std::rotate(found, found + 1, remembered_.end());
        return remembered_.back();
    }
    if (remembered_.size() >= kRememberedTexts)
        remembered_.erase(remembered_.begin());
    remembered_.push_back(Hints{std::move(look), QSize(), QSize(), {}});
    return remembered_.back();
}

template <typename Ask>
QSize HintedLabel::remembered(QSize Hints::*hint, Ask askQt) const {
    // The style sheet's font and margins arrive with the polish.
    ensurePolished();
    if (!showsTextOnly())
        return askQt();
    QSize& known = hintsNow().*hint;
    if (!known.isValid())
        known = askQt();
    return known;
}

QSize HintedLabel::sizeHint() const {
    return remembered(&Hints::size, [this] { return QLabel::sizeHint(); });
}

QSize HintedLabel::minimumSizeHint() const {
    return remembered(&Hints::minimum, [this] { return QLabel::minimumSizeHint(); });
}

int HintedLabel::heightForWidth(int width) const {
    ensurePolished();
    if (!showsTextOnly())
        return QLabel::heightForWidth(width);
    Hints& hints = hintsNow();
    for (const auto& [knownWidth, height] : hints.heights) {
        if (knownWidth == width)
            return height;
    }
    const int height = QLabel::heightForWidth(width);
    if (hints.heights.size() >= kRememberedWidths)
        hints.heights.erase(hints.heights.begin());
    hints.heights.emplace_back(width, height);
    return height;
}

}  // namespace kivo::theme
