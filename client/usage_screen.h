// The usage page: one window of the account's traffic at a chosen granularity, with period
// navigation, a bar chart of its slots and the exact numbers in a detail list.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QWidget>
#include <optional>

#include "client/usage.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kivo {

class GatewayApi;

// One bar pair per slot: upload (primary colour) and download (secondary colour) side by side,
// bottom-aligned, scaled to the window's largest value. Drawn on the device-pixel grid, so it
// stays sharp at any scale. One element for assistive technology, described by the period, the
// total and the busiest slot; the arrow keys move between periods.
class UsageChart : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBarAreaHeight = 128;

    explicit UsageChart(QWidget* parent = nullptr);

    void setSummary(const UsageSummary& summary);
    const std::optional<UsageSummary>& summary() const { return summary_; }
    // The text alternative: the period, the total and the busiest slot.
    QString description() const;
    // The chart's spoken name.
    static QString spokenName();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void previousRequested();
    void nextRequested();
    void currentRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::optional<UsageSummary> summary_;
};

class UsageScreen : public QWidget {
    Q_OBJECT
public:
    // Makes its own Usage object (bound to the session signed in now) and loads the current
    // hour window.
    explicit UsageScreen(GatewayApi* api, QWidget* parent = nullptr);

    // State, for the tests.
    UsageUnit unit() const { return unit_; }
    const std::optional<QDateTime>& anchor() const { return anchor_; }
    const std::optional<UsageSummary>& shownSummary() const { return summary_; }
    bool loading() const { return loading_; }
    UsageChart* chart() const { return chart_; }
    QComboBox* unitSelector() const { return unitSelector_; }

    // Loads the window of `unit` at `anchor` (none: the current window).
    QCoro::Task<void> load(UsageUnit unit, std::optional<QDateTime> anchor);
    // Moves one window back (-1) or forward (+1) from the window shown.
    void move(int direction);
    void reload();
    void showCurrent();
    void chooseUnit(UsageUnit unit);

    // The sentence for a failed load.
    static QString messageFor(const QString& code);

signals:
    void backRequested();
    // A load ended (shown or failed).
    void loaded();

private:
    void build();
    void render();
    void renderSummary();
    bool canMoveBack() const;
    bool canMoveForward() const;

    Usage usage_;
    UsageUnit unit_ = UsageUnit::hour;
    std::optional<QDateTime> anchor_;
    std::optional<QDateTime> latest_;
    std::optional<UsageSummary> summary_;
    bool loading_ = false;
    std::optional<QString> error_;

    QToolButton* refreshButton_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    QComboBox* unitSelector_ = nullptr;
    QPushButton* previousButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QPushButton* currentButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QWidget* summaryBox_ = nullptr;
    QLabel* rangeLabel_ = nullptr;
    QLabel* totalLabel_ = nullptr;
    QLabel* downloadLabel_ = nullptr;
    QLabel* uploadLabel_ = nullptr;
    UsageChart* chart_ = nullptr;
    QWidget* legend_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    QPushButton* detailsToggle_ = nullptr;
    QWidget* details_ = nullptr;
    QVBoxLayout* detailRows_ = nullptr;
};

}  // namespace kivo
