// Runs a coroutine to its end on the event loop and hands back its value or rethrows its error.
// QCoro's own waitFor never returns when the task throws, hence this helper.
#pragma once

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>

namespace kivo::test {

struct TaskTimeout : std::runtime_error {
    TaskTimeout() : std::runtime_error("task did not finish in time") {}
};

// How much longer than usual the build under test may take to do anything: a sanitizer build
// on a small machine runs several times slower, so it sets KIVO_TEST_TIME_SCALE (for example 4).
// Every wait below stretches by it. A test that checks that something does NOT happen within
// one of the product's own timings scales those timings with scaled() as well.
inline double timeScale() {
    bool ok = false;
    const double scale = qEnvironmentVariable("KIVO_TEST_TIME_SCALE").toDouble(&ok);
    return ok && scale >= 1.0 && scale <= 100.0 ? scale : 1.0;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(std::llround(double(limit.count()) * timeScale()));
}

// `limit` is patience, not a deadline the product must meet: it is stretched by timeScale().
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    QEventLoop loop;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    bool done = false;
    auto runner = [](QCoro::Task<T> inner, auto* out, std::exception_ptr* err, bool* finished,
                     QEventLoop* l) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out->emplace(true);
            } else {
                out->emplace(co_await std::move(inner));
            }
        } catch (...) {
            *err = std::current_exception();
        }
        *finished = true;
        l->quit();
    };
    auto wrapper = runner(std::move(task), &result, &error, &done, &loop);
    if (!done) {
        QTimer::singleShot(scaled(limit), &loop, [&loop] { loop.exit(1); });
        loop.exec();
    }
    if (!done)
        throw TaskTimeout();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Spins the event loop until the predicate holds or the limit (stretched by timeScale()) passes;
// answers the predicate.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (predicate())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(scaled(limit), &loop, &QEventLoop::quit);
    if (!predicate())
        loop.exec();
    return predicate();
}

// Lets every queued event run once (and those they queue, up to the given rounds).
inline void drainEvents(int rounds = 10) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace kivo::test

// Tests that talk to a real Secret Service run only inside the keyring session of
// scripts/run-tests.sh, which sets KIVO_TEST_KEYRING=1.
#define KIVO_REQUIRE_KEYRING()                                                   \
    do {                                                                         \
        if (qgetenv("KIVO_TEST_KEYRING") != "1")                                 \
            GTEST_SKIP() << "needs the private keyring session of run-tests.sh"; \
    } while (0)
