#include "platform/control_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kivo::platform {

namespace {

// Read per wake-up at most, so that a peer that writes without pause cannot hold the loop.
constexpr qsizetype kReadChunk = 64 * 1024;
constexpr int kReadsPerWakeUp = 16;
// A listener whose queue is full is asked again after this long.
constexpr int kBusyRetryMs = 20;

// A notifier that may be the one whose signal is running: it goes quiet now and away later.
void retire(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

}  // namespace

ControlSocket::ControlSocket(QObject* parent) : QObject(parent) {}

ControlSocket::~ControlSocket() {
    readable_.reset();
    writable_.reset();
    closeDescriptor();
}

void ControlSocket::connectTo(const QString& name) {
    abort();
    address_ = QFile::encodeName(name);
    if (address_.isEmpty() || address_.size() + 1 > qsizetype(sizeof(sockaddr_un::sun_path))) {
        emit errorOccurred();
        return;
    }
    descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0) {
        emit errorOccurred();
        return;
    }
    tryConnect();
}

bool ControlSocket::tryConnect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: a leading zero byte, then the name without a terminator.
    std::memcpy(address.sun_path + 1, address_.constData(), static_cast<size_t>(address_.size()));
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address_.size());
    int result = 0;
    do {
        result = ::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        connectionOpened();
        return true;
    }
    if (errno == EAGAIN) {
        // Only this attempt is asked again: a later one may have reused the descriptor number.
        const quint64 attempt = attempt_;
        QTimer::singleShot(kBusyRetryMs, this, [this, attempt] {
            if (attempt_ == attempt && descriptor_ >= 0 && !connected_)
                tryConnect();
        });
        return false;
    }
    closeDescriptor();
    emit errorOccurred();
    return false;
}

void ControlSocket::connectionOpened() {
    connected_ = true;
    readable_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, &ControlSocket::receive);
    emit connected();
}

void ControlSocket::abort() {
    const bool wasConnected = connected_;
    closeDescriptor();
    received_.clear();
    if (wasConnected)
        emit disconnected();
}

QByteArray ControlSocket::readLine() {
    const qsizetype end = received_.indexOf('\n');
    const qsizetype length = end < 0 ? received_.size() : end + 1;
    QByteArray line = received_.left(length);
    received_.remove(0, length);
    return line;
}

void ControlSocket::write(const QByteArray& bytes) {
    if (!connected_ || bytes.isEmpty())
        return;
    const bool waiting = !unsent_.isEmpty();
    unsent_ += bytes;
    // What the socket takes now goes at once, without a trip through the loop for each line;
    // behind what waits already, it waits too.
    if (!waiting && sendUnsent() == Sending::done)
        return;
    // The rest is sent from the loop, as a local socket does; a failing write is reported from
    // there too, never from inside the caller's write.
    if (!writable_) {
        writable_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Write);
        connect(writable_.get(), &QSocketNotifier::activated, this, &ControlSocket::flush);
    }
    writable_->setEnabled(true);
}

ControlSocket::Sending ControlSocket::sendUnsent() {
    while (!unsent_.isEmpty()) {
        const ssize_t sent = ::send(descriptor_, unsent_.constData(),
                                    static_cast<size_t>(unsent_.size()), MSG_NOSIGNAL);
        if (sent > 0)
            unsent_.remove(0, sent);
        else if (errno == EAGAIN)
            return Sending::full;
        else if (errno != EINTR)
            return Sending::failed;
    }
    return Sending::done;
}

void ControlSocket::flush() {
    if (connected_) {
        switch (sendUnsent()) {
            case Sending::full:
                return;  // the notifier says when there is room again
            case Sending::failed:
                fail();
                return;
            case Sending::done:
                break;
        }
    }
    if (writable_)
        writable_->setEnabled(false);
}

void ControlSocket::receive() {
    const int descriptor = descriptor_;
    bool peerClosed = false;
    bool arrived = false;
    char chunk[kReadChunk];
    for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
        const ssize_t count = ::recv(descriptor, chunk, sizeof chunk, 0);
        if (count > 0) {
            received_.append(chunk, count);
            arrived = true;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        peerClosed = count == 0 || errno != EAGAIN;
        break;
    }
    const QPointer<ControlSocket> alive(this);
    if (arrived)
        emit readyRead();
    // The reader may have ended or replaced the connection.
    if (alive && peerClosed && connected_ && descriptor_ == descriptor)
        fail();
}

void ControlSocket::fail() {
    const bool wasConnected = connected_;
    closeDescriptor();
    const QPointer<ControlSocket> alive(this);
    emit errorOccurred();
    if (alive && wasConnected && descriptor_ < 0)
        emit disconnected();
}

void ControlSocket::closeDescriptor() {
    ++attempt_;
    retire(readable_);
    retire(writable_);
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    connected_ = false;
    unsent_.clear();
}

}  // namespace kivo::platform
