// Shared by the start-up probes: both report the moment their first view has been painted in
// the same way, so the benchmark compares like with like.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <ctime>
#include <functional>

namespace kivo::bench {

// Tells the benchmark when the first view has been painted (CLOCK_MONOTONIC, in seconds).
inline void reportFirstView() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("first_view_monotonic=%ld.%09ld\n", static_cast<long>(now.tv_sec), now.tv_nsec);
    std::fflush(stdout);
}

// Waits for the first paint of a widget of the view, as the window system asks for it, and
// reports when that paint (of the whole window) has ended; then runs `done` and quits.
class FirstPaintWatch : public QObject {
public:
    FirstPaintWatch(QWidget* watched, std::function<void()> done) : done_(std::move(done)) {
        watched->installEventFilter(this);
    }
    // Watches every widget of the application for the first paint of one that `watched`
    // accepts: for views that are built after the window is shown.
    FirstPaintWatch(std::function<bool(QObject*)> watched, std::function<void()> done)
        : watched_(std::move(watched)), done_(std::move(done)) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_ && (!watched_ || watched_(object))) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] {
                reportFirstView();
                done_();
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    std::function<bool(QObject*)> watched_;
    std::function<void()> done_;
    bool seen_ = false;
};

}  // namespace kivo::bench
