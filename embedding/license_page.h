// The toolkit's licence page: the application's name, every notice of the licence registry by
// label, and a notice's full text when one is chosen.
#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;

namespace kivo {

class LicenseRegistry;

class LicensePage : public QWidget {
    Q_OBJECT
public:
    // Reads labels now and each text only when its notice is opened.
    LicensePage(LicenseRegistry* registry, const QString& applicationName,
                QWidget* parent = nullptr);

    // Shows the full text of the notice with that label; false for an unknown label.
    bool openNotice(const QString& label);
    // Back from a notice to the list; false when the list is already shown.
    bool showList();
    // The label and text of the notice on show (empty while the list is shown).
    QString openLabel() const;
    QString openText() const;

signals:
    // Back was chosen while the list was shown: the page is done.
    void closeRequested();

private:
    QWidget* buildList(const QString& applicationName);
    QWidget* buildNotice();

    LicenseRegistry* registry_;
    QStackedWidget* views_;
    QWidget* list_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* noticeTitle_ = nullptr;
    QPlainTextEdit* noticeText_ = nullptr;
};

}  // namespace kivo
