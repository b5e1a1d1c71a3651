#include "client/first_run.h"

#include <QCoro/QCoroSignal>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "client/app_theme.h"
#include "client/storage_keys.h"
#include "embedding/navigator.h"

namespace kivo {

// --- Prior data ------------------------------------------------------------------------------

bool holdsPriorClientData(bool sessionFound, const QStringList& storedKeys) {
    if (sessionFound)
        return true;
    const QString client = QString::fromLatin1(kStoragePrefix);
    const QString firstRun = QString::fromLatin1(kFirstRunPrefix);
    return std::any_of(storedKeys.begin(), storedKeys.end(), [&](const QString& key) {
        return key.startsWith(client) && !key.startsWith(firstRun);
    });
}

namespace {

QCoro::Task<bool> checkPriorData(std::function<bool()> sessionFound,
                                 std::function<QCoro::Task<QStringList>()> listKeys) {
    if (sessionFound())
        co_return true;
    const QStringList keys = co_await listKeys();
    co_return holdsPriorClientData(false, keys);
}

}  // namespace

std::function<QCoro::Task<bool>()> priorDataCheck(
    std::function<bool()> sessionFound, std::function<QCoro::Task<QStringList>()> listKeys) {
    return [sessionFound = std::move(sessionFound), listKeys = std::move(listKeys)] {
        return checkPriorData(sessionFound, listKeys);
    };
}

// --- The store -------------------------------------------------------------------------------

// Writes of the first-run value, run one after another in the order they were asked for.
class FirstRunWriteQueue : public QObject {
    Q_OBJECT
public:
    explicit FirstRunWriteQueue(FirstRunStore::Writer write) : write_(std::move(write)) {}

    // Queues a write and answers its ticket; the write has ended once settled() reaches it.
    static quint64 enqueue(const std::shared_ptr<FirstRunWriteQueue>& queue, QString value) {
        queue->pending_.push_back(std::move(value));
        const quint64 ticket = ++queue->queued_;
        if (!queue->draining_) {
            queue->draining_ = true;
            drain(queue);
        }
        return ticket;
    }

    static QCoro::Task<void> waitFor(std::shared_ptr<FirstRunWriteQueue> queue, quint64 ticket) {
        while (queue->settled_ < ticket) {
            co_await qCoro(queue.get(), &FirstRunWriteQueue::settled);
        }
    }

Q_SIGNALS:
    void settled();

private:
    // Holds the queue until the last queued write has ended.
    static QCoro::Task<void> drain(std::shared_ptr<FirstRunWriteQueue> queue) {
        while (!queue->pending_.empty()) {
            const QString value = std::move(queue->pending_.front());
            queue->pending_.pop_front();
            try {
                co_await queue->write_(value);
            } catch (...) {
                // A failed write is forgotten; the next start simply reads what is stored.
            }
            ++queue->settled_;
            Q_EMIT queue->settled();
        }
        queue->draining_ = false;
    }

    FirstRunStore::Writer write_;
    std::deque<QString> pending_;
    quint64 queued_ = 0;
    quint64 settled_ = 0;
    bool draining_ = false;
};

FirstRunStore::FirstRunStore(Reader read, PriorDataCheck hasPriorData, Writer write)
    : read_(std::move(read)),
      hasPriorData_(std::move(hasPriorData)),
      writes_(std::make_shared<FirstRunWriteQueue>(std::move(write))) {}

QCoro::Task<void> FirstRunStore::save(QString value) {
    readAhead_.reset();  // what it read may be older than this write
    const quint64 ticket = FirstRunWriteQueue::enqueue(writes_, std::move(value));
    return FirstRunWriteQueue::waitFor(writes_, ticket);
}

void FirstRunStore::readAhead() {
    if (!readAhead_)
        readAhead_.emplace(read_());
}

QCoro::Task<std::optional<QString>> FirstRunStore::readStored() {
    if (!readAhead_)
        return read_();
    QCoro::Task<std::optional<QString>> pending = std::move(*readAhead_);
    readAhead_.reset();
    return pending;
}

QCoro::Task<std::optional<int>> FirstRunStore::start(bool hasSession) {
    const QString done = QString::fromLatin1(kFirstRunDone);
    try {
        const std::optional<QString> stored = co_await readStored();
        if (stored == done)
            co_return std::nullopt;
        if (hasSession) {
            co_await save(done);
            co_return std::nullopt;
        }
        if (!stored) {
            if (co_await hasPriorData_()) {
                co_await save(done);
                co_return std::nullopt;
            }
            co_return 0;
        }
        for (int step = 0; step < kFirstRunStepCount; ++step) {
            if (*stored == QString::number(step))
                co_return step;
        }
        co_return std::nullopt;
    } catch (...) {
        // Storage that cannot be read must not keep a returning user in the introduction.
        co_return std::nullopt;
    }
}

// --- The page --------------------------------------------------------------------------------

namespace {

struct IntroPage {
    theme::Symbol symbol;
    const char* iconLabel;
    const char* heading;
    const char* text;
};

const IntroPage kPages[kFirstRunStepCount] = {
    {theme::Symbol::city, "도시와 키본 VPN", "중국 생활의 연결을, 키본으로 시작하세요.",
     "익숙한 서비스에 접속할 때, 키본 VPN으로 연결하세요."},
    {theme::Symbol::power, "앱의 연결 버튼", "연결 상태를, 한눈에 확인하세요.",
     "연결 여부를 확인하고, 버튼 하나로 시작하거나 종료하세요."},
    {theme::Symbol::account, "홈페이지와 앱의 공통 계정",
     "홈페이지 계정 그대로, 앱에서도 시작하세요.",
     "홈페이지에서 이용권을 구매했다면 같은 계정으로 로그인하세요."},
};

constexpr int kPictureHeight = 140;
constexpr int kPictureRadius = 20;
constexpr int kSymbolSize = 68;
constexpr int kCrossFadeMs = 160;
constexpr int kContentMaxWidth = 520;
// Movement below this is a tap, not a swipe.
constexpr double kDragSlop = 18.0;
// Only the last part of a drag tells how fast it ended.
constexpr quint64 kReleaseWindowMs = 100;

int clampStep(int step) {
    return std::clamp(step, 0, kFirstRunStepCount - 1);
}

QString utf8(const char* text) {
    return QString::fromUtf8(text);
}

}  // namespace

// The step's symbol in its rounded box, spoken as the step's picture label. A step change
// cross-fades the old symbol into the new one.
class FirstRunScreen::Picture : public QWidget {
public:
    explicit Picture(QWidget* parent) : QWidget(parent) {
        setFixedHeight(kPictureHeight);
        fade_->setStartValue(0.0);
        fade_->setEndValue(1.0);
        fade_->setDuration(kCrossFadeMs);
        connect(fade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    void setSymbol(theme::Symbol symbol, const QString& spokenText, bool animate) {
        theme::markAsImage(this, spokenText);
        if (shown_ && *shown_ == symbol && fade_->state() != QAbstractAnimation::Running)
            return;
        previous_ = animate ? shown_ : std::nullopt;
        shown_ = symbol;
        fade_->stop();
        if (previous_)
            fade_->start();
        update();
    }

    bool fading() const { return fade_->state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent*) override {
        const theme::Colors& c = theme::colors();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), kPictureRadius, kPictureRadius);
        painter.fillPath(box, c.primaryContainer);
        const double progress = fading() ? fade_->currentValue().toDouble() : 1.0;
        if (previous_ && fading())
            drawSymbol(painter, *previous_, 1.0 - progress);
        if (shown_)
            drawSymbol(painter, *shown_, progress);
    }

private:
    void drawSymbol(QPainter& painter, theme::Symbol symbol, double opacity) {
        const QPixmap pixmap = theme::symbolPixmap(
            symbol, kSymbolSize, theme::colors().onPrimaryContainer, devicePixelRatioF());
        const QPoint topLeft((width() - kSymbolSize) / 2, (height() - kSymbolSize) / 2);
        painter.setOpacity(opacity);
        painter.drawPixmap(topLeft, pixmap);
        painter.setOpacity(1.0);
    }

    std::optional<theme::Symbol> shown_;
    std::optional<theme::Symbol> previous_;
    QVariantAnimation* fade_ = new QVariantAnimation(this);
};

FirstRunScreen::FirstRunScreen(int step, StepAction onStep, FinishAction onFinish, QWidget* parent,
                               ReducedMotionReader reducedMotion)
    : QWidget(parent),
      onStep_(std::move(onStep)),
      onFinish_(std::move(onFinish)),
      reducedMotion_(std::move(reducedMotion)) {
    build();
    step_ = clampStep(step);
    present(step_, false);
}

void FirstRunScreen::build() {
    setProperty("kivoRole", QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);

    auto* bar = new theme::TitleBar(QStringLiteral("KIVO VPN"), this);
    skip_ = theme::textButton(QStringLiteral("건너뛰기"));
    bar->addTrailing(skip_);

    position_ = theme::captionLabel(QString());
    picture_ = new Picture(this);
    heading_ = theme::headingLabel(QString());
    text_ = theme::bodyLabel(QString());
    primary_ = theme::filledButton(QString());
    secondary_ = theme::outlinedButton(QString());
    previous_ = theme::textButton(QStringLiteral("이전"));
    // The buttons above stay put while the user pages back and forth.
    QSizePolicy keepPlace = previous_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    previous_->setSizePolicy(keepPlace);
    // The page's focus starts on its main action, not on "건너뛰기" in the title bar.
    primary_->setProperty(kInitialFocusProperty, true);

    auto* content = new QWidget(this);
    content->setMaximumWidth(kContentMaxWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 8, 24, 24);
    column->setSpacing(0);
    column->addWidget(position_);
    column->addSpacing(12);
    column->addWidget(picture_);
    column->addSpacing(28);
    column->addWidget(heading_);
    column->addSpacing(12);
    column->addWidget(text_);
    column->addStretch(1);
    column->addSpacing(24);
    column->addWidget(primary_);
    column->addSpacing(10);
    column->addWidget(secondary_);
    column->addSpacing(4);
    column->addWidget(previous_);

    auto* centred = new QHBoxLayout;
    centred->setContentsMargins(0, 0, 0, 0);
    centred->addStretch(0);
    centred->addWidget(content, 1);
    centred->addStretch(0);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    page->addWidget(bar);
    page->addLayout(centred, 1);

    connect(skip_, &QPushButton::clicked, this, [this] { goTo(kFirstRunStepCount - 1); });
    connect(previous_, &QPushButton::clicked, this, [this] { goTo(step_ - 1); });
    connect(primary_, &QPushButton::clicked, this, [this] { primaryPressed(); });
    connect(secondary_, &QPushButton::clicked, this, [this] { finish(false); });
}

void FirstRunScreen::setStep(int step) {
    const int target = clampStep(step);
    if (target == step_)
        return;
    present(target, !reducedMotion());
}

void FirstRunScreen::setReducedMotion(bool reduced) {
    reducedMotion_ = [reduced] { return reduced; };
}

void FirstRunScreen::present(int step, bool animate) {
    const bool moved = step != step_;
    step_ = step;
    const IntroPage& page = kPages[step];
    const bool last = step == kFirstRunStepCount - 1;

    // A focused button that leaves with this step hands the focus to the main action, instead of
    // Qt passing it to whatever follows.
    QWidget* focused = window()->focusWidget();
    if ((focused == skip_ && last) || (focused == previous_ && step == 0))
        primary_->setFocus(Qt::OtherFocusReason);
    skip_->setVisible(!last);
    previous_->setVisible(step > 0);
    position_->setText(QStringLiteral("%1 / %2").arg(step + 1).arg(kFirstRunStepCount));
    // Spoken in words; the visible "n / 3" reads poorly.
    position_->setAccessibleName(
        QStringLiteral("소개 %1단계, 총 %2단계").arg(step + 1).arg(kFirstRunStepCount));
    picture_->setSymbol(page.symbol, utf8(page.iconLabel), animate);
    heading_->setText(utf8(page.heading));
    theme::setBodyText(text_, utf8(page.text));
    primary_->setText(last ? QStringLiteral("회원가입") : QStringLiteral("다음"));
    secondary_->setText(last ? QStringLiteral("로그인")
                             : QStringLiteral("이미 계정이 있어요 · 로그인"));

    if (moved)
        theme::announceNameChange(position_);
}

void FirstRunScreen::goTo(int step) {
    const int target = clampStep(step);
    if (target == step_)
        return;
    present(target, !reducedMotion());
    // Last: the receiver may discard this page.
    if (onStep_)
        onStep_(target);
}

void FirstRunScreen::finish(bool signUp) {
    if (onFinish_)
        onFinish_(signUp);
}

void FirstRunScreen::primaryPressed() {
    if (step_ == kFirstRunStepCount - 1) {
        finish(true);
    } else {
        goTo(step_ + 1);
    }
}

void FirstRunScreen::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && step_ > 0) {
        goTo(step_ - 1);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FirstRunScreen::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    dragging_ = true;
    dragStart_ = event->position();
    dragSamples_ = {DragSample{event->position(), event->timestamp()}};
    event->accept();
}

void FirstRunScreen::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    dragSamples_.append(DragSample{event->position(), event->timestamp()});
    // Keep what the release speed needs, and one sample older than that.
    while (dragSamples_.size() > 2 &&
           dragSamples_[1].timestamp + kReleaseWindowMs < event->timestamp()) {
        dragSamples_.removeFirst();
    }
    event->accept();
}

void FirstRunScreen::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_ || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    dragSamples_.append(DragSample{event->position(), event->timestamp()});
    event->accept();
    const QPointF travel = event->position() - dragStart_;
    const bool horizontal =
        std::abs(travel.x()) > kDragSlop && std::abs(travel.x()) > std::abs(travel.y());
    const double speed = releaseSpeed();
    dragSamples_.clear();
    if (!horizontal || std::abs(speed) <= kSwipeSpeed)
        return;
    // Towards the left brings the next page in, as when turning a page.
    goTo(speed < 0 ? step_ + 1 : step_ - 1);
}

double FirstRunScreen::releaseSpeed() const {
    if (dragSamples_.size() < 2)
        return 0.0;
    const DragSample& last = dragSamples_.last();
    const DragSample* first = &last;
    for (const DragSample& sample : dragSamples_) {
        if (sample.timestamp + kReleaseWindowMs >= last.timestamp) {
            first = &sample;
            break;
        }
    }
    if (first == &last || last.timestamp <= first->timestamp)
        return 0.0;
    const double seconds = static_cast<double>(last.timestamp - first->timestamp) / 1000.0;
    return (last.position.x() - first->position.x()) / seconds;
}

}  // namespace kivo

#include "first_run.moc"
