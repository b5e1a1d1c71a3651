// Keeps slow and oversized clients from taking the service down.
//  - WorkerPool: httplib's task queue, growing a worker per waiting connection up to a cap, so
//    connections that sit idle or trickle cannot hold every worker while real requests wait.
//  - RequestWatchdog: watches each TLS connection through its SSL_CTX (record sizes and
//    directions) and shuts down the socket of a connection whose request head grows past its
//    size limit or whose request takes longer than its time limit to arrive; the worker serving
//    it then sees the connection end and is free again.
#pragma once

#include <openssl/ssl.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::gateway {

class WorkerPool : public httplib::TaskQueue {
public:
    explicit WorkerPool(std::size_t maxWorkers);
    ~WorkerPool() override;

    void enqueue(std::function<void()> task) override;
    // Runs what was queued, then joins every worker.
    void shutdown() override;

private:
    void work();

    const std::size_t maxWorkers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> workers_;
    std::size_t idleWorkers_ = 0;
    bool stopping_ = false;
};

class RequestWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    RequestWatchdog(std::size_t maxHeadBytes, Clock::duration maxReadTime);
    // Must outlive every SSL_CTX it watches and every connection made from them.
    ~RequestWatchdog();
    RequestWatchdog(const RequestWatchdog&) = delete;
    RequestWatchdog& operator=(const RequestWatchdog&) = delete;

    void watch(SSL_CTX* context);
    // The head of the connection's current request was read whole: its size stops counting.
    void headRead(const SSL* ssl);
    // The request was read whole and is being answered: its time stops counting.
    void requestRead(const SSL* ssl);

private:
    enum class Phase {
        betweenRequests,  // handshake, or waiting for the next request
        readingHead,      // the first bytes of a request arrived; size and time count
        readingBody,      // the head is complete; time counts
        answering,        // being handled or answered; nothing counts
        cut,              // shut down by the watchdog
    };
    struct Connection {
        int socket = -1;
        Phase phase = Phase::betweenRequests;
        std::size_t headBytes = 0;
        Clock::time_point started;
    };

    static void onMessage(int written, int version, int contentType, const void* bytes,
                          std::size_t length, SSL* ssl, void* self);
    static void onFree(void* parent, void* pointer, CRYPTO_EX_DATA* data, int index, long argl,
                       void* argp);
    void onRecord(SSL* ssl, bool written, std::size_t recordLength);
    void forget(const SSL* ssl);
    void cut(Connection& connection);
    void patrol();

    const std::size_t maxHeadBytes_;
    const Clock::duration maxReadTime_;
    int exIndex_ = -1;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<const SSL*, Connection> connections_;
    bool stopping_ = false;
    std::thread patrol_;
};

}  // namespace kivo::gateway
