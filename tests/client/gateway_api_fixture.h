// Helpers for GatewayApi tests: an in-memory session store with switchable failures and a
// factory that points an API client at a local HTTPS server it trusts.
#pragma once

#include <QCoro/QCoroTimer>
#include <QString>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "client/gateway_api.h"
#include "https_server_fixture.h"
#include "support/run_task.h"

namespace kivo::test {

// Stands in for the secure storage behind the session callbacks. Reads and writes finish later on
// the event loop, as the real storage does.
class SessionStore {
public:
    std::optional<QString> stored;
    bool failReads = false;
    bool failWrites = false;
    int writesStarted = 0;
    int writes = 0;
    int reads = 0;
    // How long the next write takes (then back to 1 ms).
    std::chrono::milliseconds nextWriteDelay{1};

    GatewayApi::SessionReader reader() {
        return [this] { return read(this); };
    }
    GatewayApi::SessionWriter writer() {
        return [this](std::optional<QString> text) { return write(this, std::move(text)); };
    }

private:
    static QCoro::Task<std::optional<QString>> read(SessionStore* store) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        ++store->reads;
        if (store->failReads)
            throw std::runtime_error("storage locked");
        // A copy: QCoro 0.8 moves from an lvalue given to co_return.
        std::optional<QString> copy = store->stored;
        co_return copy;
    }
    static QCoro::Task<void> write(SessionStore* store, std::optional<QString> text) {
        ++store->writesStarted;
        const auto delay = std::exchange(store->nextWriteDelay, std::chrono::milliseconds(1));
        co_await QCoro::sleepFor(delay);
        ++store->writes;
        if (store->failWrites)
            throw std::runtime_error("storage locked");
        store->stored = std::move(text);
    }
};

// Short limits so that timeout cases finish quickly.
inline GatewayApi::Options testOptions(const HttpsServer& server) {
    GatewayApi::Options options;
    options.extraCaPem = server.caPem();
    options.extraCaFile.clear();
    options.openTimeout = std::chrono::milliseconds(3000);
    options.responseTimeout = std::chrono::milliseconds(3000);
    options.connectTimeout = std::chrono::milliseconds(3000);
    return options;
}

inline std::string sessionJson(const std::string& access, const std::string& refresh) {
    nlohmann::ordered_json object;
    object["access_token"] = access;
    object["refresh_token"] = refresh;
    return object.dump();
}

inline QString storedSession(const std::string& access, const std::string& refresh) {
    return QString::fromStdString(sessionJson(access, refresh));
}

// Runs a task that must fail with an ApiException and hands the exception back.
template <typename T>
ApiException expectApiError(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const ApiException& error) {
        return error;
    }
    throw std::runtime_error("expected an ApiException");
}

}  // namespace kivo::test
