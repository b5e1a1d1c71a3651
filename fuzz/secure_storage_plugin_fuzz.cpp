// libFuzzer target for the secure-storage plug-in's arguments: any bytes as one message on the
// storage channel, decoded by the standard codec and handled by the plug-in.
// No Secret Service is reachable from a fuzz run (the session bus address names nothing) and the
// service name is a throwaway one, so no call can reach a real keyring: a call whose arguments
// pass the checks fails as "secure_storage_unavailable", never as success.
// Rules checked: every message is answered once; "read", "write", "delete" and "keys" with
// missing, non-text or NUL-holding arguments are "invalid_argument"; other names are not
// implemented.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/secure_storage_plugin_fuzz/, replayed by the
// tests.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "embedding/binary_messenger.h"
#include "embedding/secure_storage.h"
#include "embedding/secure_storage_plugin.h"
#include "embedding/standard_codec.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::check;

bool textArgument(const kivo::Value& arguments, const char* name) {
    const kivo::Value* value = arguments.find(QString::fromLatin1(name));
    return value && value->isString() && !value->toString().contains(QChar(0));
}

// The answer the call must get: none for "not implemented", else the error code.
std::optional<QString> expectedCode(const QByteArray& bytes) {
    kivo::MethodCall call;
    try {
        call = kivo::StandardCodec::decodeMethodCall(bytes);
    } catch (const kivo::CodecException&) {
        return QStringLiteral("bad_message");
    }
    const QString& method = call.method;
    if (method != QLatin1String("read") && method != QLatin1String("write") &&
        method != QLatin1String("delete") && method != QLatin1String("keys"))
        return std::nullopt;
    const bool keyOk = method == QLatin1String("keys") || textArgument(call.arguments, "key");
    const bool valueOk = method != QLatin1String("write") || textArgument(call.arguments, "value");
    return keyOk && valueOk ? QString::fromLatin1(kivo::kSecureStorageUnavailable)
                            : QStringLiteral("invalid_argument");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    kivo::fuzz::application();
    static auto* messenger = [] {
        auto* made = new kivo::BinaryMessenger;
        kivo::registerSecureStoragePlugin(made, QStringLiteral("kivo-fuzz-throwaway"));
        return made;
    }();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    int answers = 0;
    QByteArray answer;
    messenger->send(kivo::SecureStorage::channelName(), bytes,
                    [&answers, &answer](const QByteArray& reply) {
                        ++answers;
                        answer = reply;
                    });
    check(kivo::fuzz::runUntil([&answers] { return answers > 0; }));
    kivo::fuzz::drainEvents();
    check(answers == 1);
    const std::optional<QString> expected = expectedCode(bytes);
    if (!expected) {
        check(answer.isEmpty());
        return 0;
    }
    check(!answer.isEmpty());
    const kivo::Envelope envelope = kivo::StandardCodec::decodeEnvelope(answer);
    check(!envelope.ok && envelope.code == *expected);
    return 0;
}
