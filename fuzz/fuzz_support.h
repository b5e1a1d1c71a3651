// Shared set-up of the fuzz targets that drive an asynchronous part of the product: one Qt
// application for the whole run, a loop that runs events until a condition holds, a coroutine
// runner that hands back the value or the error, and the check that aborts on a broken rule.
#pragma once

#include <QtCore/qglobal.h>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivo::fuzz {

// A broken rule ends the run loudly, whatever the build's optimisation does with asserts.
inline void check(bool holds) {
    if (!holds)
        __builtin_trap();
}

// The one application object; the offscreen platform keeps a GUI-less machine working. No
// Secret Service is reachable from a fuzz run: nothing it does may reach the user's keyring.
inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "kivo-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-fuzz-bus");
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// Runs events until `done` holds; false when `limit` passed first.
template <typename Predicate>
bool runUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    application();
    QElapsedTimer clock;
    clock.start();
    // Sleeps until something happens, but looks at the condition and the clock at least this
    // often, without spinning on a busy machine.
    QTimer wake;
    wake.start(5);
    while (!done()) {
        if (clock.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Lets what is queued run (and what that queues, a few rounds deep), then deletes what asked to
// be deleted later. No event loop ever runs here, and processEvents leaves deferred deletions
// posted outside one queued: over millions of inputs they would pile up, and every later turn
// of the loop would walk them all.
inline void drainEvents(int rounds = 4) {
    application();
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// How a coroutine ended: its value, or the error it threw.
template <typename T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
};

// Runs the task to its end on the event loop. A task that does not end within `limit` breaks the
// rule that every call is answered: the run aborts.
template <typename T>
Outcome<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Outcome<T> outcome;
    bool finished = false;
    auto runner = [](QCoro::Task<T> inner, Outcome<T>* out, bool* done) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out->value.emplace(true);
            } else {
                out->value.emplace(co_await std::move(inner));
            }
        } catch (...) {
            out->error = std::current_exception();
        }
        *done = true;
    };
    auto wrapper = runner(std::move(task), &outcome, &finished);
    check(runUntil([&finished] { return finished; }, limit));
    return outcome;
}

}  // namespace kivo::fuzz

namespace kivo::fuzz {

// A storage read that answers `text` on the next turn of the event loop, as the secure storage
// does.
inline QCoro::Task<std::optional<QString>> storedText(std::optional<QString> text) {
    co_return text;
}

}  // namespace kivo::fuzz
