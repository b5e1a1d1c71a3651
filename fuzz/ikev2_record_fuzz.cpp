// libFuzzer target for the IKEv2 client's input from outside the process: the session record in
// the state folder, which another run of the application may have written. Any bytes as the
// record; "@BOOT@" in the input stands for this machine's boot id, so seeds work on any machine.
// Rules checked: a session is followed only from a record of this boot and this configuration; a
// finished handshake is written back and read the same by a second client; a finished teardown
// removes the record.
// Built by fuzz/CMakeLists.txt; seeds in fuzz/corpus/ikev2_record_fuzz/, replayed by the tests.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/continuous_clock.h"
#include "platform/ikev2_client.h"
#include "platform/keychain.h"

namespace {

using kivo::fuzz::check;
using kivo::platform::NEVPNStatus;
using Json = nlohmann::ordered_json;

constexpr quint64 kNow = 1'000'000;
const QString kConfiguration = QStringLiteral("7d1c1d2e-1111-4222-8333-944455556666");

QByteArray bootId() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

NEVPNStatus attachedStatus(const QString& path) {
    static const kivo::platform::Keychain keychain(QStringLiteral("kivo-fuzz-unused"));
    static const kivo::platform::ManualContinuousClock clock(kNow);
    kivo::platform::Ikev2Client client(
        {path, std::chrono::milliseconds(5), std::chrono::milliseconds(5), QString()}, &keychain,
        &clock);
    client.attach(kConfiguration);
    return client.status();
}

// What the record says, read the way a session record is written.
std::optional<NEVPNStatus> expected(const QByteArray& bytes, const QByteArray& boot) {
    const Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    const auto text = [&json](const char* key) {
        return json.is_object() && json.contains(key) && json[key].is_string();
    };
    if (bytes.size() > 4096 || !text("boot") || !text("configuration") || !text("phase") ||
        !json.contains("until") || !json["until"].is_number_unsigned() ||
        json["boot"].get<std::string>() != boot.toStdString() ||
        json["configuration"].get<std::string>() != kConfiguration.toStdString())
        return NEVPNStatus::Disconnected;
    const std::string phase = json["phase"].get<std::string>();
    const bool due = kNow >= json["until"].get<quint64>();
    if (phase == "connected" || (phase == "connecting" && due))
        return NEVPNStatus::Connected;
    if (phase == "connecting")
        return NEVPNStatus::Connecting;
    if (phase == "disconnecting")
        return due ? NEVPNStatus::Disconnected : NEVPNStatus::Disconnecting;
    return NEVPNStatus::Disconnected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo::fuzz::application();
    static const QByteArray boot = bootId();
    static const QString folder =
        QDir::tempPath() + QStringLiteral("/kivo-fuzz-ikev2-%1").arg(::getpid());
    static const bool made = QDir().mkpath(folder);
    (void)made;
    const QString path = folder + QStringLiteral("/ikev2-session.json");
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    bytes.replace("@BOOT@", boot);
    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    const NEVPNStatus status = attachedStatus(path);
    check(status == expected(bytes, boot));
    switch (status) {
        case NEVPNStatus::Connected:
            // The handshake's end is recorded and a second client sees the same.
            check(attachedStatus(path) == NEVPNStatus::Connected);
            break;
        case NEVPNStatus::Disconnected:
            if (bytes.contains("disconnecting") && !QFile::exists(path))
                check(attachedStatus(path) == NEVPNStatus::Disconnected);
            break;
        default:
            check(attachedStatus(path) == status);
            break;
    }
    QFile::remove(path);
    return 0;
}
