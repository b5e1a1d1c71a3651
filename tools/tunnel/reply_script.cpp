#include "tools/tunnel/reply_script.h"

#include <QUuid>
#include <nlohmann/json.hpp>
#include <utility>

namespace kivo::tunnel {

namespace {

const std::pair<const char*, ReplyMode> kModeNames[] = {
    {"normal", ReplyMode::Normal},   {"late", ReplyMode::Late},
    {"silent", ReplyMode::Silent},   {"nil", ReplyMode::Nil},
    {"empty", ReplyMode::Empty},     {"malformed", ReplyMode::Malformed},
    {"foreign", ReplyMode::Foreign},
};

QByteArray withForeignNonce(const QByteArray& reply) {
    auto document = nlohmann::ordered_json::parse(reply.begin(), reply.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return reply;
    document["nonce"] = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return QByteArray::fromStdString(document.dump());
}

}  // namespace

std::optional<ReplyMode> replyModeFromName(const QString& name) {
    for (const auto& [text, mode] : kModeNames)
        if (name == QLatin1String(text))
            return mode;
    return std::nullopt;
}

ReplyMode ReplyScript::modeFor(const QString& method) const {
    if (const auto found = modes_.constFind(method); found != modes_.constEnd())
        return *found;
    return modes_.value(QStringLiteral("*"), ReplyMode::Normal);
}

std::optional<QByteArray> shapeReply(ReplyMode mode, const QByteArray& reply) {
    switch (mode) {
        case ReplyMode::Normal:
        case ReplyMode::Late:
            return reply;
        case ReplyMode::Silent:
        case ReplyMode::Nil:
            return std::nullopt;
        case ReplyMode::Empty:
            return QByteArray();
        case ReplyMode::Malformed:
            return QByteArrayLiteral("{\"state\": connected");
        case ReplyMode::Foreign:
            return withForeignNonce(reply);
    }
    return reply;
}

}  // namespace kivo::tunnel
