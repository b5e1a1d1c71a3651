// Drives the client's widgets as a person would: finds controls by the names assistive
// technology reads (visible text, tooltip, field label), clicks and types, and waits for texts.
#pragma once

#include <QString>
#include <chrono>

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QWidget;

namespace kivo::test {

class UiDriver {
public:
    explicit UiDriver(QWidget* root) : root_(root) {}

    // A visible button named `name`, or null.
    QAbstractButton* button(const QString& name) const;
    // The text field whose label is `label`, or null.
    QLineEdit* field(const QString& label) const;
    // The first visible combo box, or null.
    QComboBox* picker() const;
    // Whether a visible label shows a text containing `text`.
    bool showsText(const QString& text) const;

    bool click(const QString& name) const;
    bool type(const QString& label, const QString& text) const;
    bool choose(const QString& itemPrefix) const;
    bool waitForText(const QString& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForButton(const QString& name,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForEnabledButton(const QString& name,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Saves a picture of the whole window.
    bool screenshot(const QString& path) const;

private:
    QWidget* root_;
};

}  // namespace kivo::test
