#include "platform/ikev2_client.h"

#include <QFile>
#include <QSaveFile>
#include <nlohmann/json.hpp>

#include "platform/ne_vpn_protocol.h"

namespace kivo::platform {

namespace {

using Json = nlohmann::ordered_json;

// Sessions end with the machine; a record from an earlier boot describes nothing that runs.
QString currentBoot() {
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed())
                                          : QString();
}

const char* phaseName(int phase) {
    static const char* const names[] = {"connecting", "connected", "disconnecting"};
    return names[phase];
}

}  // namespace

Ikev2Client::Ikev2Client(Settings settings, const Keychain* keychain, const ContinuousClock* clock,
                         QObject* parent)
    : VpnConnectionBackend(parent),
      settings_(std::move(settings)),
      keychain_(keychain),
      clock_(clock) {
    step_.setSingleShot(true);
    connect(&step_, &QTimer::timeout, this, &Ikev2Client::follow);
}

void Ikev2Client::attach(const QString& configurationId) {
    configurationId_ = configurationId;
    follow();
}

std::optional<Ikev2Client::Record> Ikev2Client::readRecord() const {
    QFile file(settings_.recordPath);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    const Json json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    const auto text = [&json](const char* key) {
        return json.is_object() && json.contains(key) && json[key].is_string();
    };
    if (!text("boot") || !text("configuration") || !text("phase") || !json.contains("until") ||
        !json["until"].is_number_unsigned())
        return std::nullopt;
    if (QString::fromStdString(json["boot"].get<std::string>()) != currentBoot())
        return std::nullopt;
    Record record{QString::fromStdString(json["configuration"].get<std::string>()),
                  Phase::Connecting, json["until"].get<quint64>()};
    const std::string phase = json["phase"].get<std::string>();
    if (phase == phaseName(1))
        record.phase = Phase::Connected;
    else if (phase == phaseName(2))
        record.phase = Phase::Disconnecting;
    else if (phase != phaseName(0))
        return std::nullopt;
    return record;
}

bool Ikev2Client::writeRecord(const Record& record) const {
    const Json json{{"boot", currentBoot().toStdString()},
                    {"configuration", record.configurationId.toStdString()},
                    {"phase", phaseName(static_cast<int>(record.phase))},
                    {"until", record.until}};
    QSaveFile file(settings_.recordPath);
    const QByteArray bytes = QByteArray::fromStdString(json.dump());
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

void Ikev2Client::removeRecord() const {
    QFile::remove(settings_.recordPath);
}

void Ikev2Client::follow() {
    step_.stop();
    auto record = readRecord();
    if (!record || configurationId_.isEmpty() || record->configurationId != configurationId_) {
        setStatus(NEVPNStatus::Disconnected);
        return;
    }
    const quint64 now = clock_->nowMilliseconds();
    if (record->phase == Phase::Connecting && now >= record->until) {
        record->phase = Phase::Connected;
        writeRecord(*record);
    }
    if (record->phase == Phase::Disconnecting && now >= record->until) {
        removeRecord();
        setStatus(NEVPNStatus::Disconnected);
        return;
    }
    switch (record->phase) {
        case Phase::Connecting:
            setStatus(NEVPNStatus::Connecting);
            break;
        case Phase::Connected:
            setStatus(NEVPNStatus::Connected);
            return;
        case Phase::Disconnecting:
            setStatus(NEVPNStatus::Disconnecting);
            break;
    }
    step_.start(std::chrono::milliseconds(record->until - now));
}

bool Ikev2Client::readsSecret(const QByteArray& reference) const {
    if (reference.isEmpty())
        return false;
    SecItemQuery query;
    query.valuePersistentRef = reference;
    query.returnData = true;
    SecItemResult result;
    return keychain_->SecItemCopyMatching(query, &result) == errSecSuccess && result.data &&
           !result.data->isEmpty();
}

void Ikev2Client::checkCredentials(const VpnConfiguration& configuration) const {
    const auto* ipsec = dynamic_cast<const NEVPNProtocolIPSec*>(configuration.protocol.get());
    if (!ipsec)
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the configuration has no IPsec or IKEv2 protocol"));
    if (ipsec->useExtendedAuthentication) {
        if (ipsec->username.isEmpty() || !readsSecret(ipsec->passwordReference))
            throw NSError(NEVPNError::ConnectionFailed,
                          QStringLiteral("the VPN password could not be read from the keychain"));
        return;
    }
    switch (ipsec->authenticationMethod) {
        case NEVPNIKEAuthenticationMethod::SharedSecret:
            if (!readsSecret(ipsec->sharedSecretReference))
                throw NSError(
                    NEVPNError::ConnectionFailed,
                    QStringLiteral("the shared secret could not be read from the keychain"));
            return;
        case NEVPNIKEAuthenticationMethod::Certificate:
            throw NSError(NEVPNError::ConfigurationInvalid,
                          QStringLiteral("no client certificate identity is available"));
        case NEVPNIKEAuthenticationMethod::None:
            throw NSError(NEVPNError::ConfigurationInvalid,
                          QStringLiteral("the configuration has no way to authenticate"));
    }
}

void Ikev2Client::start(const VpnConfiguration& configuration, const QVariantMap&) {
    configurationId_ = configuration.id;
    follow();
    if (status() != NEVPNStatus::Disconnected)
        return;
    checkCredentials(configuration);
    if (!writeRecord({configuration.id, Phase::Connecting,
                      clock_->nowMilliseconds() + quint64(settings_.handshake.count())}))
        throw NSError(NEVPNError::ConfigurationReadWriteFailed,
                      QStringLiteral("the VPN session could not be recorded"));
    follow();
}

void Ikev2Client::stop() {
    follow();
    if (status() != NEVPNStatus::Connecting && status() != NEVPNStatus::Connected &&
        status() != NEVPNStatus::Reasserting)
        return;
    if (!writeRecord({configurationId_, Phase::Disconnecting,
                      clock_->nowMilliseconds() + quint64(settings_.teardown.count())}))
        removeRecord();
    follow();
}

void Ikev2Client::interrupt() {
    follow();
    if (status() == NEVPNStatus::Disconnected)
        return;
    removeRecord();
    follow();
}

}  // namespace kivo::platform
