// The client's home screen: loading, the first-run introduction, the sign-in form or the
// connection view, and the side menu. It shows the connection controller's state and forwards
// the user's actions to it.
#pragma once

#include <QColor>
#include <QCoro/QCoroTask>
#include <QFrame>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "client/connection_controller.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace kivo {

class AppFeatures;
class FirstRunStore;
class LicenseRegistry;
class Navigator;
class SocialAuth;
class SocialLoginPanel;

namespace focus {
class FocusTrap;
}

namespace theme {
class TextField;
}

// The error box: the first line always, the rest behind a collapsed "오류 상세".
class ErrorNotice : public QFrame {
    Q_OBJECT
public:
    explicit ErrorNotice(QWidget* parent = nullptr);
    void setText(const QString& text);
    QLabel* headline() const { return headline_; }
    QPushButton* detailsToggle() const { return toggle_; }
    QLabel* details() const { return details_; }

private:
    QLabel* headline_;
    QPushButton* toggle_;
    QLabel* details_;
};

class ConnectionScreen : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        ConnectionController::Services services;
        SocialAuth* social = nullptr;
        AppFeatures* features = nullptr;
        FirstRunStore* firstRun = nullptr;
        Navigator* navigator = nullptr;
        ConnectionTiming timing;
        // The help page's licence list and browser.
        LicenseRegistry* licenses = nullptr;
        std::function<QCoro::Task<void>(QUrl)> openUrl;
    };

    explicit ConnectionScreen(Dependencies dependencies, QWidget* parent = nullptr);
    ~ConnectionScreen() override;

    ConnectionController* controller() const { return controller_; }
    bool loading() const { return loading_; }
    std::optional<int> firstRunStep() const { return firstRunStep_; }

    // The view on show: "loading", "first_run", "sign_in" or "connection".
    QString currentView() const;
    // The side menu's panel; null until the menu first opens.
    QWidget* menuPanel() const { return menu_; }
    bool menuOpen() const;
    // Opening moves the focus into the menu and keeps it there; closing gives it back to the
    // menu button.
    void openMenu();
    void closeMenu();
    void toggleMenu();

    // Operations the widgets start (public for the desktop actions and the tests).
    QCoro::Task<void> _login();
    QCoro::Task<void> _openAccess();
    QCoro::Task<void> _resetRouting();
    // Sign-up and the password page; the change form signs this device out.
    QCoro::Task<void> _openSignup();
    QCoro::Task<void> _openPasswordReset();
    QCoro::Task<void> _openPasswordChange();
    // The page "앱 설정 / 업데이트" (from the menu or the host's "settings" action).
    QCoro::Task<void> _openAppSettings();
    // A short notice at the bottom of the screen that goes away by itself.
    void showNotice(const QString& text, std::chrono::milliseconds duration);
    // The notice on show, or empty.
    QString noticeText() const;
    // Opens the VPN pass editor and, after a save while connected, offers to reconnect.
    QCoro::Task<void> _editRouting();
    void _featureAction(const QString& action);
    // The usage and help pages.
    void _openUsage();
    void _openHelp();
    void _publishDesktop();

signals:
    // The initialisation ended and the first real view is on show.
    void ready();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> initialize();
    QCoro::Task<void> initializationJob();
    QCoro::Task<void> loginSteps();
    void build();
    QWidget* buildLoadingView(QWidget* parent);
    QWidget* buildPage(QWidget* parent);
    // Builds the page with the sign-in view unless it exists.
    void ensurePage();
    // Each adds its view to `parent` and answers it.
    QWidget* buildSignInView(QStackedWidget* parent);
    QWidget* buildConnectionView(QStackedWidget* parent);
    // The connection view, built on first use.
    QWidget* connectionView();
    void buildMenu();
    void render();
    // The view render() shows now: "loading", "first_run", "sign_in", "sign_in_logout" (the
    // sign-in view while a sign-out is unfinished) or "connection".
    QString viewToShow() const;
    // Puts the focus on the first meaningful control of `view` when it was not on show before.
    void focusShownView(const QString& view);
    void renderSignIn();
    void renderConnection();
    void renderMenu();
    void showFirstRun();
    void onStateLabelChanged(const QString& text);
    void onProtocolChosen(int index);
    void onPowerPressed();
    // Answers the label that shows the subtitle, when one is given.
    QLabel* addMenuEntry(const QString& text, const std::optional<QString>& subtitle,
                         std::function<bool()> shown, std::function<bool()> enabled,
                         std::function<void()> action);
    bool routingEditable() const;
    // A row of the side menu's table: an entry, or a divider when `text` is empty.
    struct MenuRow {
        QString text;
        std::function<bool()> shown;
        std::function<bool()> enabled;
        std::function<void()> action;
        std::function<QString()> subtitle;  // none: no subtitle line

        static MenuRow entry(QString text, std::function<bool()> shown,
                             std::function<bool()> enabled, std::function<void()> action,
                             std::function<QString()> subtitle = {}) {
            return MenuRow{std::move(text), std::move(shown), std::move(enabled), std::move(action),
                           std::move(subtitle)};
        }
        static MenuRow divider(std::function<bool()> shown) {
            return MenuRow{QString(), std::move(shown), {}, {}, {}};
        }
    };
    std::vector<MenuRow> menuTable();
    void _openLinkedAccounts();

    Dependencies deps_;
    ConnectionController* controller_;
    bool loading_ = true;
    std::optional<int> firstRunStep_;

    QStackedWidget* views_ = nullptr;
    QWidget* loadingView_ = nullptr;
    QWidget* firstRunView_ = nullptr;
    QWidget* page_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QToolButton* menuButton_ = nullptr;
    // The view whose first control got the focus last.
    QString focusedView_;
    QWidget* signInView_ = nullptr;
    QWidget* connectionView_ = nullptr;

    // Sign-in view.
    ErrorNotice* signInError_ = nullptr;
    QWidget* logoutPendingBox_ = nullptr;
    QWidget* signInForm_ = nullptr;
    theme::TextField* identifier_ = nullptr;
    theme::TextField* password_ = nullptr;
    QToolButton* passwordToggle_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QProgressBar* signInProgress_ = nullptr;
    QLabel* signInStatus_ = nullptr;
    SocialLoginPanel* socialPanel_ = nullptr;
    // "비밀번호를 잊으셨나요?" and "이메일로 계정 만들기".
    QList<QPushButton*> accountButtons_;
    bool showPassword_ = false;
    bool shownPasswordIcon_ = false;  // the toggle's icon is the struck-through eye

    // Connection view.
    // The shield picture on show: whether it is the connected one, at which pixel ratio.
    struct ShieldLook {
        bool connected = false;
        qreal pixelRatio = 1;
        bool operator==(const ShieldLook&) const = default;
    };
    std::optional<ShieldLook> shownShield_;
    // Each shield picture as last drawn (its path is cut out of shapes, at every connect
    // otherwise), with the look and colour it was drawn for.
    struct ShieldPicture {
        ShieldLook look;
        QColor color;
        QPixmap pixmap;
    };
    std::optional<ShieldPicture> shieldPictures_[2];
    // What the status text and the protocol picker's rows show, as last handed to them: a poll
    // that changes nothing compares plain values instead of asking the widgets.
    QString shownStatus_;
    struct PickerRow {
        QString text;
        bool enabled = true;
        bool operator==(const PickerRow&) const = default;
    };
    QList<PickerRow> shownPickerRows_;
    ErrorNotice* connectionError_ = nullptr;
    QLabel* shieldIcon_ = nullptr;
    QLabel* stateLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QProgressBar* connectionProgress_ = nullptr;
    QPushButton* accessButton_ = nullptr;
    QWidget* controls_ = nullptr;
    QComboBox* picker_ = nullptr;
    QPushButton* powerButton_ = nullptr;
    QLabel* engineNotice_ = nullptr;
    QPushButton* accessEntry_ = nullptr;
    QPushButton* routingEntry_ = nullptr;

    // Side menu.
    QFrame* menu_ = nullptr;
    QWidget* scrim_ = nullptr;
    QLabel* menuHeading_ = nullptr;
    focus::FocusTrap* menuTrap_ = nullptr;
    QVBoxLayout* menuEntries_ = nullptr;
    // A row of the side menu as it is drawn: an entry (with its button) or a divider.
    struct MenuEntry {
        QWidget* widget;
        QPushButton* button;  // none for a divider
        std::function<bool()> shown;
        std::function<bool()> enabled;
    };
    std::vector<MenuEntry> menuItems_;
    // The subtitle lines under entries that have one, with what they read.
    std::vector<std::pair<QLabel*, std::function<QString()>>> menuSubtitles_;

    // The notice at the bottom (built on first use).
    QLabel* notice_ = nullptr;
    QTimer* noticeTimer_ = nullptr;
};

}  // namespace kivo
