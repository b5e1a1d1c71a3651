#include "client/usage_screen.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "client/app_theme.h"
#include "client/errors.h"
#include "client/gateway_api.h"

namespace kivo {
namespace {

constexpr int kContentWidth = 620;
constexpr int kLabelRowHeight = 22;

const QString kSessionChangedMessage =
    QStringLiteral("로그인 상태가 바뀌었습니다. 이 화면을 닫아 주세요.");

// The theme has no tertiary colour; the download bars take the secondary one, the seed's hue
// at the primary's tone with the quiet chroma of the secondary palette.
QColor downloadColor() {
    return theme::tonalColor(theme::colors().seed, 40, 16);
}

// Reported as a chart, named by its fixed sentence and described by its text alternative.
class ChartAccessible : public QAccessibleWidget {
public:
    explicit ChartAccessible(UsageChart* chart) : QAccessibleWidget(chart, QAccessible::Chart) {}

    QString text(QAccessible::Text t) const override {
        const auto* chart = static_cast<const UsageChart*>(widget());
        if (t == QAccessible::Name)
            return UsageChart::spokenName();
        if (t == QAccessible::Description)
            return chart->description();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* chartFactory(const QString&, QObject* object) {
    if (auto* chart = qobject_cast<UsageChart*>(object))
        return new ChartAccessible(chart);
    return nullptr;
}

void ensureChartFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(chartFactory);
        return true;
    }();
    (void)installed;
}

// Snaps a logical coordinate to the device-pixel grid.
qreal snapped(qreal value, qreal ratio) {
    return std::round(value * ratio) / ratio;
}

QLabel* swatch(const QColor& color, const QString& text, QWidget* parent) {
    auto* label = theme::captionLabel(QStringLiteral("■ ") + text, parent);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    label->setAccessibleName(text);
    return label;
}

}  // namespace

// --- Chart --------------------------------------------------------------------------------

UsageChart::UsageChart(QWidget* parent) : QWidget(parent) {
    ensureChartFactory();
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(spokenName());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(kBarAreaHeight + kLabelRowHeight);
}

QString UsageChart::spokenName() {
    return QStringLiteral(
        "기간별 업로드와 다운로드 그래프. 정확한 수치는 세부 사용량에서 확인할 수 있습니다.");
}

QSize UsageChart::sizeHint() const {
    return {480, kBarAreaHeight + kLabelRowHeight};
}

QSize UsageChart::minimumSizeHint() const {
    return {120, kBarAreaHeight + kLabelRowHeight};
}

void UsageChart::setSummary(const UsageSummary& summary) {
    summary_ = summary;
    setAccessibleDescription(description());
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
    update();
}

QString UsageChart::description() const {
    if (!summary_)
        return {};
    const UsageSummary& s = *summary_;
    const UsagePoint* busiest = nullptr;
    for (const UsagePoint& point : s.points) {
        // Two counts each fit 63 bits and the window total does too, so no sum here overflows.
        if (!busiest || point.upload + point.download > busiest->upload + busiest->download)
            busiest = &point;
    }
    QString text =
        QStringLiteral("%1 ~ %2 미만 (UTC), 합계 %3")
            .arg(usageStampText(s.start), usageStampText(s.end), usageSizeText(s.total()));
    if (busiest && busiest->upload + busiest->download > 0) {
        text +=
            QStringLiteral(", 가장 많은 구간 %1 (%2)")
                .arg(busiest->label(s.unit), usageSizeText(busiest->upload + busiest->download));
    }
    return text;
}

void UsageChart::paintEvent(QPaintEvent*) {
    if (!summary_ || summary_->points.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The device's own ratio: a screen's, or an image's when the chart is rendered into one.
    const qreal ratio = painter.device()->devicePixelRatioF();
    const auto& points = summary_->points;
    qint64 largest = 1;
    for (const UsagePoint& p : points)
        largest = std::max({largest, p.upload, p.download});

    const qreal columnWidth = qreal(width()) / points.size();
    const qreal gap = std::min<qreal>(4.0, columnWidth * 0.2);
    const qreal barWidth = (columnWidth - gap) / 2;
    const qreal baseline = kBarAreaHeight;
    const auto barRect = [&](qreal left, qint64 value) {
        const qreal height = kBarAreaHeight * (double(value) / double(largest));
        const qreal top = snapped(baseline - height, ratio);
        const qreal x0 = snapped(left, ratio);
        const qreal x1 = snapped(left + barWidth, ratio);
        return QRectF(QPointF(x0, top), QPointF(std::max(x1, x0 + 1 / ratio), baseline));
    };
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < points.size(); ++i) {
        const qreal left = i * columnWidth + gap / 2;
        if (points[i].upload > 0)
            painter.fillRect(barRect(left, points[i].upload), theme::colors().primary);
        if (points[i].download > 0)
            painter.fillRect(barRect(left + barWidth, points[i].download), downloadColor());
    }
    painter.fillRect(QRectF(0, baseline, width(), 1 / ratio), theme::colors().outline);

    // The first and the last slot name the ends of the axis.
    painter.setPen(theme::colors().onSurfaceVariant);
    QFont small = font();
    small.setPixelSize(theme::kSmallTextSize - 2);
    painter.setFont(small);
    const QRectF labels(0, baseline + 2, width(), kLabelRowHeight - 2);
    painter.drawText(labels, Qt::AlignLeft | Qt::AlignVCenter,
                     points.first().label(summary_->unit));
    painter.drawText(labels, Qt::AlignRight | Qt::AlignVCenter,
                     points.last().label(summary_->unit));
}

void UsageChart::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_PageUp:
            emit previousRequested();
            return;
        case Qt::Key_Right:
        case Qt::Key_PageDown:
            emit nextRequested();
            return;
        case Qt::Key_Home:
        case Qt::Key_End:
            emit currentRequested();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

// --- Screen -------------------------------------------------------------------------------

UsageScreen::UsageScreen(GatewayApi* api, QWidget* parent) : QWidget(parent), usage_(api) {
    build();
    if (api) {
        connect(api, &GatewayApi::sessionChanged, this, &UsageScreen::render);
        connect(api, &GatewayApi::generationChanged, this, &UsageScreen::render);
    }
    // Back in the foreground, the numbers may have moved on.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive && !loading_)
                    reload();
            });
    render();
    load(UsageUnit::hour, std::nullopt);
}

QString UsageScreen::messageFor(const QString& code) {
    if (code == QLatin1String("session_changed") || code == QLatin1String("unauthorized") ||
        code == QLatin1String("login_required"))
        return QStringLiteral("로그인 상태가 바뀌었습니다. 화면을 닫고 다시 로그인해 주세요.");
    if (code == QLatin1String("invalid_period"))
        return QStringLiteral("조회 가능한 기간을 벗어났습니다. 현재 기간을 선택해 주세요.");
    return QStringLiteral("사용량을 불러오지 못했습니다. 다시 시도해 주세요.");
}

void UsageScreen::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new theme::TitleBar(QStringLiteral("사용량"), this);
    auto* back = bar->addBackButton();
    connect(back, &QToolButton::clicked, this, &UsageScreen::backRequested);
    refreshButton_ = theme::iconButton(theme::symbolIcon(theme::Symbol::refresh),
                                       QStringLiteral("사용량 새로고침"), bar);
    connect(refreshButton_, &QToolButton::clicked, this, &UsageScreen::reload);
    bar->addTrailing(refreshButton_);
    column->addWidget(bar);

    const theme::CentredColumn centred = theme::centredColumn(this, kContentWidth, false);
    column->addWidget(centred.view, 1);
    QWidget* content = centred.content;
    auto* body = new QVBoxLayout(content);
    body->setSpacing(12);

    progress_ = theme::busyBar(content);
    progressText_ = theme::captionLabel(QStringLiteral("사용량을 불러오는 중입니다"), content);
    body->addWidget(progress_);
    body->addWidget(progressText_);

    body->addWidget(
        theme::headingLabel(QStringLiteral("데이터 사용량"), theme::kTitleTextSize, content));
    body->addWidget(theme::bodyLabel(
        QStringLiteral("최근 사용량은 늦게 반영될 수 있습니다. 시간은 UTC 기준입니다."), content));

    auto* unitLabel = theme::captionLabel(QStringLiteral("집계 단위"), content);
    unitSelector_ = new QComboBox(content);
    for (UsageUnit unit : kAllUsageUnits)
        unitSelector_->addItem(label(unit));
    unitSelector_->setCurrentIndex(static_cast<int>(unit_));
    unitSelector_->setAccessibleDescription(QStringLiteral("집계 단위"));
    unitLabel->setBuddy(unitSelector_);
    connect(unitSelector_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index >= 0 && index < int(kAllUsageUnits.size()))
            chooseUnit(kAllUsageUnits[std::size_t(index)]);
    });
    body->addWidget(unitLabel);
    body->addWidget(unitSelector_);

    auto* navigation = new QHBoxLayout;
    previousButton_ = theme::outlinedButton(QStringLiteral("이전 기간"), content);
    nextButton_ = theme::outlinedButton(QStringLiteral("다음 기간"), content);
    currentButton_ = theme::outlinedButton(QStringLiteral("현재 기간"), content);
    connect(previousButton_, &QPushButton::clicked, this, [this] { move(-1); });
    connect(nextButton_, &QPushButton::clicked, this, [this] { move(1); });
    connect(currentButton_, &QPushButton::clicked, this, &UsageScreen::showCurrent);
    navigation->addWidget(previousButton_);
    navigation->addWidget(nextButton_);
    navigation->addWidget(currentButton_);
    body->addLayout(navigation);

    errorLabel_ = theme::bodyLabel(QString(), content);
    theme::setStyleRole(errorLabel_, "errorText");
    body->addWidget(errorLabel_);
    retryButton_ = theme::filledButton(QStringLiteral("다시 시도"), content);
    connect(retryButton_, &QPushButton::clicked, this, &UsageScreen::reload);
    body->addWidget(retryButton_);

    summaryBox_ = new QWidget(content);
    auto* summary = new QVBoxLayout(summaryBox_);
    summary->setContentsMargins(0, 0, 0, 0);
    summary->setSpacing(8);
    rangeLabel_ = theme::captionLabel(QString(), summaryBox_);
    totalLabel_ = theme::headingLabel(QString(), theme::kDisplayTextSize, summaryBox_);
    downloadLabel_ = theme::bodyLabel(QString(), summaryBox_);
    uploadLabel_ = theme::bodyLabel(QString(), summaryBox_);
    summary->addWidget(rangeLabel_);
    summary->addWidget(totalLabel_);
    summary->addWidget(downloadLabel_);
    summary->addWidget(uploadLabel_);
    chart_ = new UsageChart(summaryBox_);
    connect(chart_, &UsageChart::previousRequested, this, [this] { move(-1); });
    connect(chart_, &UsageChart::nextRequested, this, [this] { move(1); });
    connect(chart_, &UsageChart::currentRequested, this, &UsageScreen::showCurrent);
    summary->addWidget(chart_);
    legend_ = new QWidget(summaryBox_);
    auto* legend = new QHBoxLayout(legend_);
    legend->setContentsMargins(0, 0, 0, 0);
    legend->addWidget(swatch(theme::colors().primary, QStringLiteral("업로드"), legend_));
    legend->addWidget(swatch(downloadColor(), QStringLiteral("다운로드"), legend_));
    legend->addStretch(1);
    summary->addWidget(legend_);
    emptyLabel_ = theme::bodyLabel(QStringLiteral("이 기간의 사용량이 없습니다."), summaryBox_);
    summary->addWidget(emptyLabel_);
    detailsToggle_ = theme::textButton(QStringLiteral("세부 사용량 (UTC)"), summaryBox_);
    detailsToggle_->setCheckable(true);
    summary->addWidget(detailsToggle_, 0, Qt::AlignLeft);
    details_ = new QWidget(summaryBox_);
    detailRows_ = new QVBoxLayout(details_);
    detailRows_->setContentsMargins(8, 0, 0, 0);
    detailRows_->setSpacing(6);
    details_->hide();
    connect(detailsToggle_, &QPushButton::toggled, details_, &QWidget::setVisible);
    summary->addWidget(details_);
    body->addWidget(summaryBox_);
    body->addStretch(1);
}

bool UsageScreen::canMoveBack() const {
    return !loading_ && summary_ && summary_->start.date().year() >= 2001;
}

bool UsageScreen::canMoveForward() const {
    // A window with an anchor is not the current one unless the anchor caught up with it.
    return !loading_ && summary_ && anchor_ && (!latest_ || *anchor_ < *latest_);
}

void UsageScreen::render() {
    const bool same = usage_.sameAccount();
    refreshButton_->setEnabled(!loading_);
    progress_->setVisible(loading_);
    if (loading_ && !progressText_->isVisible()) {
        progressText_->setVisible(true);
        theme::announceNameChange(progressText_);
    }
    progressText_->setVisible(loading_);
    unitSelector_->setEnabled(!loading_);
    unitSelector_->setCurrentIndex(static_cast<int>(unit_));
    previousButton_->setEnabled(canMoveBack());
    nextButton_->setEnabled(canMoveForward());
    currentButton_->setEnabled(!loading_);

    const bool showError = error_.has_value() || !same;
    if (showError) {
        const QString text = error_ ? *error_ : kSessionChangedMessage;
        const QString spoken =
            QStringLiteral("오류: ") + (error_ ? *error_ : QStringLiteral("로그인 상태 변경"));
        const bool changed = theme::plainText(errorLabel_) != text || !errorLabel_->isVisible();
        theme::setBodyText(errorLabel_, text);
        errorLabel_->setAccessibleName(spoken);
        errorLabel_->setVisible(true);
        if (changed)
            theme::announceNameChange(errorLabel_);
    } else {
        errorLabel_->setVisible(false);
    }
    retryButton_->setVisible(!loading_ && error_.has_value() && same);
    summaryBox_->setVisible(summary_.has_value() && same);
}

void UsageScreen::renderSummary() {
    while (QLayoutItem* item = detailRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!summary_)
        return;
    const UsageSummary& s = *summary_;
    rangeLabel_->setText(
        QStringLiteral("%1 ~ %2 미만 (UTC)").arg(usageStampText(s.start), usageStampText(s.end)));
    totalLabel_->setText(QStringLiteral("합계 ") + usageSizeText(s.total()));
    totalLabel_->setAccessibleName(QStringLiteral("합계 %1바이트").arg(s.total()));
    theme::setBodyText(downloadLabel_, QStringLiteral("다운로드 ") + usageSizeText(s.download));
    downloadLabel_->setAccessibleName(QStringLiteral("다운로드 %1바이트").arg(s.download));
    theme::setBodyText(uploadLabel_, QStringLiteral("업로드 ") + usageSizeText(s.upload));
    uploadLabel_->setAccessibleName(QStringLiteral("업로드 %1바이트").arg(s.upload));
    const bool any = s.total() > 0;
    chart_->setVisible(any);
    legend_->setVisible(any);
    emptyLabel_->setVisible(!any);
    chart_->setSummary(s);
    for (const UsagePoint& point : s.points) {
        auto* row = new QWidget(details_);
        auto* lines = new QVBoxLayout(row);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        auto* name = theme::bodyLabel(point.label(s.unit), row);
        theme::setTextWeight(name, 600);
        lines->addWidget(name);
        lines->addWidget(theme::captionLabel(QStringLiteral("다운로드 %1 (%2 B)\n업로드 %3 (%4 B)")
                                                 .arg(usageSizeText(point.download))
                                                 .arg(point.download)
                                                 .arg(usageSizeText(point.upload))
                                                 .arg(point.upload),
                                             row));
        detailRows_->addWidget(row);
    }
}

QCoro::Task<void> UsageScreen::load(UsageUnit unit, std::optional<QDateTime> anchor) {
    if (loading_)
        co_return;
    QPointer<UsageScreen> self(this);
    loading_ = true;
    error_.reset();
    summary_.reset();
    unit_ = unit;
    anchor_ = anchor;
    render();
    try {
        const UsageSummary summary = co_await usage_.read(unit, anchor);
        if (!self)
            co_return;
        usage_.checkAccount();
        summary_ = summary;
        if (!anchor)
            latest_ = summary.points.last().at;
        renderSummary();
    } catch (const ApiException& error) {
        if (!self)
            co_return;
        error_ = messageFor(error.code());
    } catch (...) {
        if (!self)
            co_return;
        error_ = messageFor(QString());
    }
    loading_ = false;
    render();
    emit loaded();
}

void UsageScreen::move(int direction) {
    if (!summary_ || loading_)
        return;
    if ((direction < 0 && !canMoveBack()) || (direction > 0 && !canMoveForward()))
        return;
    std::optional<QDateTime> anchor = kivo::window(unit_, summary_->points.last().at, direction);
    if (direction > 0 && latest_ && !(*anchor < *latest_))
        anchor.reset();
    load(unit_, anchor);
}

void UsageScreen::reload() {
    load(unit_, anchor_);
}

void UsageScreen::showCurrent() {
    load(unit_, std::nullopt);
}

void UsageScreen::chooseUnit(UsageUnit unit) {
    if (loading_)
        return;
    latest_.reset();
    load(unit, std::nullopt);
}

}  // namespace kivo
