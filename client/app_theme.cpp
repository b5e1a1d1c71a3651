#include "client/app_theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "client/busy_bar.h"
#include "client/hinted_label.h"
#include "client/keyboard_focus.h"
#include "embedding/navigator.h"

namespace kivo::theme {

namespace {

// --- Colour generation: tones of the seed's hue in CIE L*a*b* (D65) ---------------------------

struct Lab {
    double l, a, b;
};

double linearFromSrgb(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double srgbFromLinear(double c) {
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;

double labF(double t) {
    constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (k * t + 16.0) / 116.0;
}

double labFInverse(double f) {
    constexpr double e = 216.0 / 24389.0, k = 24389.0 / 27.0;
    const double cube = f * f * f;
    return cube > e ? cube : (116.0 * f - 16.0) / k;
}

Lab labFromColor(const QColor& color) {
    const double r = linearFromSrgb(color.redF());
    const double g = linearFromSrgb(color.greenF());
    const double b = linearFromSrgb(color.blueF());
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kWhiteX;
    const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / kWhiteY;
    const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / kWhiteZ;
    return {116.0 * labF(y) - 16.0, 500.0 * (labF(x) - labF(y)), 200.0 * (labF(y) - labF(z))};
}

// Linear sRGB of a Lab colour; components outside 0..1 mean it is out of gamut.
std::array<double, 3> linearRgbFromLab(const Lab& lab) {
    const double fy = (lab.l + 16.0) / 116.0;
    const double x = labFInverse(fy + lab.a / 500.0) * kWhiteX;
    const double y = labFInverse(fy) * kWhiteY;
    const double z = labFInverse(fy - lab.b / 200.0) * kWhiteZ;
    return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
            -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

bool inGamut(const std::array<double, 3>& rgb) {
    constexpr double slack = 1e-6;
    return std::all_of(rgb.begin(), rgb.end(),
                       [](double c) { return c >= -slack && c <= 1.0 + slack; });
}

QColor colorFromLinear(const std::array<double, 3>& rgb) {
    auto channel = [](double c) {
        return static_cast<int>(std::lround(std::clamp(srgbFromLinear(c), 0.0, 1.0) * 255.0));
    };
    return QColor(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

// Blends `over` onto `base` with the given weight of `over`, giving an opaque colour.
QColor blend(const QColor& base, const QColor& over, double weight) {
    auto mix = [weight](int a, int b) {
        return static_cast<int>(std::lround(a + (b - a) * weight));
    };
    return QColor(mix(base.red(), over.red()), mix(base.green(), over.green()),
                  mix(base.blue(), over.blue()));
}

Colors makeColors() {
    const QColor seed(kSeedColor);
    const Lab lab = labFromColor(seed);
    const double seedChroma = std::hypot(lab.a, lab.b);
    // Chromas of the tonal palettes, after the usual scheme: a vivid primary, a quiet secondary
    // and near-grey neutrals, all of the seed's hue.
    const double primaryChroma = std::max(seedChroma, 48.0);
    const double secondaryChroma = 16.0;
    const double neutralVariantChroma = 8.0;

    Colors c;
    c.seed = seed;
    c.primary = tonalColor(seed, 40, primaryChroma);
    c.onPrimary = QColor(255, 255, 255);
    c.primaryContainer = tonalColor(seed, 90, primaryChroma);
    c.onPrimaryContainer = tonalColor(seed, 10, primaryChroma);
    c.secondaryContainer = tonalColor(seed, 90, secondaryChroma);
    c.onSecondaryContainer = tonalColor(seed, 10, secondaryChroma);
    c.background = QColor(0xF4, 0xF6, 0xFA);
    c.surface = QColor(255, 255, 255);
    c.onSurface = QColor(0x1C, 0x27, 0x38);
    c.onSurfaceVariant = tonalColor(seed, 30, neutralVariantChroma);
    c.outline = tonalColor(seed, 50, neutralVariantChroma);
    c.cardBorder = QColor(0xDF, 0xE5, 0xEE);
    c.fieldBorder = QColor(0xB8, 0xC4, 0xD8);
    c.error = QColor(0xBA, 0x1A, 0x1A);
    c.onError = QColor(255, 255, 255);
    c.errorContainer = QColor(0xFF, 0xDA, 0xD6);
    c.onErrorContainer = QColor(0x41, 0x00, 0x02);
    c.disabledContainer = blend(c.background, c.onSurface, 0.12);
    c.onDisabled = blend(c.background, c.onSurface, 0.38);
    c.hoverOverlay = blend(c.background, c.primary, 0.08);
    c.pressedOverlay = blend(c.background, c.primary, 0.12);
    return c;
}

// --- Assistive technology: headings and images --------------------------------------------

constexpr const char* kRoleProperty = "kivoAccessibleRole";
constexpr const char* kPlainTextProperty = "kivoPlainText";
constexpr const char* kStyleRoleProperty = "kivoRole";
constexpr const char* kTextSizeProperty = "kivoTextSize";
constexpr const char* kTextWeightProperty = "kivoTextWeight";

// A widget reported with the role chosen by the builder; its name is its accessible name, or
// for a label the text it shows.
class RoleAccessible : public QAccessibleWidget {
public:
    RoleAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            if (!widget()->accessibleName().isEmpty())
                return widget()->accessibleName();
            if (const auto* label = qobject_cast<const QLabel*>(widget()))
                return plainText(label);
        }
        return QAccessibleWidget::text(t);
    }
};

// A scroll area as assistive technology sees it: its child widgets by index, whether or not a
// scroll bar shows. Qt's own interface lists only the scroll bars on show and reads a child by
// index without checking it, so a client that asks for the last child just after a scroll bar
// went away (the content got shorter when the view changed) reads past the end of the list and
// the process crashes.
class ScrollAreaAccessible : public QAccessibleWidget {
public:
    explicit ScrollAreaAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Client) {}
};

QAccessibleInterface* roleFactory(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(kRoleProperty);
    if (!role.isValid()) {
        if (auto* scroll = qobject_cast<QScrollArea*>(object))
            return new ScrollAreaAccessible(scroll);
        return nullptr;
    }
    return new RoleAccessible(static_cast<QWidget*>(object),
                              static_cast<QAccessible::Role>(role.toInt()));
}

void ensureRoleFactory() {
    // Factories are process-wide in Qt and asked before its own; registering ours twice would
    // only waste a lookup.
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    (void)installed;
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    ensureRoleFactory();
    widget->setProperty(kRoleProperty, static_cast<int>(role));
    // Qt keeps the first interface it made for a widget (setting a label's text already makes
    // one); drop one made before the role was known so the next query sees the role.
    QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(widget);
    if (existing != nullptr && existing->role() != role) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
    }
}

QString bodyHtml(const QString& text) {
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // A fixed line height: a proportional one would scale the font's own line spacing, which
    // for CJK fonts is already about 1.45 times the size.
    const int lineHeight = (kBodyTextSize * kBodyLineHeightPercent + 50) / 100;
    return QStringLiteral("<div style=\"line-height:%1px;\">%2</div>").arg(lineHeight).arg(escaped);
}

// --- Symbols, drawn on a 24 by 24 grid -----------------------------------------------------

QPainterPath rectPath(qreal x, qreal y, qreal w, qreal h) {
    QPainterPath p;
    p.addRect(x, y, w, h);
    return p;
}

// Boolean operations flatten curves at a fixed tolerance, which on the 24-unit grid turns small
// circles into polygons; they run on a grid sixteen times finer.
QPainterPath united(const QPainterPath& a, const QPainterPath& b) {
    const QTransform up = QTransform::fromScale(16, 16);
    const QTransform down = QTransform::fromScale(1.0 / 16, 1.0 / 16);
    return down.map(up.map(a).united(up.map(b)));
}

QPainterPath subtracted(const QPainterPath& a, const QPainterPath& b) {
    const QTransform up = QTransform::fromScale(16, 16);
    const QTransform down = QTransform::fromScale(1.0 / 16, 1.0 / 16);
    return down.map(up.map(a).subtracted(up.map(b)));
}

QPainterPath cityPath() {
    QPainterPath buildings;
    buildings.addRect(2.5, 10, 6.5, 11.5);
    QPainterPath tower;
    tower.moveTo(10, 21.5);
    tower.lineTo(10, 5.5);
    tower.lineTo(12.75, 2.5);
    tower.lineTo(15.5, 5.5);
    tower.lineTo(15.5, 21.5);
    tower.closeSubpath();
    buildings = united(buildings, tower);
    buildings = united(buildings, rectPath(16.5, 12.5, 5, 9));
    QPainterPath windows;
    for (qreal y : {12.0, 15.0, 18.0}) {
        windows.addRect(4, y, 1.5, 1.5);
        windows.addRect(6, y, 1.5, 1.5);
    }
    for (qreal y : {7.0, 10.0, 13.0, 16.0})
        windows.addRect(12, y, 1.5, 1.5);
    for (qreal y : {14.5, 17.5})
        windows.addRect(18.25, y, 1.5, 1.5);
    return subtracted(buildings, windows);
}

QPainterPath strokeOf(const QPainterPath& line, qreal width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(line);
}

QPainterPath powerPath() {
    // A ring open at the top, around the stem.
    QPainterPath arc;
    arc.arcMoveTo(QRectF(4, 4.5, 16, 16), 120);
    arc.arcTo(QRectF(4, 4.5, 16, 16), 120, 300);
    QPainterPath stem;
    stem.moveTo(12, 2.5);
    stem.lineTo(12, 11.5);
    return united(strokeOf(arc, 2.4), strokeOf(stem, 2.4));
}

QPainterPath accountPath() {
    QPainterPath head;
    head.addEllipse(QPointF(12, 8), 4.25, 4.25);
    QPainterPath shoulders;
    shoulders.moveTo(3.5, 21.5);
    shoulders.cubicTo(3.5, 16.5, 7.5, 14.25, 12, 14.25);
    shoulders.cubicTo(16.5, 14.25, 20.5, 16.5, 20.5, 21.5);
    shoulders.closeSubpath();
    return united(head, shoulders);
}

QPainterPath shieldPath() {
    QPainterPath p;
    p.moveTo(12, 2);
    p.lineTo(20, 5);
    p.lineTo(20, 11);
    p.cubicTo(20, 16, 16.5, 20, 12, 22);
    p.cubicTo(7.5, 20, 4, 16, 4, 11);
    p.lineTo(4, 5);
    p.closeSubpath();
    return p;
}

QPainterPath shieldCheckPath() {
    QPainterPath tick;
    tick.moveTo(8, 12);
    tick.lineTo(11, 15);
    tick.lineTo(16.5, 9.5);
    return subtracted(shieldPath(), strokeOf(tick, 2.2));
}

QPainterPath menuPath() {
    QPainterPath lines;
    for (qreal y : {6.5, 12.0, 17.5}) {
        lines.moveTo(4, y);
        lines.lineTo(20, y);
    }
    return strokeOf(lines, 2.2);
}

QPainterPath backPath() {
    QPainterPath arrow;
    arrow.moveTo(20, 12);
    arrow.lineTo(5, 12);
    arrow.moveTo(11, 6);
    arrow.lineTo(5, 12);
    arrow.lineTo(11, 18);
    return strokeOf(arrow, 2.2);
}

QPainterPath refreshPath() {
    QPainterPath arc;
    arc.arcMoveTo(QRectF(4.5, 4.5, 15, 15), 45);
    arc.arcTo(QRectF(4.5, 4.5, 15, 15), 45, 290);
    QPainterPath head;
    head.moveTo(19.5, 3.5);
    head.lineTo(19.5, 9);
    head.lineTo(14, 9);
    head.closeSubpath();
    return united(strokeOf(arc, 2.2), head);
}

QPainterPath eyePath() {
    QPainterPath outline;
    outline.moveTo(2, 12);
    outline.cubicTo(5.5, 5.5, 18.5, 5.5, 22, 12);
    outline.cubicTo(18.5, 18.5, 5.5, 18.5, 2, 12);
    outline.closeSubpath();
    // The pupil stays clear of the ring, so the two need no (slow) boolean union.
    QPainterPath eye = strokeOf(outline, 2.0);
    eye.setFillRule(Qt::WindingFill);
    eye.addEllipse(QPointF(12, 12), 3.25, 3.25);
    return eye;
}

QPainterPath eyeOffPath() {
    QPainterPath slash;
    slash.moveTo(4, 3.5);
    slash.lineTo(20, 20.5);
    // A gap around the stroke keeps it readable where it crosses the eye.
    return united(subtracted(eyePath(), strokeOf(slash, 5.0)), strokeOf(slash, 2.2));
}

QPainterPath symbolPath(Symbol symbol) {
    switch (symbol) {
        case Symbol::city:
            return cityPath();
        case Symbol::power:
            return powerPath();
        case Symbol::account:
            return accountPath();
        case Symbol::shield:
            return shieldPath();
        case Symbol::shieldCheck:
            return shieldCheckPath();
        case Symbol::menu:
            return menuPath();
        case Symbol::back:
            return backPath();
        case Symbol::refresh:
            return refreshPath();
        case Symbol::visibility:
            return eyePath();
        case Symbol::visibilityOff:
            return eyeOffPath();
    }
    return {};
}

}  // namespace

// --- Colours and metrics ---------------------------------------------------------------------

void setStyleRole(QWidget* widget, const char* role) {
    widget->setProperty(kStyleRoleProperty, QString::fromLatin1(role));
}

void setTextSize(QWidget* widget, int pixelSize) {
    if (std::find(kTextSizes.begin(), kTextSizes.end(), pixelSize) != kTextSizes.end()) {
        widget->setProperty(kTextSizeProperty, pixelSize);
        return;
    }
    // A size outside the theme's set needs a sheet of the widget's own (slower to build and to
    // polish); the application's rules still give it its weight and colour.
    widget->setStyleSheet(QStringLiteral("font-size: %1px;").arg(pixelSize));
}

void setTextWeight(QWidget* widget, int weight) {
    widget->setProperty(kTextWeightProperty, weight);
}

const Colors& colors() {
    static const Colors scheme = makeColors();
    return scheme;
}

QColor tonalColor(const QColor& seed, double tone, double chroma) {
    const Lab lab = labFromColor(seed);
    const double hue = std::atan2(lab.b, lab.a);
    auto at = [&](double c) {
        return linearRgbFromLab({tone, c * std::cos(hue), c * std::sin(hue)});
    };
    if (inGamut(at(chroma)))
        return colorFromLinear(at(chroma));
    double low = 0.0, high = chroma;
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2.0;
        (inGamut(at(mid)) ? low : high) = mid;
    }
    return colorFromLinear(at(low));
}

QPalette palette() {
    const Colors& c = colors();
    QPalette p;
    p.setColor(QPalette::Window, c.background);
    p.setColor(QPalette::WindowText, c.onSurface);
    p.setColor(QPalette::Base, c.surface);
    p.setColor(QPalette::AlternateBase, c.background);
    p.setColor(QPalette::Text, c.onSurface);
    p.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
    p.setColor(QPalette::Button, c.surface);
    p.setColor(QPalette::ButtonText, c.primary);
    p.setColor(QPalette::BrightText, c.onPrimary);
    p.setColor(QPalette::Highlight, c.primary);
    p.setColor(QPalette::HighlightedText, c.onPrimary);
    p.setColor(QPalette::Link, c.primary);
    p.setColor(QPalette::ToolTipBase, c.onSurface);
    p.setColor(QPalette::ToolTipText, c.surface);
    p.setColor(QPalette::Mid, c.cardBorder);
    p.setColor(QPalette::Dark, c.outline);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, c.onDisabled);
    }
    return p;
}

QFont font() {
    QFont f;
    f.setFamilies({QStringLiteral("Noto Sans CJK KR"), QStringLiteral("Noto Sans KR"),
                   QStringLiteral("Noto Sans"), QStringLiteral("sans-serif")});
    f.setPixelSize(kBodyTextSize);
    return f;
}

namespace {

bool isAsciiLetter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

}  // namespace

QString styleSheet() {
    const Colors& c = colors();
    auto n = [](const QColor& color) { return color.name(QColor::HexRgb); };
    QString css = QStringLiteral(R"(
QWidget { color: %onSurface; font-size: %body; }
QWidget[kivoRole="titleBar"], QWidget[kivoRole="page"] { background: %background; }
QLabel[kivoRole="title"] { font-size: %title; font-weight: 700; }
QLabel[kivoRole="heading"] { font-weight: 700; }
QLabel[kivoRole="caption"] { font-size: %small; color: %onSurfaceVariant; }
QLabel[kivoRole="fieldLabel"] { font-size: %small; font-weight: 600; }
QLabel[kivoRole="fieldError"] { font-size: %small; color: %error; }
QLabel[kivoRole="errorText"] { color: %error; }
QFrame[kivoRole="errorNotice"] { background: %errorContainer; border-radius: %fieldRadius; }
QFrame[kivoRole="errorNotice"] QLabel { color: %onErrorContainer; }
QFrame[kivoRole="card"] { background: %surface; border: 1px solid %cardBorder; border-radius: %cardRadius; }
QFrame[kivoRole="divider"] { background: %cardBorder; border: none; max-height: 1px; min-height: 1px; }
QPushButton { border-radius: %buttonRadius; padding: 0 20px; font-weight: 600; }
QPushButton[kivoRole="filled"] { background: %primary; color: %onPrimary; border: none; min-height: %filledHeight; }
QPushButton[kivoRole="filled"]:hover { background: %primaryHover; }
QPushButton[kivoRole="filled"]:pressed { background: %primaryPressed; }
QPushButton[kivoRole="filled"]:disabled { background: %disabledContainer; color: %onDisabled; }
QPushButton[kivoRole="outlined"] { background: transparent; color: %primary; border: 1px solid %outline; min-height: %outlinedHeight; }
QPushButton[kivoRole="outlined"]:hover { background: %hover; }
QPushButton[kivoRole="outlined"]:pressed { background: %pressed; }
QPushButton[kivoRole="outlined"]:disabled { color: %onDisabled; border-color: %disabledContainer; }
QPushButton[kivoRole="text"] { background: transparent; color: %primary; border: none; min-height: %textHeight; padding: 0 12px; }
QPushButton[kivoRole="text"]:hover { background: %hover; }
QPushButton[kivoRole="text"]:pressed { background: %pressed; }
QPushButton[kivoRole="text"]:disabled { color: %onDisabled; }
QPushButton:focus, QToolButton:focus { outline: none; }
QToolButton[kivoRole="icon"] { background: transparent; border: none; border-radius: %iconRadius; min-width: %iconSize; min-height: %iconSize; }
QToolButton[kivoRole="icon"]:hover { background: %hover; }
QToolButton[kivoRole="icon"]:pressed { background: %pressed; }
QLineEdit, QPlainTextEdit, QTextEdit { background: %surface; border: 1px solid %fieldBorder; border-radius: %fieldRadius; padding: 12px 14px; selection-background-color: %primaryContainer; selection-color: %onPrimaryContainer; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %primary; padding: 11px 13px; }
QLineEdit[kivoError="true"] { border: 2px solid %error; padding: 11px 13px; }
QLineEdit:disabled { color: %onDisabled; background: %background; }
QProgressBar { background: %primaryContainer; border: none; border-radius: 2px; max-height: 4px; min-height: 4px; }
QProgressBar::chunk { background: %primary; border-radius: 2px; }
QScrollBar:vertical { background: transparent; border: none; width: 8px; margin: 0; }
QScrollBar:horizontal { background: transparent; border: none; height: 8px; margin: 0; }
QScrollBar::handle { background: %outline; border: none; }
QScrollBar::handle:vertical { min-height: 32px; }
QScrollBar::handle:horizontal { min-width: 32px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %onSurfaceVariant; }
QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QToolTip { background: %onSurface; color: %surface; border: none; padding: 6px 8px; font-size: %small; }
)");
    const QHash<QString, QString> values = {
        {QStringLiteral("onSurfaceVariant"), n(c.onSurfaceVariant)},
        {QStringLiteral("onSurface"), n(c.onSurface)},
        {QStringLiteral("onPrimaryContainer"), n(c.onPrimaryContainer)},
        {QStringLiteral("onPrimary"), n(c.onPrimary)},
        {QStringLiteral("primaryContainer"), n(c.primaryContainer)},
        {QStringLiteral("primaryHover"), n(blend(c.primary, c.onPrimary, 0.08))},
        {QStringLiteral("primaryPressed"), n(blend(c.primary, c.onPrimary, 0.12))},
        {QStringLiteral("primary"), n(c.primary)},
        {QStringLiteral("background"), n(c.background)},
        {QStringLiteral("surface"), n(c.surface)},
        {QStringLiteral("cardBorder"), n(c.cardBorder)},
        {QStringLiteral("fieldBorder"), n(c.fieldBorder)},
        {QStringLiteral("outline"), n(c.outline)},
        {QStringLiteral("errorContainer"), n(c.errorContainer)},
        {QStringLiteral("onErrorContainer"), n(c.onErrorContainer)},
        {QStringLiteral("error"), n(c.error)},
        {QStringLiteral("disabledContainer"), n(c.disabledContainer)},
        {QStringLiteral("onDisabled"), n(c.onDisabled)},
        {QStringLiteral("hover"), n(c.hoverOverlay)},
        {QStringLiteral("pressed"), n(c.pressedOverlay)},
        {QStringLiteral("cardRadius"), QStringLiteral("%1px").arg(kCardRadius)},
        {QStringLiteral("buttonRadius"), QStringLiteral("%1px").arg(kButtonRadius)},
        {QStringLiteral("fieldRadius"), QStringLiteral("%1px").arg(kFieldRadius)},
        {QStringLiteral("filledHeight"), QStringLiteral("%1px").arg(kFilledButtonHeight)},
        {QStringLiteral("outlinedHeight"), QStringLiteral("%1px").arg(kOutlinedButtonHeight)},
        {QStringLiteral("textHeight"), QStringLiteral("%1px").arg(kTextButtonHeight)},
        {QStringLiteral("iconSize"), QStringLiteral("%1px").arg(kIconButtonSize)},
        {QStringLiteral("iconRadius"), QStringLiteral("%1px").arg(kIconButtonSize / 2)},
        {QStringLiteral("body"), QStringLiteral("%1px").arg(kBodyTextSize)},
        {QStringLiteral("small"), QStringLiteral("%1px").arg(kSmallTextSize)},
        {QStringLiteral("title"), QStringLiteral("%1px").arg(kTitleTextSize)},
    };
    // Labels given one of the theme's sizes or a weight: these come last so they win over the
    // roles' own sizes and weights.
    for (int size : kTextSizes)
        css += QStringLiteral("QLabel[kivoTextSize=\"%1\"] { font-size: %1px; }\n").arg(size);
    for (int weight : {600, 700})
        css += QStringLiteral("QLabel[kivoTextWeight=\"%1\"] { font-weight: %1; }\n").arg(weight);
    // Each %name stands for one value; unknown names would show up as broken rules. (A scan, not
    // a regular expression: compiling one costs more than the whole fill, and this runs at start.)
    QString filled;
    filled.reserve(css.size() + css.size() / 4);
    qsizetype from = 0;
    for (qsizetype at = css.indexOf(QLatin1Char('%')); at >= 0;
         at = css.indexOf(QLatin1Char('%'), from)) {
        qsizetype end = at + 1;
        while (end < css.size() && isAsciiLetter(css.at(end)))
            ++end;
        filled += QStringView(css).mid(from, at - from);
        const QString name = css.mid(at + 1, end - at - 1);
        filled +=
            name.isEmpty() ? QStringLiteral("%") : values.value(name, QLatin1Char('%') + name);
        from = end;
    }
    filled += QStringView(css).mid(from);
    return filled;
}

void install(QApplication* app) {
    ensureRoleFactory();
    app->setPalette(palette());
    app->setFont(font());
    app->setStyleSheet(styleSheet());
    focus::install(app);
}

// --- Builders ----------------------------------------------------------------------------------

namespace {

QPushButton* button(const QString& text, const char* role, int minimumHeight, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    setStyleRole(b, role);
    b->setMinimumHeight(minimumHeight);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

}  // namespace

QPushButton* filledButton(const QString& text, QWidget* parent) {
    return button(text, "filled", kFilledButtonHeight, parent);
}

QPushButton* outlinedButton(const QString& text, QWidget* parent) {
    return button(text, "outlined", kOutlinedButtonHeight, parent);
}

QPushButton* textButton(const QString& text, QWidget* parent) {
    return button(text, "text", kTextButtonHeight, parent);
}

QToolButton* iconButton(const QIcon& icon, const QString& tooltip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    setStyleRole(b, "icon");
    b->setIcon(icon);
    b->setIconSize(QSize(24, 24));
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    b->setMinimumSize(kIconButtonSize, kIconButtonSize);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QProgressBar* busyBar(QWidget* parent) {
    return new BusyBar(parent);
}

QFrame* card(QWidget* parent) {
    auto* f = new QFrame(parent);
    setStyleRole(f, "card");
    f->setFrameShape(QFrame::NoFrame);
    return f;
}

QFrame* divider(QWidget* parent) {
    auto* f = new QFrame(parent);
    setStyleRole(f, "divider");
    f->setFixedHeight(1);
    return f;
}

QLabel* headingLabel(const QString& text, int pixelSize, QWidget* parent) {
    return makeHeading(new HintedLabel(parent), text, pixelSize);
}

QLabel* makeHeading(QLabel* l, const QString& text, int pixelSize) {
    l->setText(text);
    setStyleRole(l, "heading");
    setAccessibleRole(l, QAccessible::Heading);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    // The style sheet's font-size would override a size set on the font.
    setTextSize(l, pixelSize);
    return l;
}

QLabel* bodyLabel(const QString& text, QWidget* parent) {
    return makeBody(new HintedLabel(parent), text);
}

QLabel* makeBody(QLabel* l, const QString& text) {
    l->setTextFormat(Qt::RichText);
    // Rich text only carries the line height: no links to follow, and drags reach the page.
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    l->setWordWrap(true);
    setBodyText(l, text);
    return l;
}

void setBodyText(QLabel* label, const QString& text) {
    label->setProperty(kPlainTextProperty, text);
    label->setText(bodyHtml(text));
}

QString plainText(const QLabel* label) {
    const QVariant plain = label->property(kPlainTextProperty);
    return plain.isValid() ? plain.toString() : label->text();
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* l = new HintedLabel(parent);
    l->setText(text);
    setStyleRole(l, "caption");
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

QLabel* titleLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    setStyleRole(l, "title");
    l->setTextFormat(Qt::PlainText);
    return l;
}

void markAsImage(QWidget* widget, const QString& spokenText) {
    setAccessibleRole(widget, QAccessible::Graphic);
    widget->setAccessibleName(spokenText);
}

void announceNameChange(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void announceValueChange(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::ValueChanged);
    QAccessible::updateAccessibility(&event);
}

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio) {
    const int device = static_cast<int>(std::ceil(size * devicePixelRatio));
    QPixmap pixmap(device, device);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    painter.fillPath(symbolPath(symbol), color);
    return pixmap;
}

QIcon symbolIcon(Symbol symbol, const QColor& color) {
    QIcon icon;
    for (qreal ratio : {1.0, 2.0})
        icon.addPixmap(symbolPixmap(symbol, 24, color, ratio));
    return icon;
}

// --- TextField ---------------------------------------------------------------------------------

TextField::TextField(const QString& label, QWidget* parent)
    : QWidget(parent),
      label_(new QLabel(label, this)),
      edit_(new QLineEdit(this)),
      error_(new QLabel(this)) {
    setStyleRole(label_, "fieldLabel");
    label_->setTextFormat(Qt::PlainText);
    label_->setBuddy(edit_);
    setStyleRole(error_, "fieldError");
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->hide();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(label_);
    column->addWidget(edit_);
    column->addWidget(error_);
}

QString TextField::text() const {
    return edit_->text();
}

void TextField::setError(const std::optional<QString>& error) {
    const bool had = !error_->isHidden();
    edit_->setProperty("kivoError", error.has_value());
    edit_->style()->unpolish(edit_);
    edit_->style()->polish(edit_);
    if (!error) {
        error_->clear();
        error_->hide();
        return;
    }
    const bool changed = !had || error_->text() != *error;
    // Measured once the style sheet has given the error its font.
    error_->ensurePolished();
    error_->setMaximumHeight(QFontMetrics(error_->font()).lineSpacing() * kFieldErrorMaxLines);
    error_->setText(*error);
    error_->show();
    if (changed)
        announceNameChange(error_);
}

std::optional<QString> TextField::error() const {
    if (error_->isHidden())
        return std::nullopt;
    return error_->text();
}

// --- TitleBar ----------------------------------------------------------------------------------

TitleBar::TitleBar(const QString& title, QWidget* parent)
    : QWidget(parent), row_(new QHBoxLayout(this)), title_(titleLabel(title, this)) {
    setStyleRole(this, "titleBar");
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(kTitleBarHeight);
    row_->setContentsMargins(16, 4, 8, 4);
    row_->setSpacing(4);
    row_->addWidget(title_, 1);
}

CentredColumn centredColumn(QWidget* parent, int maxWidth, bool pageBackground, QWidget* content) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    if (pageBackground) {
        holder->setProperty("kivoRole", QStringLiteral("page"));
        holder->setAttribute(Qt::WA_StyledBackground);
    }
    scroll->setWidget(holder);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(20, 16, 20, 24);
    if (content)
        content->setParent(holder);
    else
        content = new QWidget(holder);
    content->setMaximumWidth(maxWidth);
    row->addStretch(1);
    row->addWidget(content, 100);
    row->addStretch(1);
    return {scroll, content};
}

QToolButton* TitleBar::addBackButton() {
    QToolButton* back = iconButton(symbolIcon(Symbol::back), QStringLiteral("뒤로"), this);
    setLeading(back);
    return back;
}

void TitleBar::setLeading(QWidget* widget) {
    if (leading_ != nullptr) {
        row_->removeWidget(leading_);
        leading_->deleteLater();
    }
    leading_ = widget;
    if (widget == nullptr) {
        row_->setContentsMargins(16, 4, 8, 4);
        return;
    }
    row_->setContentsMargins(4, 4, 8, 4);
    // A page's leading button is its way back: Escape presses it like a click.
    widget->setProperty(kBackControlProperty, true);
    widget->setParent(this);
    row_->insertWidget(0, widget);
}

void TitleBar::addTrailing(QWidget* widget) {
    widget->setParent(this);
    row_->addWidget(widget);
}

}  // namespace kivo::theme
