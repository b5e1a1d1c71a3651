#include "platform/ikev2_client.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <nlohmann/json.hpp>
#include "common/lazy_crypto.h"

#include "platform/ne_vpn_protocol.h"

namespace kivo::platform {

namespace {

namespace crypto = ::kivo::lazy::crypto;

}  // namespace

namespace {

using Json = nlohmann::ordered_json;

// Sessions end with the machine; a record from an earlier boot describes nothing that runs.
QString currentBoot() {
    // Gives an empty string when the file cannot be read; a record written and later read under
    // that same condition still matches.
    QFile file(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed())
                                          : QString();
}

// A server file larger than this is not read at all and counts as having no accounts.
constexpr qint64 kLargestServerFile = 256 * 1024;

// The salt is prepended to the password, so serverAccepts can recompute the same digest from the
// stored salt.
QByteArray passwordDigest(const QByteArray& salt, const QByteArray& password) {
    return QCryptographicHash::hash(salt + password, QCryptographicHash::Sha256);
}

// A file that is missing, oversized, not JSON or wrongly shaped yields an empty account list
// instead of throwing; parsing with exceptions off gives a value that fails is_object().
Json readServer(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestServerFile)
        return Json{{"accounts", Json::array()}};
    const QByteArray bytes = file.readAll();
    Json server = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!server.is_object() || !server.contains("accounts") || !server["accounts"].is_array())
        return Json{{"accounts", Json::array()}};
    return server;
}

// The index is the Phase enum's value (Connecting 0, Connected 1, Disconnecting 2), so this order
// must follow the enum's declaration, and only 0 to 2 may be passed.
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
    // Single-shot, so each follow() arms at most one next check.
    step_.setSingleShot(true);
    connect(&step_, &QTimer::timeout, this, &Ikev2Client::follow);
}

// An empty id makes follow() report Disconnected whatever the record says.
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
    // "until" must be an unsigned integer, so a negative or fractional value rejects the record;
    // "refused" is optional and counts only when it is exactly true.
    if (!text("boot") || !text("configuration") || !text("phase") || !json.contains("until") ||
        !json["until"].is_number_unsigned())
        return std::nullopt;
    if (QString::fromStdString(json["boot"].get<std::string>()) != currentBoot())
        return std::nullopt;
    Record record{QString::fromStdString(json["configuration"].get<std::string>()),
                  Phase::Connecting, json["until"].get<quint64>(),
                  json.value("refused", false) == true};
    const std::string phase = json["phase"].get<std::string>();
    // An unknown phase string rejects the whole record rather than being mapped to a phase.
    if (phase == phaseName(1))
        record.phase = Phase::Connected;
    else if (phase == phaseName(2))
        record.phase = Phase::Disconnecting;
    else if (phase != phaseName(0))
        return std::nullopt;
    return record;
}

// QSaveFile writes to a temporary file and puts it in place on commit, so another process reads
// either the old record or the new one; false if any step fails.
bool Ikev2Client::writeRecord(const Record& record) const {
    const Json json{{"boot", currentBoot().toStdString()},
                    {"configuration", record.configurationId.toStdString()},
                    {"phase", phaseName(static_cast<int>(record.phase))},
                    {"until", record.until},
                    {"refused", record.refused}};
    QSaveFile file(settings_.recordPath);
    const QByteArray bytes = QByteArray::fromStdString(json.dump());
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

void Ikev2Client::removeRecord() const {
    QFile::remove(settings_.recordPath);
}

// The pending timeout is cancelled first so that a deadline armed for the previous state cannot
// fire after the record has changed.
void Ikev2Client::follow() {
    step_.stop();
    auto record = readRecord();
    // A record for another configuration is not this client's session; Disconnected is reported
    // and the file is left alone.
    if (!record || configurationId_.isEmpty() || record->configurationId != configurationId_) {
        setStatus(NEVPNStatus::Disconnected);
        return;
    }
    const quint64 now = clock_->nowMilliseconds();
    // Checked before the Connecting to Connected promotion, so a refused session never shows as
    // Connected; the record is deleted and the refusal becomes the disconnect error.
    if (record->phase == Phase::Connecting && now >= record->until && record->refused) {
        removeRecord();
        setDisconnectError(NSError(NEVPNConnectionError::AuthenticationFailed,
                                   QStringLiteral("the VPN server refused the user name or "
                                                  "password")));
        setStatus(NEVPNStatus::Disconnected);
        return;
    }
    // The promotion is written back so that other processes see Connected; if the write fails, the
    // file keeps Connecting and the next follow() promotes it again.
    if (record->phase == Phase::Connecting && now >= record->until) {
        record->phase = Phase::Connected;
        writeRecord(*record);
    }
    if (record->phase == Phase::Disconnecting && now >= record->until) {
        removeRecord();
        setStatus(NEVPNStatus::Disconnected);
        return;
    }
    // Connected returns without arming the timer, because it has no deadline and lasts until
    // stop() or interrupt().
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
    // A timer takes an int of milliseconds: a far-away moment is reached in steps.
    constexpr quint64 longestStepMs = 60'000;
    // Here until is later than now, since past deadlines were handled above; for example, 300 000
    // ms left gives a 60 000 ms step, and the next follow() recomputes the remainder.
    step_.start(std::chrono::milliseconds(std::min(record->until - now, longestStepMs)));
}

// An empty reference never reaches the keychain, and an item with empty data counts as missing.
std::optional<QByteArray> Ikev2Client::readSecret(const QByteArray& reference) const {
    if (reference.isEmpty())
        return std::nullopt;
    SecItemQuery query;
    query.valuePersistentRef = reference;
    query.returnData = true;
    SecItemResult result;
    if (keychain_->SecItemCopyMatching(query, &result) != errSecSuccess || !result.data ||
        result.data->isEmpty())
        return std::nullopt;
    return *result.data;
}

// Each account gets a fresh 16-byte salt. Entries are appended without checking for duplicates, so
// a second call for the same server and user adds another password that is accepted too.
bool Ikev2Client::acceptAccount(const QString& server, const QString& username,
                                const QString& password) {
    Json accounts = readServer(settings_.serverPath)["accounts"];
    unsigned char salt[16];
    if (crypto::RAND_bytes(salt, sizeof salt) != 1)
        return false;
    const QByteArray saltBytes(reinterpret_cast<const char*>(salt), sizeof salt);
    accounts.push_back(
        Json{{"server", server.toStdString()},
             {"username", username.toStdString()},
             {"salt", saltBytes.toBase64().toStdString()},
             {"password_sha256",
              passwordDigest(saltBytes, password.toUtf8()).toBase64().toStdString()}});
    QSaveFile file(settings_.serverPath);
    const QByteArray bytes = QByteArray::fromStdString(Json{{"accounts", accounts}}.dump(2));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Restricts the file to owner read and write, since it holds password digests.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(bytes) == bytes.size() && file.commit();
}

// Every matching entry is tried, so any password stored for that server and user is accepted.
bool Ikev2Client::serverAccepts(const QString& server, const QString& username,
                                const QByteArray& password) const {
    const Json database = readServer(settings_.serverPath);
    for (const Json& account : database["accounts"]) {
        if (!account.is_object() || account.value("server", "") != server.toStdString() ||
            account.value("username", "") != username.toStdString())
            continue;
        const QByteArray salt =
            QByteArray::fromBase64(QByteArray::fromStdString(account.value("salt", "")));
        const QByteArray expected =
            QByteArray::fromBase64(QByteArray::fromStdString(account.value("password_sha256", "")));
        const QByteArray given = passwordDigest(salt, password);
        // CRYPTO_memcmp compares a fixed length in time that does not depend on where the bytes
        // differ, so sizes are matched first; a malformed stored digest of another size never
        // matches.
        if (expected.size() == given.size() &&
            crypto::CRYPTO_memcmp(expected.constData(), given.constData(), size_t(given.size())) ==
                0)
            return true;
    }
    return false;
}

// With extended authentication the password is returned; a shared secret is only checked for
// readability and gives an empty password; the certificate and none methods always throw.
QByteArray Ikev2Client::checkCredentials(const VpnConfiguration& configuration) const {
    const auto* ipsec = dynamic_cast<const NEVPNProtocolIPSec*>(configuration.protocol.get());
    if (!ipsec)
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the configuration has no IPsec or IKEv2 protocol"));
    if (ipsec->useExtendedAuthentication) {
        const auto password = readSecret(ipsec->passwordReference);
        if (ipsec->username.isEmpty() || !password)
            throw NSError(NEVPNError::ConnectionFailed,
                          QStringLiteral("the VPN password could not be read from the keychain"));
        return *password;
    }
    switch (ipsec->authenticationMethod) {
        case NEVPNIKEAuthenticationMethod::SharedSecret:
            if (!readSecret(ipsec->sharedSecretReference))
                throw NSError(
                    NEVPNError::ConnectionFailed,
                    QStringLiteral("the shared secret could not be read from the keychain"));
            // No stand-in server speaks shared-secret IPsec.
            return QByteArray();
        case NEVPNIKEAuthenticationMethod::Certificate:
            throw NSError(NEVPNError::ConfigurationInvalid,
                          QStringLiteral("no client certificate identity is available"));
        case NEVPNIKEAuthenticationMethod::None:
            throw NSError(NEVPNError::ConfigurationInvalid,
                          QStringLiteral("the configuration has no way to authenticate"));
    }
    // Reached only for a method value outside the enumerators handled above.
    throw NSError(NEVPNError::ConfigurationInvalid,
                  QStringLiteral("the authentication method is unknown"));
}

// follow() runs first so that an existing session of this configuration is never restarted: any
// status other than Disconnected returns without error.
void Ikev2Client::start(const VpnConfiguration& configuration, const QVariantMap&) {
    configurationId_ = configuration.id;
    follow();
    if (status() != NEVPNStatus::Disconnected)
        return;
    const QByteArray password = checkCredentials(configuration);
    // checkCredentials has already thrown unless the protocol is NEVPNProtocolIPSec, so this
    // downcast matches the object.
    const auto* ipsec = static_cast<const NEVPNProtocolIPSec*>(configuration.protocol.get());
    // The server names itself by the address asked for; an identity that differs, or an
    // account it does not know, fails the authentication at the end of the handshake.
    const bool accepted = ipsec->remoteIdentifier == ipsec->serverAddress &&
                          serverAccepts(ipsec->serverAddress, ipsec->username, password);
    // Cleared before the new session so that an earlier failure is not shown for it.
    clearDisconnectError();
    if (!writeRecord({configuration.id, Phase::Connecting,
                      clock_->nowMilliseconds() + quint64(settings_.handshake.count()), !accepted}))
        throw NSError(NEVPNError::ConfigurationReadWriteFailed,
                      QStringLiteral("the VPN session could not be recorded"));
    follow();
}

// Refreshes the status from the record first; a session that is already Disconnected or
// Disconnecting is left as it is.
void Ikev2Client::stop() {
    follow();
    if (status() != NEVPNStatus::Connecting && status() != NEVPNStatus::Connected &&
        status() != NEVPNStatus::Reasserting)
        return;
    // If the Disconnecting record cannot be written, the record is deleted instead, so follow()
    // reports Disconnected at once rather than leaving the old session running.
    if (!writeRecord({configurationId_, Phase::Disconnecting,
                      clock_->nowMilliseconds() + quint64(settings_.teardown.count())}))
        removeRecord();
    follow();
}

// Drops the session without a teardown phase; the follow() that comes after the removal reports
// Disconnected.
void Ikev2Client::interrupt() {
    follow();
    if (status() == NEVPNStatus::Disconnected)
        return;
    removeRecord();
    follow();
}

}  // namespace kivo::platform
