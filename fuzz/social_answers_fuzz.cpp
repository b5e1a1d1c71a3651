// libFuzzer target for the readers of the service's social sign-in answers: the provider list,
// the account's links, the "not yet" and link answers of a poll, and the tokens of a finished
// sign-in (taken by GatewayApi::acceptSocialLogin).
// Input: one selector byte (which answer), then the answer's JSON text.
// Rules checked: a refused answer is "invalid_response" and nothing else; an accepted provider
// map holds each provider the answer names once, with the answer's own flag; accepted tokens
// become the session exactly.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/social_answers_fuzz/, replayed by the tests.
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/social_auth.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::check;
using Json = nlohmann::ordered_json;

template <typename Read>
void refusesOnlyAsInvalid(Read read) {
    try {
        read();
    } catch (const kivo::ApiException& error) {
        check(error.code() == QLatin1String("invalid_response"));
    }
}

// Every provider in the map is named once in `list`, with the flag the map holds.
void checkFlags(const kivo::SocialProviderMap& flags, const Json& list, const char* flagKey) {
    for (const auto& [provider, flag] : flags) {
        int named = 0;
        for (const Json& entry : list) {
            if (entry.at("provider").get<std::string>() !=
                kivo::socialProviderName(provider).toStdString())
                continue;
            ++named;
            const auto member = entry.find(flagKey);
            check(flag == (member != entry.end() && member->get<bool>()));
        }
        check(named == 1);
    }
}

QCoro::Task<void> noWrite(std::optional<QString>) {
    co_return;
}

void acceptTokens(const Json& answer) {
    kivo::GatewayApi api(
        QUrl(QStringLiteral("https://api.kivo.test")),
        [] { return kivo::fuzz::storedText(std::nullopt); }, noWrite);
    const quint64 generation = api.beginSocialLogin();
    const auto outcome = kivo::fuzz::runTask(api.acceptSocialLogin(answer, generation));
    if (outcome.error) {
        refusesOnlyAsInvalid([&] { std::rethrow_exception(outcome.error); });
        check(!api.session());
        return;
    }
    const auto session = api.session();
    check(session && !session->accessToken.isEmpty() && !session->refreshToken.isEmpty());
    check(answer.at("access_token").get<std::string>() == session->accessToken.toStdString());
    check(answer.at("refresh_token").get<std::string>() == session->refreshToken.toStdString());
    api.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    kivo::fuzz::application();
    // The service's answers reach the readers as one JSON object.
    const Json answer = Json::parse(data + 1, data + size, nullptr, false);
    if (!answer.is_object())
        return 0;
    const auto google = kivo::SocialProvider::google;
    switch (data[0] % 6) {
        case 0:
            refusesOnlyAsInvalid([&] {
                const auto flags = kivo::readSocialProviders(answer, QStringLiteral("macos"));
                check(answer.at("platform") == "macos");
                checkFlags(flags, answer.at("providers"), "browser_enabled");
            });
            break;
        case 1:
            refusesOnlyAsInvalid([&] {
                const auto flags = kivo::readSocialLinks(answer);
                checkFlags(flags, answer.at("links"), "linked");
            });
            break;
        case 2:
            refusesOnlyAsInvalid([&] {
                kivo::checkSocialPendingAnswer(answer);
                check(answer.size() == 2 && answer.at("retry_after") == 5);
            });
            break;
        case 3:
        case 4: {
            const bool linked = data[0] % 6 == 3;
            refusesOnlyAsInvalid([&] {
                kivo::checkSocialLinkAnswer(answer, google, linked);
                check(answer.size() == 2 && answer.at("provider") == "google" &&
                      answer.at("linked") == linked);
            });
            break;
        }
        default:
            acceptTokens(answer);
            break;
    }
    return 0;
}
