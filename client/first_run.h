// The first-run introduction: the store that remembers how far a new user got through the three
// introduction pages and decides at start-up whether to show them, and the page that shows one
// step of it.
#pragma once

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "client/reduced_motion.h"

class QLabel;
class QPushButton;

namespace kivo {

class FirstRunWriteQueue;

// Whether the installation already holds data of the client: a stored session was found, or a
// stored key starts with "kivo." but not with "kivo.onboarding." (first-run progress alone does
// not make a returning user).
bool holdsPriorClientData(bool sessionFound, const QStringList& storedKeys);

// The prior-data check over the secure storage: `sessionFound` reads the session reader's flag,
// `listKeys` lists every stored key. A listing failure reaches the caller.
std::function<QCoro::Task<bool>()> priorDataCheck(
    std::function<bool()> sessionFound, std::function<QCoro::Task<QStringList>()> listKeys);

// Stored progress values under the first-run key.
inline constexpr const char* kFirstRunDone = "done";
inline constexpr int kFirstRunStepCount = 3;

class FirstRunStore {
public:
    // Reads the stored progress (none when nothing is stored).
    using Reader = std::function<QCoro::Task<std::optional<QString>>()>;
    // Whether this installation already holds data of the client other than first-run data.
    using PriorDataCheck = std::function<QCoro::Task<bool>()>;
    // Stores a progress value.
    using Writer = std::function<QCoro::Task<void>(QString)>;

    FirstRunStore(Reader read, PriorDataCheck hasPriorData, Writer write);

    // The step to show (0 to 2), or none when no introduction is due. Never fails: a storage
    // failure means no introduction. A signed-in start, or a first start of an installation
    // that already holds data, marks the introduction done.
    QCoro::Task<std::optional<int>> start(bool hasSession);

    // Starts reading the stored progress now, so that a later start() need not wait for the
    // storage; start() uses this read unless a save() came in between.
    void readAhead();

    // Queues a write of `value` behind the earlier ones and completes when this and every
    // earlier write have ended. Writes run one at a time in order; a failed write is ignored
    // and does not hold up later ones. The write happens whether or not the result is awaited.
    QCoro::Task<void> save(QString value);

private:
    QCoro::Task<std::optional<QString>> readStored();

    Reader read_;
    PriorDataCheck hasPriorData_;
    std::optional<QCoro::Task<std::optional<QString>>> readAhead_;
    // Shared with the coroutines that drain it, so a write in flight outlives the store.
    std::shared_ptr<FirstRunWriteQueue> writes_;
};

// One page of the introduction. It shows the step it is given; a step change chosen by the user
// is shown at once and reported through the step action, and the last page's choices end the
// introduction through the finish action (true: the user wants to sign up).
//
// The actions run inside the button's click: a receiver that discards the page must use
// deleteLater, not delete.
class FirstRunScreen : public QWidget {
    Q_OBJECT
public:
    using StepAction = std::function<void(int step)>;
    using FinishAction = std::function<void(bool signUp)>;

    // Horizontal release speed, in logical pixels per second, above which a drag turns the page.
    static constexpr double kSwipeSpeed = 180.0;

    // `reducedMotion` is asked at every step change, whether the button, the keyboard or a swipe
    // made it: when it answers true the picture changes at once instead of cross-fading.
    FirstRunScreen(int step, StepAction onStep, FinishAction onFinish, QWidget* parent = nullptr,
                   ReducedMotionReader reducedMotion = desktopAsksForReducedMotion);

    int step() const { return step_; }
    // Shows `step` (clamped to 0..2) without reporting it.
    void setStep(int step);
    // Fixes the answer instead of following the desktop.
    void setReducedMotion(bool reduced);
    bool reducedMotion() const { return reducedMotion_ && reducedMotion_(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Escape steps back, as the "이전" button does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    class Picture;
    struct DragSample {
        QPointF position;
        quint64 timestamp;
    };

    void build();
    void present(int step, bool animate);
    void goTo(int step);
    void finish(bool signUp);
    void primaryPressed();
    // Release speed along x of the drag that just ended, in logical pixels per second.
    double releaseSpeed() const;

    int step_ = 0;
    StepAction onStep_;
    FinishAction onFinish_;
    ReducedMotionReader reducedMotion_;

    QPushButton* skip_ = nullptr;
    QLabel* position_ = nullptr;
    Picture* picture_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* secondary_ = nullptr;
    QPushButton* previous_ = nullptr;

    bool dragging_ = false;
    QPointF dragStart_;
    QList<DragSample> dragSamples_;
};

}  // namespace kivo
