// libFuzzer target for the reader of the service's answer bodies: the object of a success, the
// error code of a failure, the recovery offer of a login pending deletion.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/api_answer_fuzz/, replayed by the tests.
// The first byte picks the status and the path, the rest is the body.
#include <QRegularExpression>
#include <cstddef>
#include <cstdint>

#include "client/errors.h"
#include "client/gateway_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const int statuses[] = {200, 400, 401, 403, 404, 409, 429, 500};
    const int status = statuses[data[0] & 7];
    const QString path = (data[0] & 8) ? QStringLiteral("login") : QStringLiteral("config");
    const QByteArray body(reinterpret_cast<const char*>(data + 1),
                          static_cast<qsizetype>(size - 1));
    static const QRegularExpression code(QStringLiteral("\\A[a-z_]{1,64}\\z"));
    try {
        const auto object = kivo::readAnswerBody(path, status, body);
        if (!object.is_object() || status >= 300)
            __builtin_trap();
    } catch (const kivo::AccountRecoveryRequired& offer) {
        if (status != 409 || path != QLatin1String("login"))
            __builtin_trap();
    } catch (const kivo::ApiException& error) {
        // Every code that reaches a screen is one the lookup table can hold.
        if (!code.match(error.code()).hasMatch())
            __builtin_trap();
    }
    return 0;
}
