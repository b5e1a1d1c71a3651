// libFuzzer target for the session read back from storage at start-up (GatewayApi::restore):
// any text as the stored session.
// Rules checked: an accepted session holds exactly the two tokens of the text's object; a text
// that is refused is deleted from storage and leaves the client signed out.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/stored_session_fuzz/, replayed by the tests.
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/gateway_api.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::check;

QCoro::Task<void> record(std::vector<std::optional<QString>>* writes, std::optional<QString> text) {
    writes->push_back(std::move(text));
    co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo::fuzz::application();
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::vector<std::optional<QString>> writes;
    kivo::GatewayApi api(
        QUrl(QStringLiteral("https://api.kivo.test")),
        [text] { return kivo::fuzz::storedText(text); },
        [&writes](std::optional<QString> value) { return record(&writes, std::move(value)); });
    const auto outcome = kivo::fuzz::runTask(api.restore());
    check(!outcome.error);
    const auto session = api.session();
    if (!session) {
        check(writes.size() == 1 && !writes.front().has_value());
        return 0;
    }
    check(writes.empty());
    check(!session->accessToken.isEmpty() && !session->refreshToken.isEmpty());
    const auto object = nlohmann::ordered_json::parse(text.toStdString());
    check(object.at("access_token").get<std::string>() == session->accessToken.toStdString());
    check(object.at("refresh_token").get<std::string>() == session->refreshToken.toStdString());
    // What would be stored again reads back the same.
    const kivo::TokenSession again = kivo::TokenSession::fromJson(session->toJson());
    check(again.accessToken == session->accessToken && again.refreshToken == session->refreshToken);
    return 0;
}
