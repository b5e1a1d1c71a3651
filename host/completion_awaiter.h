// Lets a coroutine wait for one completion handler of the platform's callback-style calls:
//
//     const auto start = [manager](auto done) { manager->loadFromPreferences(done); };
//
// GCC 12 destroys some temporaries of a co_await expression twice, so build the awaiter (and any
// task) in a statement of its own and co_await the named object:
//
//     auto loaded = awaitCompletion<std::optional<NSError>>(start);
//     const auto error = co_await loaded;
//
// The coroutine continues later on the main loop, never inside the platform's own call that ran
// the handler, as completion handlers are moved onto the main queue before they touch controller
// state. An answer of our own engines (`Resumption::inHandler`) is already given on the main
// queue, from the engine's own queued work: the waiting coroutine goes on inside that answer, as
// a result callback does, without a second trip through the event loop; an answer given before
// the call that asked for it returned does not suspend at all. A handler called twice resumes
// once, and the waiting coroutine re-checks its owner after every wait anyway. A handler dropped
// without being called (the platform object that held it went away with the window) ends the wait
// at once on WindowClosedException: a frame that is never resumed is never freed.
#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

#include "embedding/channel_errors.h"
#include "platform/ne_vpn_manager.h"

namespace kivo::host {

// Where the coroutine that waits for a completion handler goes on.
enum class Resumption {
    onMainLoop,  // later, from the event loop: for the platform's completion handlers
    inHandler,   // inside the handler's call: for answers already given on the main queue
};

template <typename T, Resumption resumption = Resumption::onMainLoop>
class CompletionAwaiter {
public:
    using Done = std::function<void(T value)>;
    using Start = std::function<void(Done done)>;

    explicit CompletionAwaiter(Start start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }

    // Stays suspended unless the platform dropped the handler before its call returned.
    bool await_suspend(std::coroutine_handle<> handle) {
        const auto state = state_;
        state->handle = handle;
        const Start start = std::move(start_);
        start([state, lastCopy = std::make_shared<DroppedWatch>(state)](T value) {
            if (state->value)
                return;
            state->value.emplace(std::move(value));
            if constexpr (resumption == Resumption::inHandler) {
                if (state->suspended)
                    state->handle.resume();
            } else {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [state] { state->handle.resume(); },
                    Qt::QueuedConnection);
            }
        });
        if (resumption == Resumption::inHandler && state->value)
            return false;  // answered already: nothing to wait for
        state->suspended = true;
        return !state->dropped;
    }

    T await_resume() {
        if (state_->dropped)
            throw WindowClosedException("a platform call was dropped unanswered");
        return std::move(*state_->value);
    }

private:
    struct State {
        std::coroutine_handle<> handle;
        std::optional<T> value;
        bool dropped = false;
        bool suspended = false;
    };
    // Shared by every copy of the handler; goes with the last one.
    struct DroppedWatch {
        explicit DroppedWatch(std::shared_ptr<State> watched) : state(std::move(watched)) {}
        DroppedWatch(const DroppedWatch&) = delete;
        DroppedWatch& operator=(const DroppedWatch&) = delete;
        ~DroppedWatch() {
            if (state->value)
                return;
            state->dropped = true;
            if (state->suspended)
                state->handle.resume();
        }
        std::shared_ptr<State> state;
    };
    Start start_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename T>
CompletionAwaiter<T> awaitCompletion(typename CompletionAwaiter<T>::Start start) {
    return CompletionAwaiter<T>(std::move(start));
}

// Waits for an answer that comes from the main queue already (an engine's result callback).
template <typename T>
CompletionAwaiter<T, Resumption::inHandler> awaitAnswer(
    typename CompletionAwaiter<T, Resumption::inHandler>::Start start) {
    return CompletionAwaiter<T, Resumption::inHandler>(std::move(start));
}

// One preference call of the manager, waited for; answers the platform's error, if any.
inline QCoro::Task<std::optional<platform::NSError>> preferenceCall(
    std::shared_ptr<platform::NEVPNManager> manager,
    void (platform::NEVPNManager::*call)(platform::NEVPNManager::Completion)) {
    const auto start = [manager,
                        call](CompletionAwaiter<std::optional<platform::NSError>>::Done done) {
        ((*manager).*call)(done);
    };
    auto finished = awaitCompletion<std::optional<platform::NSError>>(start);
    co_return co_await finished;
}

// The two preference calls every controller waits for.
inline QCoro::Task<std::optional<platform::NSError>> loadPreferences(
    std::shared_ptr<platform::NEVPNManager> manager) {
    return preferenceCall(std::move(manager), &platform::NEVPNManager::loadFromPreferences);
}

inline QCoro::Task<std::optional<platform::NSError>> savePreferences(
    std::shared_ptr<platform::NEVPNManager> manager) {
    return preferenceCall(std::move(manager), &platform::NEVPNManager::saveToPreferences);
}

}  // namespace kivo::host
