// Test switches of the stand-in extension: how it answers the host's messages, per method. The
// normal mode answers as the contract says; the others let tests watch the host cope with an
// extension that is late, silent, confused about its identity or broken.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <chrono>
#include <optional>

namespace kivo::tunnel {

enum class ReplyMode {
    Normal,     // the contract's reply, at once
    Late,       // the contract's reply, after the late delay
    Silent,     // no reply at all
    Nil,        // a reply without any bytes
    Empty,      // a reply of zero bytes
    Malformed,  // a reply that is not JSON
    Foreign,    // the contract's reply carrying another start's nonce
};

std::optional<ReplyMode> replyModeFromName(const QString& name);

class ReplyScript {
public:
    static constexpr auto kDefaultLateDelay = std::chrono::milliseconds(4000);

    // "*" names every method that has no mode of its own.
    void setMode(const QString& method, ReplyMode mode) { modes_.insert(method, mode); }
    ReplyMode modeFor(const QString& method) const;

    std::chrono::milliseconds lateDelay() const { return lateDelay_; }
    void setLateDelay(std::chrono::milliseconds delay) { lateDelay_ = delay; }

private:
    QHash<QString, ReplyMode> modes_;
    std::chrono::milliseconds lateDelay_ = kDefaultLateDelay;
};

// The reply as the mode shapes it; none when the mode sends no bytes.
std::optional<QByteArray> shapeReply(ReplyMode mode, const QByteArray& reply);

}  // namespace kivo::tunnel
