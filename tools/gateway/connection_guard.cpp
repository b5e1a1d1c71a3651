#include "tools/gateway/connection_guard.h"

#include <sys/socket.h>

namespace kivo::gateway {

WorkerPool::WorkerPool(std::size_t maxWorkers) : maxWorkers_(maxWorkers) {}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::enqueue(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idleWorkers_ < tasks_.size() && workers_.size() < maxWorkers_)
        workers_.emplace_back([this] { work(); });
    wake_.notify_one();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable())
            worker.join();
    }
    workers_.clear();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idleWorkers_;
        if (tasks_.empty())
            return;  // stopping, and nothing left to run
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

namespace {

constexpr std::size_t kRecordHeaderLength = 5;
constexpr unsigned char kApplicationData = 23;
constexpr auto kPatrolInterval = std::chrono::milliseconds(200);

}  // namespace

RequestWatchdog::RequestWatchdog(std::size_t maxHeadBytes, Clock::duration maxReadTime)
    : maxHeadBytes_(maxHeadBytes), maxReadTime_(maxReadTime) {
    exIndex_ = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &RequestWatchdog::onFree);
    patrol_ = std::thread([this] { patrol(); });
}

RequestWatchdog::~RequestWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    patrol_.join();
}

void RequestWatchdog::watch(SSL_CTX* context) {
    SSL_CTX_set_msg_callback(context, &RequestWatchdog::onMessage);
    SSL_CTX_set_msg_callback_arg(context, this);
}

void RequestWatchdog::onMessage(int written, int, int contentType, const void* bytes,
                                std::size_t length, SSL* ssl, void* self) {
    if (contentType != SSL3_RT_HEADER || length < kRecordHeaderLength)
        return;
    const auto* header = static_cast<const unsigned char*>(bytes);
    // TLS 1.3 sends everything after the hello as application data records; a record read
    // while between requests starts a request only once the handshake is over.
    if (header[0] != kApplicationData)
        return;
    const std::size_t recordLength = (std::size_t{header[3]} << 8) | header[4];
    static_cast<RequestWatchdog*>(self)->onRecord(ssl, written != 0, recordLength);
}

void RequestWatchdog::onFree(void* parent, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    if (pointer)
        static_cast<RequestWatchdog*>(pointer)->forget(static_cast<const SSL*>(parent));
}

void RequestWatchdog::onRecord(SSL* ssl, bool written, std::size_t recordLength) {
    std::lock_guard lock(mutex_);
    auto [at, added] = connections_.try_emplace(ssl);
    Connection& connection = at->second;
    if (added) {
        connection.socket = SSL_get_fd(ssl);
        SSL_set_ex_data(ssl, exIndex_, this);  // so that SSL_free tells us it is gone
    }
    if (connection.phase == Phase::cut)
        return;
    if (written) {
        // An interim answer ("100 Continue") leaves the request being read.
        if (connection.phase == Phase::answering)
            connection.phase = Phase::betweenRequests;
        return;
    }
    if (!SSL_is_init_finished(ssl))
        return;
    if (connection.phase == Phase::betweenRequests) {
        connection.phase = Phase::readingHead;
        connection.headBytes = 0;
        connection.started = Clock::now();
    }
    if (connection.phase != Phase::readingHead)
        return;
    connection.headBytes += kRecordHeaderLength + recordLength;
    if (connection.headBytes > maxHeadBytes_)
        cut(connection);
}

void RequestWatchdog::headRead(const SSL* ssl) {
    std::lock_guard lock(mutex_);
    const auto at = connections_.find(ssl);
    if (at != connections_.end() && at->second.phase == Phase::readingHead)
        at->second.phase = Phase::readingBody;
}

void RequestWatchdog::requestRead(const SSL* ssl) {
    std::lock_guard lock(mutex_);
    const auto at = connections_.find(ssl);
    if (at != connections_.end() && at->second.phase != Phase::cut)
        at->second.phase = Phase::answering;
}

void RequestWatchdog::forget(const SSL* ssl) {
    // Called from SSL_free, before the library closes the socket: once this returns, the
    // socket number is never touched again, so a reused number cannot be cut by mistake.
    std::lock_guard lock(mutex_);
    connections_.erase(ssl);
}

void RequestWatchdog::cut(Connection& connection) {
    connection.phase = Phase::cut;
    if (connection.socket >= 0)
        ::shutdown(connection.socket, SHUT_RDWR);
}

void RequestWatchdog::patrol() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kPatrolInterval, [this] { return stopping_; })) {
        const auto now = Clock::now();
        for (auto& [ssl, connection] : connections_) {
            const bool reading =
                connection.phase == Phase::readingHead || connection.phase == Phase::readingBody;
            if (reading && now - connection.started > maxReadTime_)
                cut(connection);
        }
    }
}

}  // namespace kivo::gateway
