#include "client/wireguard_devices.h"
#include "embedding/channel_errors.h"

#include <QByteArray>
#include <exception>
#include <string>

#include "client/errors.h"
#include "client/gateway_api.h"
#include "client/native_vpn.h"
#include "client/storage_keys.h"
#include "client/wireguard_transport.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

const QString kRegisteredState = QStringLiteral("registered");

[[noreturn]] void fail(const char* code) {
    throw ApiException(QString::fromLatin1(code));
}

std::optional<QString> stringMember(const Json& object, const char* name) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get_ref<const std::string&>());
}

bool isKnownPlatform(const QString& platform) {
    return platform == u"android" || platform == u"ios" || platform == u"macos" ||
           platform == u"windows";
}

// A JSON type error, for answers whose shape is wrong at a level the service contract fixes
// (the same failure a typed read of the member would raise).
[[noreturn]] void typeError(const char* what) {
    throw Json::type_error::create(302, what, static_cast<const Json*>(nullptr));
}

struct DevicePage {
    QList<RegisteredDevice> devices;
    std::optional<QString> nextCursor;
};

// One page of the device listing, checked against the account asked for and the cursor that
// fetched it.
DevicePage readDevicePage(const Json& page, const QString& accountId,
                          const std::optional<QString>& previousCursor) {
    const auto pageAccount = stringMember(page, "account_id");
    const auto schema = page.find("schema_version");
    const bool schemaOne = schema != page.end() && schema->is_number_integer() && *schema == 1;
    if (pageAccount != accountId || !schemaOne)
        fail("account_changed");

    const auto devices = page.find("devices");
    if (devices == page.end() || !devices->is_array())
        typeError("devices must be a list");
    DevicePage result;
    for (const Json& entry : *devices) {
        if (!entry.is_object())
            typeError("a device must be an object");
        RegisteredDevice device = RegisteredDevice::fromJson(entry);
        if (device.accountId != accountId || device.state != kRegisteredState) {
            fail("invalid_response");
        }
        result.devices.append(std::move(device));
    }

    const auto next = page.find("next_cursor");
    if (next == page.end() || !(next->is_null() || next->is_string()))
        fail("invalid_response");
    if (next->is_null())
        return result;
    const QString cursor = QString::fromStdString(next->get<std::string>());
    const bool follows = !previousCursor || *previousCursor < cursor;
    if (!isLowerUuidV4(cursor) || result.devices.isEmpty() ||
        result.devices.last().deviceId != cursor || !follows) {
        fail("invalid_response");
    }
    result.nextCursor = cursor;
    return result;
}

}  // namespace

RegisteredDevice RegisteredDevice::fromJson(const Json& object) {
    RegisteredDevice device;
    const auto accountId = stringMember(object, "account_id");
    const auto deviceId = stringMember(object, "device_id");
    const auto platform = stringMember(object, "platform");
    const auto publicKey = stringMember(object, "public_key");
    const auto state = stringMember(object, "state");
    if (!accountId || !deviceId || !platform || !publicKey || !state)
        fail("invalid_response");
    if (!isLowerUuidV4(*accountId) || !isLowerUuidV4(*deviceId) || !isKnownPlatform(*platform) ||
        !validKeyText(*publicKey) || (*state != kRegisteredState && *state != u"revoked")) {
        fail("invalid_response");
    }
    return {*accountId, *deviceId, *platform, *publicKey, *state};
}

WireGuardDevices::WireGuardDevices(GatewayApi& api, const NativeVpn& vpn, QString platform,
                                   StorageRead read, StorageWriteOrDelete write)
    : api_(api),
      vpn_(vpn),
      platform_(std::move(platform)),
      read_(std::move(read)),
      write_(std::move(write)),
      encodedOrigin_(encodedOrigin(api.baseUrl())) {}

QString WireGuardDevices::_key(const QString& accountId) const {
    if (!isLowerUuidV4(accountId))
        fail("invalid_response");
    return QStringLiteral("kivo.wireguard.") + encodedOrigin_ + u'.' + accountId;
}

WireGuardDevices::KeyRecord WireGuardDevices::_parseRecord(const QString& text) const {
    Json object;
    try {
        object = Json::parse(text.toStdString());
    } catch (const Json::exception&) {
        fail("device_key_unavailable");
    }
    if (!object.is_object() || object.size() != 4)
        fail("device_key_unavailable");
    const auto deviceId = stringMember(object, "device_id");
    const auto platform = stringMember(object, "platform");
    const auto privateKey = stringMember(object, "private_key");
    const auto publicKey = stringMember(object, "public_key");
    if (!deviceId || !platform || !privateKey || !publicKey || !isLowerUuidV4(*deviceId) ||
        *platform != platform_ || !validKeyText(*privateKey) || !validKeyText(*publicKey)) {
        fail("device_key_unavailable");
    }
    return {*deviceId, *platform, *privateKey, *publicKey};
}

QCoro::Task<std::optional<WireGuardDevices::KeyRecord>> WireGuardDevices::_read(QString key) {
    std::optional<QString> text;
    try {
        text = co_await read_(key);
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        fail("secure_storage_unavailable");
    }
    if (!text)
        co_return std::nullopt;
    co_return _parseRecord(*text);
}

QCoro::Task<void> WireGuardDevices::_write(QString key, std::optional<QString> text) {
    try {
        co_await write_(key, std::move(text));
    } catch (const ChannelClosedException&) {
        throw;  // the window is closing: nothing here may run
    } catch (...) {
        fail("secure_storage_unavailable");
    }
}

QCoro::Task<WireGuardDevices::KeyRecord> WireGuardDevices::_newRecord(QString key) {
    const WireGuardKeyPair pair = co_await vpn_.generateWireGuardKey();
    if (!validKeyText(pair.privateKey) || !validKeyText(pair.publicKey)) {
        fail("device_key_unavailable");
    }
    KeyRecord record{newUuid4(), platform_, pair.privateKey, pair.publicKey};
    Json stored = Json::object();
    stored["device_id"] = record.deviceId.toStdString();
    stored["platform"] = record.platform.toStdString();
    stored["private_key"] = record.privateKey.toStdString();
    stored["public_key"] = record.publicKey.toStdString();
    // Stored before the service hears of it, so a failed registration retries the same identity.
    co_await _write(key, QString::fromStdString(stored.dump()));
    co_return record;
}

QCoro::Task<RegisteredDevice> WireGuardDevices::registerDevice(QString accountId) {
    return chain_.run<RegisteredDevice>([this, accountId] { return _registerNow(accountId); });
}

QCoro::Task<RegisteredDevice> WireGuardDevices::_registerNow(QString accountId) {
    const QString key = _key(accountId);
    std::optional<KeyRecord> stored = co_await _read(key);
    if (!stored)
        stored = co_await _newRecord(key);
    const KeyRecord record = *stored;

    Json body = Json::object();
    body["account_id"] = accountId.toStdString();
    body["device_id"] = record.deviceId.toStdString();
    body["platform"] = record.platform.toStdString();
    body["public_key"] = record.publicKey.toStdString();

    Json answer;
    std::exception_ptr revoked;
    try {
        answer = co_await api_.authorized(QStringLiteral("POST"),
                                          QStringLiteral("client-devices/register"), body);
    } catch (const ApiException& error) {
        if (error.code() != u"device_revoked")
            throw;
        revoked = std::current_exception();
    }
    if (revoked) {
        // The service will never take this identity again: the next attempt makes a new one.
        co_await _write(key, std::nullopt);
        std::rethrow_exception(revoked);
    }

    const RegisteredDevice device = RegisteredDevice::fromJson(answer);
    if (device.accountId != accountId || device.deviceId != record.deviceId ||
        device.publicKey != record.publicKey || device.platform != record.platform ||
        device.state != kRegisteredState) {
        fail("invalid_response");
    }
    co_return device;
}

QCoro::Task<std::optional<WireGuardDevices::KeyRecord>> WireGuardDevices::_readSerialised(
    QString accountId) {
    const QString key = _key(accountId);
    return chain_.run<std::optional<KeyRecord>>([this, key] { return _read(key); });
}

QCoro::Task<QList<RegisteredDevice>> WireGuardDevices::list(QString accountId) {
    _key(accountId);
    QList<RegisteredDevice> devices;
    std::optional<QString> cursor;
    for (;;) {
        const QString path = cursor ? QStringLiteral("client-devices?cursor=") + *cursor
                                    : QStringLiteral("client-devices");
        const Json page = co_await api_.authorized(QStringLiteral("GET"), path, std::nullopt);
        DevicePage read = readDevicePage(page, accountId, cursor);
        devices += read.devices;
        if (!read.nextCursor)
            co_return devices;
        cursor = read.nextCursor;
    }
}

QCoro::Task<std::optional<RegisteredDevice>> WireGuardDevices::localRegistered(QString accountId) {
    const std::optional<KeyRecord> record = co_await _readSerialised(accountId);
    if (!record)
        co_return std::nullopt;
    const QList<RegisteredDevice> devices = co_await list(accountId);
    for (const RegisteredDevice& device : devices) {
        if (device.deviceId != record->deviceId)
            continue;
        if (device.publicKey != record->publicKey || device.platform != record->platform) {
            fail("device_key_unavailable");
        }
        co_return device;
    }
    co_return std::nullopt;
}

QCoro::Task<QString> WireGuardDevices::privateKeyFor(QString accountId, RegisteredDevice device) {
    const std::optional<KeyRecord> record = co_await _readSerialised(accountId);
    if (!record || device.accountId != accountId || device.state != kRegisteredState ||
        record->deviceId != device.deviceId || record->publicKey != device.publicKey ||
        record->platform != device.platform) {
        fail("device_key_unavailable");
    }
    co_return record->privateKey;
}

}  // namespace kivo
