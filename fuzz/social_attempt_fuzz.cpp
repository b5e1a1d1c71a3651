// libFuzzer target for the social sign-in attempt read back from storage (SocialAuth::restore):
// one selector byte (bit 0: signed in, so only a linking attempt of that account may come back),
// then the stored text.
// Rules checked: a restored attempt is of the right kind and account, runs out within five
// minutes, and, stored again, comes back the same; a refused text is deleted from storage.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/social_attempt_fuzz/, replayed by the tests.
#include <QDateTime>
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/gateway_api.h"
#include "client/social_auth.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::check;
using Writes = std::vector<std::optional<QString>>;

const QString kAccount = QStringLiteral("0b7a5f64-3c2e-4d1a-9f00-5e6d7c8b9a01");

QCoro::Task<void> record(Writes* writes, std::optional<QString> text) {
    writes->push_back(std::move(text));
    co_return;
}

QCoro::Task<void> openNothing(QUrl) {
    co_return;
}

QDateTime now() {
    return QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
}

struct Client {
    Writes sessionWrites;
    Writes attemptWrites;
    std::unique_ptr<kivo::GatewayApi> api;
    std::unique_ptr<kivo::SocialAuth> auth;

    Client(bool signedIn, std::optional<QString> storedAttempt) {
        const std::optional<QString> session =
            signedIn ? std::optional<QString>(
                           QStringLiteral(R"({"access_token":"a","refresh_token":"r"})"))
                     : std::nullopt;
        api = std::make_unique<kivo::GatewayApi>(
            QUrl(QStringLiteral("https://api.kivo.test")),
            [session] { return kivo::fuzz::storedText(session); },
            [this](std::optional<QString> text) {
                return record(&sessionWrites, std::move(text));
            });
        check(!kivo::fuzz::runTask(api->restore()).error);
        check((api->session() != nullptr) == signedIn);
        kivo::SocialAuth::Clock clock{[] { return std::chrono::milliseconds(0); }, now};
        auth = std::make_unique<kivo::SocialAuth>(
            api.get(), openNothing, QStringLiteral("macos"),
            [storedAttempt] { return kivo::fuzz::storedText(storedAttempt); },
            [this](std::optional<QString> text) { return record(&attemptWrites, std::move(text)); },
            clock);
    }

    ~Client() {
        auth->dispose();
        auth.reset();
        api->close();
    }

    std::optional<kivo::SocialAttempt> restore(bool signedIn) {
        const auto outcome = kivo::fuzz::runTask(
            auth->restore(signedIn ? std::optional<QString>(kAccount) : std::nullopt));
        check(!outcome.error);
        return auth->attempt();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    kivo::fuzz::application();
    const bool signedIn = (data[0] & 1) != 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1,
                                           static_cast<qsizetype>(size - 1));
    std::optional<kivo::SocialAttempt> attempt;
    {
        Client client(signedIn, text);
        attempt = client.restore(signedIn);
        if (!attempt) {
            check(client.attemptWrites.size() == 1 && !client.attemptWrites.front());
            return 0;
        }
        check(client.attemptWrites.empty());
    }
    check(attempt->linking == signedIn);
    check(attempt->accountId == (signedIn ? std::optional<QString>(kAccount) : std::nullopt));
    const qint64 remaining = now().msecsTo(attempt->expiresAt);
    check(remaining > 0 && remaining <= 300000);
    check(attempt->deadline.count() == remaining);

    // Stored again, it comes back the same.
    const QString again = QString::fromStdString(attempt->toJson().dump());
    Client second(signedIn, again);
    const auto reread = second.restore(signedIn);
    check(reread.has_value());
    check(reread->provider == attempt->provider && reread->state == attempt->state &&
          reread->verifier == attempt->verifier && reread->nonce == attempt->nonce &&
          reread->clientId == attempt->clientId && reread->url == attempt->url &&
          reread->expiresAt == attempt->expiresAt && reread->accountId == attempt->accountId);
    return 0;
}
