// The one light look of the client: colours generated from the brand seed, the shared radii,
// heights and type sizes, the Qt palette and style sheet that carry them, and small builders of
// themed buttons, labels, cards, fields and title bars for every screen.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <array>
#include <optional>

class QApplication;
class QHBoxLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace kivo::theme {

// Opaque colours of the light scheme.
struct Colors {
    QColor seed;
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor background;        // page and title bar
    QColor surface;           // cards, fields, dialogs
    QColor onSurface;         // text on surfaces
    QColor onSurfaceVariant;  // secondary text
    QColor outline;           // outlined buttons, dividers
    QColor cardBorder;
    QColor fieldBorder;
    QColor error;
    QColor onError;
    QColor errorContainer;
    QColor onErrorContainer;
    QColor disabledContainer;  // filled controls while disabled
    QColor onDisabled;         // text of disabled controls
    QColor hoverOverlay;       // flat controls under the pointer
    QColor pressedOverlay;
};

// The scheme; the same object for the life of the process.
const Colors& colors();

// A colour of the seed's hue at a tone (CIE L*, 0 black to 100 white), with as much of the
// requested chroma as sRGB can show at that tone.
QColor tonalColor(const QColor& seed, double tone, double chroma);

inline constexpr const char* kSeedColor = "#2F66C5";

// Shapes and sizes, in logical pixels.
inline constexpr int kCardRadius = 18;
inline constexpr int kFieldRadius = 12;
inline constexpr int kButtonRadius = 12;
inline constexpr int kFilledButtonHeight = 52;
inline constexpr int kOutlinedButtonHeight = 48;
inline constexpr int kTextButtonHeight = 48;
inline constexpr int kIconButtonSize = 48;
inline constexpr int kTitleBarHeight = 56;
inline constexpr int kFieldErrorMaxLines = 3;

// Type sizes, in logical pixels.
inline constexpr int kBodyTextSize = 16;
inline constexpr int kBodyLineHeightPercent = 145;
inline constexpr int kSmallTextSize = 14;
inline constexpr int kTitleTextSize = 20;
inline constexpr int kHeadingTextSize = 24;
inline constexpr int kDisplayTextSize = 28;
// Every text size the screens use; the style sheet has a rule for each.
inline constexpr std::array<int, 6> kTextSizes = {
    kSmallTextSize, kBodyTextSize, 18, kTitleTextSize, kHeadingTextSize, kDisplayTextSize};

QPalette palette();
// The body font: Korean-capable sans serif at the body size.
QFont font();
QString styleSheet();

// Gives the application the palette, font and style sheet, lets assistive technology see
// headings and images built here with their roles, and installs the keyboard conventions of
// keyboard_focus.h (the focus ring among them).
void install(QApplication* app);

// Gives `widget` a role of the style sheet ("card", "errorNotice", "errorText", ...).
void setStyleRole(QWidget* widget, const char* role);
// Sets a label's text size through the style sheet (a rule of the application's for each of
// kTextSizes, a sheet of the label's own for any other size).
void setTextSize(QWidget* widget, int pixelSize);
// Sets a label's font weight (600 or 700) through the style sheet.
void setTextWeight(QWidget* widget, int weight);

// Buttons. Each is named for assistive technology by its text.
QPushButton* filledButton(const QString& text, QWidget* parent = nullptr);
QPushButton* outlinedButton(const QString& text, QWidget* parent = nullptr);
QPushButton* textButton(const QString& text, QWidget* parent = nullptr);
// An icon-only button, named by its tooltip.
QToolButton* iconButton(const QIcon& icon, const QString& tooltip, QWidget* parent = nullptr);

// A progress bar that shows activity without an amount (no text).
QProgressBar* busyBar(QWidget* parent = nullptr);

// A white flat card with the card border and radius.
QFrame* card(QWidget* parent = nullptr);
// A thin horizontal rule in the outline colour.
QFrame* divider(QWidget* parent = nullptr);

// Text. Headings are bold and reported as headings; body text wraps at the body size and line
// height; captions are small secondary text; titles are the text of a title bar.
QLabel* headingLabel(const QString& text, int pixelSize = kHeadingTextSize,
                     QWidget* parent = nullptr);
QLabel* bodyLabel(const QString& text, QWidget* parent = nullptr);
QLabel* captionLabel(const QString& text, QWidget* parent = nullptr);
QLabel* titleLabel(const QString& text, QWidget* parent = nullptr);
// The same looks given to a label made elsewhere (a label class of its own); returns it.
QLabel* makeHeading(QLabel* label, const QString& text, int pixelSize = kHeadingTextSize);
QLabel* makeBody(QLabel* label, const QString& text);
// Replaces the text of a label made by bodyLabel, keeping its line height.
void setBodyText(QLabel* label, const QString& text);
// The plain text a label shows (body labels hold rich text for their line height).
QString plainText(const QLabel* label);

// Lets assistive technology report `widget` as an image named `spokenText`.
void markAsImage(QWidget* widget, const QString& spokenText);

// Tells assistive technology that a widget's name or value changed, so a screen reader
// announces the new text.
void announceNameChange(QWidget* widget);
void announceValueChange(QWidget* widget);

// Drawn symbols for screens (no icon font is needed).
enum class Symbol {
    city,
    power,
    account,
    shield,
    shieldCheck,
    menu,
    back,
    refresh,
    // An open eye (show the password) and a struck-through one (hide it).
    visibility,
    visibilityOff,
};
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(Symbol symbol, const QColor& color = colors().onSurface);

// A labelled text field: the label names the field for assistive technology, the field is
// filled white with the field border, and an error text of up to three lines sits below it.
class TextField : public QWidget {
    Q_OBJECT
public:
    explicit TextField(const QString& label, QWidget* parent = nullptr);

    QLineEdit* edit() const { return edit_; }
    QLabel* label() const { return label_; }
    QLabel* errorLabel() const { return error_; }
    QString text() const;
    // Shows the error under the field (announced), or hides it for none.
    void setError(const std::optional<QString>& error);
    std::optional<QString> error() const;

private:
    QLabel* label_;
    QLineEdit* edit_;
    QLabel* error_;
};

// The bar at the top of a page: the page background without elevation, an optional leading
// button, the title, and trailing actions.
// A scroll area holding `content` (a new widget when none is given) centred, at most `maxWidth`
// wide, inside the page margins. With `pageBackground` the area around it takes the page colour.
struct CentredColumn {
    QScrollArea* view;
    QWidget* content;
};
CentredColumn centredColumn(QWidget* parent, int maxWidth, bool pageBackground,
                            QWidget* content = nullptr);

class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(const QString& title, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    // The leading button is the page's way back: the navigator presses it for Escape.
    void setLeading(QWidget* widget);
    // The usual way back: an arrow button named "뒤로" as the leading button.
    QToolButton* addBackButton();
    void addTrailing(QWidget* widget);

private:
    QHBoxLayout* row_;
    QLabel* title_;
    QWidget* leading_ = nullptr;
};

}  // namespace kivo::theme
