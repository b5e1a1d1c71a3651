// libFuzzer target for the device key record read back from storage
// (WireGuardDevices::privateKeyFor, checked against this installation's registered device): any
// text as the stored record.
// Rules checked: a private key is handed out only from a record of exactly the four members that
// names the registered device, its public key and this platform, and it is a 32-byte key in
// canonical base64; every other text is "device_key_unavailable".
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/device_key_record_fuzz/, replayed by the
// tests.
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/native_vpn.h"
#include "client/wireguard_devices.h"
#include "embedding/binary_messenger.h"
#include "fuzz_support.h"

namespace {

using kivo::fuzz::check;
using Json = nlohmann::ordered_json;

const QString kAccount = QStringLiteral("0b7a5f64-3c2e-4d1a-9f00-5e6d7c8b9a01");

QCoro::Task<void> noWrite(QString, std::optional<QString>) {
    co_return;
}

QCoro::Task<void> noSessionWrite(std::optional<QString>) {
    co_return;
}

kivo::RegisteredDevice registered() {
    kivo::RegisteredDevice device;
    device.accountId = kAccount;
    device.deviceId = QStringLiteral("1c8b6e75-4d3f-4e2b-a011-6f7e8d9cab12");
    device.platform = QStringLiteral("macos");
    device.publicKey = QStringLiteral("ERERERERERERERERERERERERERERERERERERERERERE=");
    device.state = QStringLiteral("registered");
    return device;
}

std::string member(const Json& object, const char* key) {
    return object.at(key).get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo::fuzz::application();
    static auto* messenger = new kivo::BinaryMessenger;
    static auto* vpn = new kivo::NativeVpn(messenger);
    static auto* api = new kivo::GatewayApi(
        QUrl(QStringLiteral("https://api.kivo.test")),
        [] { return kivo::fuzz::storedText(std::nullopt); }, noSessionWrite);
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    kivo::WireGuardDevices devices(
        *api, *vpn, QStringLiteral("macos"),
        [text](QString) { return kivo::fuzz::storedText(text); }, noWrite);
    const kivo::RegisteredDevice device = registered();
    const auto outcome = kivo::fuzz::runTask(devices.privateKeyFor(kAccount, device));
    if (outcome.error) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const kivo::ApiException& error) {
            check(error.code() == QLatin1String("device_key_unavailable"));
        }
        return 0;
    }
    const QString key = *outcome.value;
    const Json object = Json::parse(text.toStdString());
    check(object.is_object() && object.size() == 4);
    check(member(object, "private_key") == key.toStdString());
    check(member(object, "device_id") == device.deviceId.toStdString());
    check(member(object, "public_key") == device.publicKey.toStdString());
    check(member(object, "platform") == "macos");
    const auto decoded =
        QByteArray::fromBase64Encoding(key.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    check(key.size() == 44 && decoded && (*decoded).size() == 32 &&
          QString::fromLatin1((*decoded).toBase64()) == key);
    return 0;
}
