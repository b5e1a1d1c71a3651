// The page "앱 설정 / 업데이트": the host's desktop settings (start at login, connect after an
// automatic start) and the update steps. It keeps nothing of its own and redraws from
// AppFeatures whenever that changes.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "client/app_features.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace kivo {

class AppSettingsScreen : public QWidget {
    Q_OBJECT
public:
    // Whether connecting after an automatic start may be offered now.
    using CanAutoConnect = std::function<bool()>;

    AppSettingsScreen(AppFeatures* features, CanAutoConnect canAutoConnect,
                      AppFeatures::StopForInstall stopForInstall, QWidget* parent = nullptr);

    // The large status line of the update section for a phase.
    static QString statusTitle(const QString& phase, const std::optional<QString>& version,
                               std::optional<int> progress);
    // Whether an update step runs: the model is busy or in a phase of its own work.
    static bool working(const AppFeatures& features);

    QCheckBox* startupSwitch() const { return startup_; }
    QLabel* startupSubtitle() const { return startupSubtitle_; }
    QCheckBox* autoConnectSwitch() const { return autoConnect_; }
    QWidget* desktopSection() const { return desktopSection_; }
    QWidget* updateSection() const { return updateSection_; }
    QLabel* statusLabel() const { return status_; }
    QProgressBar* progressBar() const { return progress_; }
    QPushButton* checkButton() const { return check_; }
    QPushButton* downloadButton() const { return download_; }
    QPushButton* installButton() const { return install_; }
    QLabel* messageLabel() const { return message_; }

signals:
    void backRequested();

private:
    void render();
    void onStartupClicked(bool enabled);
    void onAutoConnectClicked(bool enabled);

    QPointer<AppFeatures> features_;
    CanAutoConnect canAutoConnect_;
    AppFeatures::StopForInstall stopForInstall_;

    QWidget* desktopSection_;
    QCheckBox* startup_;
    QLabel* startupSubtitle_;
    QCheckBox* autoConnect_;
    QWidget* updateSection_;
    QLabel* status_;
    QProgressBar* progress_;
    QPushButton* check_;
    QPushButton* download_;
    QPushButton* install_;
    QLabel* message_;
};

}  // namespace kivo
