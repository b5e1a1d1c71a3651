// Errors of method-channel calls, as the caller sees them.
#pragma once

#include <QString>
#include <stdexcept>

#include "embedding/value.h"

namespace kivo {

// A failed channel call: the handler answered with an error envelope (or a local check of the
// caller refused the call). `code` is the machine code the other side chose.
class PlatformException : public std::runtime_error {
public:
    explicit PlatformException(QString code, QString message = {}, Value details = {})
        : std::runtime_error(("PlatformException(" + code + ")").toStdString()),
          code_(std::move(code)),
          message_(std::move(message)),
          details_(std::move(details)) {}
    const QString& code() const { return code_; }
    const QString& message() const { return message_; }
    const Value& details() const { return details_; }

private:
    QString code_;
    QString message_;
    Value details_;
};

// The other side has no handler for the channel, or its handler does not know the method.
class NotImplementedException : public std::runtime_error {
public:
    explicit NotImplementedException(const QString& what)
        : std::runtime_error(("not implemented: " + what).toStdString()) {}
};

// The messenger went away before the answer came: the window that asked is closing and what
// made the call may already be gone. Whoever awaits a call ends at once on it, touching nothing
// of its own, and passes it on.
class ChannelClosedException : public std::runtime_error {
public:
    ChannelClosedException() : std::runtime_error("the channel was closed") {}

protected:
    explicit ChannelClosedException(const char* what) : std::runtime_error(what) {}
};

// Something else a coroutine waited on went away with the window before it answered (the page
// stack, the service client, a platform call): the same ending as a closed channel, so
// everything that already stops quietly when the window closes stops here too.
class WindowClosedException : public ChannelClosedException {
public:
    explicit WindowClosedException(const char* what) : ChannelClosedException(what) {}
};

// Bytes that are not a valid encoding of the standard codec.
class CodecException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kivo
