// The page that shows the user's access period and connection limit, read from the main
// screen's state each time it changes.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "client/client_config.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kivo {

class ConnectionController;

// What the access page shows, as the main screen sees it now.
struct AccessSnapshot {
    bool hasAccess = false;
    bool busy = false;
    std::optional<ClientConfig> configuration;
    std::optional<QString> errorText;
};

// "{year}.{MM}.{dd} {HH}:{mm}" of the access end in local time.
QString _expiryLabel(const QDateTime& expiresAt);

class AccessScreen : public QWidget {
    Q_OBJECT
public:
    using SnapshotReader = std::function<AccessSnapshot()>;
    using Refresh = std::function<QCoro::Task<void>()>;

    // Redraws whenever `ticks` raises its tick.
    AccessScreen(ConnectionController* ticks, SnapshotReader snapshot, Refresh refresh,
                 QWidget* parent = nullptr);

    QLabel* heading() const { return heading_; }
    QToolButton* refreshButton() const { return refreshButton_; }
    QPushButton* retryButton() const { return retryButton_; }
    QLabel* errorLabel() const { return error_; }
    QString detailsText() const;

signals:
    void backRequested();

private:
    QCoro::Task<void> runRefresh();
    void render();

    SnapshotReader snapshot_;
    Refresh refresh_;
    bool running_ = false;
    std::optional<QString> ownError_;
    QLabel* icon_;
    QLabel* heading_;
    QLabel* details_;
    QLabel* error_;
    QProgressBar* progress_;
    QLabel* progressText_;
    QToolButton* refreshButton_;
    QPushButton* retryButton_;
};

}  // namespace kivo
