// Runs a coroutine to its end on the event loop and hands back its value or rethrows its error.
// QCoro's own waitFor never returns when the task throws, hence this helper.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <gtest/gtest.h>

namespace kivo::test {

struct TaskTimeout : std::runtime_error {
    TaskTimeout() : std::runtime_error("task did not finish in time") {}
};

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
        QTimer::singleShot(limit, &loop, [&loop] { loop.exit(1); });
        loop.exec();
    }
    if (!done) throw TaskTimeout();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Spins the event loop until the predicate holds or the limit passes; answers the predicate.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (predicate()) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!predicate()) loop.exec();
    return predicate();
}

// Lets every queued event run once (and those they queue, up to the given rounds).
inline void drainEvents(int rounds = 10) {
    for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace kivo::test

// Tests that talk to a real Secret Service run only inside the keyring session of
// scripts/run-tests.sh, which sets KIVO_TEST_KEYRING=1.
#define KIVO_REQUIRE_KEYRING()                                                       \
    do {                                                                             \
        if (qgetenv("KIVO_TEST_KEYRING") != "1")                                     \
            GTEST_SKIP() << "needs the private keyring session of run-tests.sh"; \
    } while (0)
