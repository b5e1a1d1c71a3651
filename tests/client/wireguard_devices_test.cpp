// The device store against an in-memory secure storage, a scripted HTTPS service and a host key
// generator on a test VPN channel: the stored key record and its checks, registration, the paged
// listing and the private key hand-out.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/errors.h"
#include "client/native_vpn.h"
#include "client/storage_keys.h"
#include "client/wireguard_devices.h"
#include "client/wireguard_transport.h"
#include "https_server_fixture.h"
#include "leases_support_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;
using test::runTask;

// Two lower-case version 4 UUID accounts. The second is used where an answer names the wrong
// account.
const QString kAccount = QStringLiteral("0b7a5f64-3c2e-4d1a-9f00-5e6d7c8b9a01");
const QString kOtherAccount = QStringLiteral("6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
// Service paths for registration and for the paged listing. Requests are told apart by path.
const std::string kRegisterPath = "/api/v1/users/client-devices/register";
const std::string kListPath = "/api/v1/users/client-devices";
// Two well-formed public keys in padded standard base64, used as listed keys that differ from each
// other and from generated ones.
const std::string kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKeyB = "+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8=";

// Device identifiers in listing order.
std::string deviceId(int n) {
    // Pads n to two digits, so ids for 0 to 99 share one length and sort in the order of n, which
    // the cursor rules rely on. deviceId(7), for example, ends in 07.
    return "10000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") +
           std::to_string(n);
}

// A device entry as the service lists it: registered on macos with kKeyA unless the arguments say
// otherwise.
Json deviceJson(const std::string& account, const std::string& id, const std::string& key = kKeyA,
                const char* platform = "macos", const char* state = "registered") {
    return {{"account_id", account},
            {"device_id", id},
            {"platform", platform},
            {"public_key", key},
            {"state", state}};
}

// Returns "succeeded" or the ApiException code. Other exception types escape, which is why some
// tests use EXPECT_THROW instead.
std::string code(const std::function<void()>& action) {
    try {
        action();
        return "succeeded";
    } catch (const ApiException& error) {
        return error.code().toStdString();
    }
}

class WireGuardDevicesTest : public ::testing::Test {
protected:
    // The order matters. The API is signed in against the test server, the server is confirmed
    // serving, and the device store is built over the API, the channel and the storage callbacks.
    // Only then is the default registration route installed.
    void SetUp() override {
        api_ = test::signedInApi(server_.origin(), server_.caPem());
        awaitServing();
        devices_ = std::make_unique<WireGuardDevices>(*api_, vpn_, QStringLiteral("macos"),
                                                      storage_.reader(), storage_.writer());
        confirmRegistrations();
    }

    // The test server cannot be stopped before its accept loop runs (the stop would be lost and
    // its destructor would wait forever), so every test first sees one answer from it.
    void awaitServing() {
        try {
            // Any answer, even an error, shows the accept loop is running. Clearing the requests
            // afterwards keeps this ping out of the counts that tests check.
            runTask(api_->authorized(QStringLiteral("GET"), QStringLiteral("ping")));
        } catch (const ApiException&) {
        }
        server_.clearRequests();
    }

    // The service confirms whatever is registered.
    void confirmRegistrations() {
        // Echoes the posted body back with state set to registered, which is what the store
        // accepts as confirmation of the device it sent.
        server_.route("POST", kRegisterPath,
                      [](const httplib::Request& req, httplib::Response& res) {
                          Json device = Json::parse(req.body);
                          device["state"] = "registered";
                          res.set_content(device.dump(), "application/json");
                      });
    }

    QString recordKey(const QString& account = kAccount) const {
        // Builds the record key as "kivo.wireguard.", then the encoded server origin, then ".",
        // then the account, so the test can read and plant records directly.
        return QStringLiteral("kivo.wireguard.") + encodedOrigin(server_.origin()) + u'.' + account;
    }

    std::optional<Json> storedRecord() const {
        const auto text = storage_.value(recordKey());
        if (!text)
            return std::nullopt;
        // Returns nullopt when nothing is stored; unparsable stored text makes parse throw.
        return Json::parse(text->toStdString());
    }

    void storeRecord(const Json& record) {
        storage_.set(recordKey(), QString::fromStdString(record.dump()));
    }

    Json validRecord() const {
        // A record with exactly the four members the store keeps: device id deviceId(7), platform
        // macos, and a fresh key pair from the test helper.
        const WireGuardKeyPair pair = test::x25519KeyPair();
        return {{"device_id", deviceId(7)},
                {"platform", "macos"},
                {"private_key", pair.privateKey.toStdString()},
                {"public_key", pair.publicKey.toStdString()}};
    }

    // Every posted registration body in request order, including attempts the server refused.
    std::vector<Json> registerBodies() const {
        std::vector<Json> bodies;
        for (const auto& request : server_.requests()) {
            if (request.path == kRegisterPath)
                bodies.push_back(Json::parse(request.body));
        }
        return bodies;
    }

    // Answers the listing from pages keyed by the cursor ("" for the first page).
    void listPages(std::map<std::string, Json> pages) {
        // pages is captured by value, so the handler keeps its own copy after listPages returns. A
        // cursor with no page gets a 404 unknown_cursor answer.
        server_.route("GET", kListPath,
                      [pages](const httplib::Request& req, httplib::Response& res) {
                          const std::string cursor =
                              req.has_param("cursor") ? req.get_param_value("cursor") : "";
                          const auto page = pages.find(cursor);
                          if (page == pages.end()) {
                              res.status = 404;
                              res.set_content(R"({"error":"unknown_cursor"})", "application/json");
                              return;
                          }
                          res.set_content(page->second.dump(), "application/json");
                      });
    }

    static Json page(const std::vector<Json>& devices, Json nextCursor,
                     const QString& account = kAccount) {
        // A schema 1 listing page for the given account. A null nextCursor ends the listing.
        return {{"schema_version", 1},
                {"account_id", account.toStdString()},
                {"devices", devices},
                {"next_cursor", std::move(nextCursor)}};
    }

    // Members are constructed in this order and destroyed in reverse. devices_, built from api_,
    // vpn_ and storage_, is destroyed before them, and messenger_ exists before keys_ and vpn_ are
    // given its address.
    test::HttpsServer server_;
    std::unique_ptr<GatewayApi> api_;
    BinaryMessenger messenger_;
    test::HostKeyGenerator keys_{&messenger_};
    NativeVpn vpn_{&messenger_};
    test::MemoryStorage storage_;
    std::unique_ptr<WireGuardDevices> devices_;
};

// ---- registration ----

TEST_F(WireGuardDevicesTest, FirstRegistrationStoresANewIdentityAndRegistersIt) {
    // The first registration generates one key pair through the host channel and stores a
    // four-member record. It then posts the account, device id, platform and public key, with no
    // state member.
    const RegisteredDevice device = runTask(devices_->registerDevice(kAccount));

    const auto record = storedRecord();
    ASSERT_TRUE(record.has_value());
    // Exactly four members: the state the service returns is not stored.
    ASSERT_EQ(record->size(), 4U);
    const QString id = QString::fromStdString((*record)["device_id"].get<std::string>());
    EXPECT_TRUE(isLowerUuidV4(id));
    EXPECT_EQ((*record)["platform"], "macos");
    EXPECT_TRUE(validKeyText(QString::fromStdString((*record)["private_key"].get<std::string>())));
    EXPECT_EQ(device,
              (RegisteredDevice{kAccount, id, QStringLiteral("macos"),
                                QString::fromStdString((*record)["public_key"].get<std::string>()),
                                QStringLiteral("registered")}));

    const auto bodies = registerBodies();
    ASSERT_EQ(bodies.size(), 1U);
    EXPECT_EQ(bodies[0], (Json{{"account_id", kAccount.toStdString()},
                               {"device_id", id.toStdString()},
                               {"platform", "macos"},
                               {"public_key", (*record)["public_key"]}}));
    EXPECT_EQ(keys_.calls(), 1);

    // Later registrations reuse the stored identity; the key pair is never rotated.
    runTask(devices_->registerDevice(kAccount));
    // The second call reuses the stored identity, so there is no new key generation and the same
    // body is sent again.
    EXPECT_EQ(keys_.calls(), 1);
    EXPECT_EQ(registerBodies().at(1), bodies[0]);
    EXPECT_EQ(storedRecord(), record);
}

TEST_F(WireGuardDevicesTest, IdentityIsStoredBeforeTheServiceHearsOfIt) {
    // The service refuses the first post with 503.
    server_.reply("POST", kRegisterPath, 503, R"({"error":"service_unavailable"})");
    try {
        runTask(devices_->registerDevice(kAccount));
        FAIL() << "registration should fail";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), u"service_unavailable");
        EXPECT_EQ(error.status(), 503);
        // The error keeps the service's code and status and is tagged with the device_registration
        // category.
        EXPECT_EQ(error.category(), QStringLiteral("device_registration"));
    }
    // The record survives the failed post because it was written before sending. The retry
    // therefore sends the same device id and public key.
    const auto record = storedRecord();
    ASSERT_TRUE(record.has_value());

    confirmRegistrations();
    runTask(devices_->registerDevice(kAccount));
    const auto bodies = registerBodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(bodies[1]["device_id"], (*record)["device_id"]);
    EXPECT_EQ(bodies[1]["public_key"], (*record)["public_key"]);
}

TEST_F(WireGuardDevicesTest, ConcurrentRegistrationsCreateOneIdentity) {
    // Both tasks are created before either runs. Together they must produce one identity, one key
    // generation and two identical posts.
    auto first = devices_->registerDevice(kAccount);
    auto second = devices_->registerDevice(kAccount);
    const RegisteredDevice a = runTask(std::move(first));
    const RegisteredDevice b = runTask(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(keys_.calls(), 1);
    const auto bodies = registerBodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(bodies[0], bodies[1]);
}

TEST_F(WireGuardDevicesTest, RevokedDeviceLosesItsStoredIdentity) {
    runTask(devices_->registerDevice(kAccount));
    const auto before = storedRecord();
    // A device_revoked answer deletes the stored record. The next registration therefore creates a
    // new id and key pair, bringing key generations to two.
    server_.reply("POST", kRegisterPath, 403, R"({"error":"device_revoked"})");
    EXPECT_EQ(code([&] { runTask(devices_->registerDevice(kAccount)); }), "device_revoked");
    EXPECT_FALSE(storedRecord().has_value());

    confirmRegistrations();
    runTask(devices_->registerDevice(kAccount));
    const auto after = storedRecord();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE((*after)["device_id"], (*before)["device_id"]);
    EXPECT_NE((*after)["public_key"], (*before)["public_key"]);
    EXPECT_EQ(keys_.calls(), 2);
}

TEST_F(WireGuardDevicesTest, AnswersThatDoNotConfirmTheSentDeviceAreRefused) {
    // Each case changes one field of an otherwise confirming answer. Any mismatch with the device
    // sent, a state other than registered, a missing state, an unknown platform or a non-text id
    // gives invalid_response.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"revoked", [](Json& d) { d["state"] = "revoked"; }},
        {"other device", [](Json& d) { d["device_id"] = deviceId(99); }},
        {"other account", [](Json& d) { d["account_id"] = kOtherAccount.toStdString(); }},
        {"other key", [](Json& d) { d["public_key"] = kKeyB; }},
        {"other platform", [](Json& d) { d["platform"] = "windows"; }},
        {"unknown platform", [](Json& d) { d["platform"] = "linux"; }},
        {"unknown state", [](Json& d) { d["state"] = "pending"; }},
        {"state missing", [](Json& d) { d.erase("state"); }},
        {"id not text", [](Json& d) { d["device_id"] = 7; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        server_.route("POST", kRegisterPath,
                      [change](const httplib::Request& req, httplib::Response& res) {
                          Json device = Json::parse(req.body);
                          device["state"] = "registered";
                          change(device);
                          res.set_content(device.dump(), "application/json");
                      });
        // The first pass creates the identity and later passes reuse it. The record stays in place
        // after every refused answer.
        EXPECT_EQ(code([&] { runTask(devices_->registerDevice(kAccount)); }), "invalid_response");
        ASSERT_TRUE(storedRecord().has_value());
    }
    // One identity throughout: the refused answers never replaced the stored record.
    EXPECT_EQ(keys_.calls(), 1);
}

TEST_F(WireGuardDevicesTest, DamagedOrForeignRecordsAreRefusedAndKept) {
    const Json valid = validRecord();
    // Each case damages the valid record once: an extra or missing member, a platform other than
    // this store's macos, a key not in padded standard base64 or the form the case calls a zero
    // key, an id that is not a lower-case version 4 UUID, a non-text key, or a non-object.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"fifth member", [](Json& r) { r["created_at"] = "2024-01-01"; }},
        {"member missing", [](Json& r) { r.erase("platform"); }},
        {"platform ios", [](Json& r) { r["platform"] = "ios"; }},
        {"url-safe key",
         [](Json& r) { r["public_key"] = "-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8="; }},
        {"unpadded key", [](Json& r) { r["private_key"] = kKeyA.substr(0, 43); }},
        {"zero key", [](Json& r) { r["private_key"] = std::string(43, 'A') + "="; }},
        {"upper-case id", [](Json& r) { r["device_id"] = "10000000-0000-4000-8000-00000000000A"; }},
        {"id not a version 4 uuid",
         [](Json& r) { r["device_id"] = "10000000-0000-1000-8000-000000000007"; }},
        {"key not text", [](Json& r) { r["public_key"] = 32; }},
        {"not an object", [](Json& r) { r = Json::array({r}); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Json record = valid;
        change(record);
        storeRecord(record);
        const auto text = storage_.value(recordKey());
        // Two attempts show the refusal repeats. The store neither repairs, replaces nor deletes
        // the record, and localRegistered refuses it the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(code([&] { runTask(devices_->registerDevice(kAccount)); }),
                      "device_key_unavailable");
        }
        EXPECT_EQ(code([&] { runTask(devices_->localRegistered(kAccount)); }),
                  "device_key_unavailable");
        EXPECT_EQ(storage_.value(recordKey()), text);
    }
    // Unparsable text is refused with the same code and also left as it is.
    storage_.set(recordKey(), QStringLiteral("{not json"));
    EXPECT_EQ(code([&] { runTask(devices_->registerDevice(kAccount)); }), "device_key_unavailable");
    EXPECT_EQ(storage_.value(recordKey()), QStringLiteral("{not json"));

    // Across all the damaged cases, the store changed nothing in storage, generated no key and
    // posted nothing.
    EXPECT_TRUE(storage_.changes().isEmpty());
    EXPECT_EQ(keys_.calls(), 0);
    EXPECT_TRUE(registerBodies().empty());
}

TEST_F(WireGuardDevicesTest, MalformedHostKeysAreNeitherStoredNorSent) {
    // The host answers with a private key of the form the record cases call a zero key. The store
    // refuses it as device_key_unavailable.
    keys_.answerWith([] {
        Value::Map map;
        map.emplace_back(Value("private_key"), Value(QString(43, u'A') + u'='));
        map.emplace_back(Value("public_key"), Value(QString::fromStdString(kKeyA)));
        return Value(std::move(map));
    });
    EXPECT_EQ(code([&] { runTask(devices_->registerDevice(kAccount)); }), "device_key_unavailable");
    // An empty Value is not a map at all and surfaces as a PlatformException, which code() would
    // not catch.
    keys_.answerWith([] { return Value(); });
    EXPECT_THROW(runTask(devices_->registerDevice(kAccount)), PlatformException);
    // Neither bad host answer leaves a record or a post behind.
    EXPECT_FALSE(storedRecord().has_value());
    EXPECT_TRUE(registerBodies().empty());
}

TEST_F(WireGuardDevicesTest, AccountIdsOtherThanLowerCaseUuidsTouchNothing) {
    // Empty, upper-case, version 1, newline-suffixed and path-like accounts, each refused by all
    // three operations.
    for (const QString& account :
         {QString(), kAccount.toUpper(), QStringLiteral("0b7a5f64-3c2e-1d1a-9f00-5e6d7c8b9a01"),
          kAccount + u'\n', QStringLiteral("../../etc")}) {
        SCOPED_TRACE(account.toStdString());
        EXPECT_EQ(code([&] { runTask(devices_->registerDevice(account)); }), "invalid_response");
        EXPECT_EQ(code([&] { runTask(devices_->list(account)); }), "invalid_response");
        EXPECT_EQ(code([&] { runTask(devices_->localRegistered(account)); }), "invalid_response");
    }
    // The account is checked before any storage read or network request.
    EXPECT_EQ(storage_.reads, 0);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WireGuardDevicesTest, StorageFailuresBecomeOneCode) {
    storage_.failReads = true;
    EXPECT_EQ(code([&] { runTask(devices_->registerDevice(kAccount)); }),
              "secure_storage_unavailable");
    // Even with a default-constructed device, the storage read failure is what gets reported, not
    // a device mismatch.
    EXPECT_EQ(code([&] { runTask(devices_->privateKeyFor(kAccount, {})); }),
              "secure_storage_unavailable");
    storage_.failReads = false;
    // With reads working but writes failing, a new identity cannot be stored, so the registration
    // is never posted.
    storage_.failWrites = true;
    EXPECT_EQ(code([&] { runTask(devices_->registerDevice(kAccount)); }),
              "secure_storage_unavailable");
    EXPECT_TRUE(registerBodies().empty());

    // The chain goes on after failures.
    storage_.failWrites = false;
    // After the failures are switched off, the same store registers normally.
    EXPECT_NO_THROW(runTask(devices_->registerDevice(kAccount)));
}

// ---- listing ----

TEST_F(WireGuardDevicesTest, ListingFollowsCursorsToTheEnd) {
    const std::string account = kAccount.toStdString();
    // Page one ends at device 2 and names it as the cursor, page two ends at device 5, and page
    // three is empty with a null cursor, which ends the listing.
    listPages(
        {{"",
          page({deviceJson(account, deviceId(1)), deviceJson(account, deviceId(2))}, deviceId(2))},
         {deviceId(2), page({deviceJson(account, deviceId(5), kKeyB, "windows")}, deviceId(5))},
         {deviceId(5), page({}, nullptr)}});
    const QList<RegisteredDevice> devices = runTask(devices_->list(kAccount));
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0].deviceId.toStdString(), deviceId(1));
    EXPECT_EQ(devices[1].deviceId.toStdString(), deviceId(2));
    EXPECT_EQ(devices[2].deviceId.toStdString(), deviceId(5));
    EXPECT_EQ(devices[2].platform, u"windows");

    // The first request carries no cursor. Each later one passes the previous next_cursor as a
    // query parameter.
    std::vector<std::string> targets;
    for (const auto& request : server_.requests())
        targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{kListPath, kListPath + "?cursor=" + deviceId(2),
                                                 kListPath + "?cursor=" + deviceId(5)}));
}

TEST_F(WireGuardDevicesTest, PagingRules) {
    const std::string a = kAccount.toStdString();
    struct Case {
        const char* name;
        std::map<std::string, Json> pages;
        const char* expected;
    };
    // The cursor must be UUID text equal to the last device on its page, must sort after the
    // previous cursor, and must be null on an empty page. next_cursor must be present. A page of
    // another account, or of schema 2, gives account_changed. A foreign, revoked or zero-key
    // device gives invalid_response. Any failing page fails the whole listing.
    const std::vector<Case> cases = {
        {"cursor is not the last device",
         {{"", page({deviceJson(a, deviceId(1)), deviceJson(a, deviceId(2))}, deviceId(1))}},
         "invalid_response"},
        {"cursor does not sort after the previous",
         {{"", page({deviceJson(a, deviceId(3))}, deviceId(3))},
          {deviceId(3), page({deviceJson(a, deviceId(2))}, deviceId(2))}},
         "invalid_response"},
        {"cursor repeats",
         {{"", page({deviceJson(a, deviceId(3))}, deviceId(3))},
          {deviceId(3), page({deviceJson(a, deviceId(3))}, deviceId(3))}},
         "invalid_response"},
        {"empty page with a cursor", {{"", page({}, deviceId(3))}}, "invalid_response"},
        {"cursor not a uuid",
         {{"", page({deviceJson(a, deviceId(3))}, deviceId(3) + "x")}},
         "invalid_response"},
        {"cursor not text", {{"", page({deviceJson(a, deviceId(3))}, 3)}}, "invalid_response"},
        {"cursor missing",
         {{"", Json{{"schema_version", 1}, {"account_id", a}, {"devices", Json::array()}}}},
         "invalid_response"},
        {"empty page ends the listing", {{"", page({}, nullptr)}}, "succeeded"},
        {"page of another account", {{"", page({}, nullptr, kOtherAccount)}}, "account_changed"},
        {"schema 2",
         {{"", Json{{"schema_version", 2},
                    {"account_id", a},
                    {"devices", Json::array()},
                    {"next_cursor", nullptr}}}},
         "account_changed"},
        {"device of another account",
         {{"", page({deviceJson(kOtherAccount.toStdString(), deviceId(1))}, nullptr)}},
         "invalid_response"},
        {"revoked device",
         {{"", page({deviceJson(a, deviceId(1), kKeyA, "macos", "revoked")}, nullptr)}},
         "invalid_response"},
        {"device with a zero key",
         {{"", page({deviceJson(a, deviceId(1), std::string(43, 'A') + "=")}, nullptr)}},
         "invalid_response"},
        {"second page fails the whole listing",
         {{"", page({deviceJson(a, deviceId(1))}, deviceId(1))},
          {deviceId(1), page({}, nullptr, kOtherAccount)}},
         "account_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the listing route, so no pages carry over from the previous case.
        listPages(c.pages);
        EXPECT_EQ(code([&] { runTask(devices_->list(kAccount)); }), c.expected);
    }
}

TEST_F(WireGuardDevicesTest, DevicesThatAreNotAListOfObjectsAreATypeError) {
    const std::string a = kAccount.toStdString();
    // A devices value that is text, or a list holding a number, lets nlohmann's type_error through
    // list instead of an ApiException.
    for (const Json& devices : {Json("none"), Json::array({1})}) {
        listPages({{"", Json{{"schema_version", 1},
                             {"account_id", a},
                             {"devices", devices},
                             {"next_cursor", nullptr}}}});
        EXPECT_THROW(runTask(devices_->list(kAccount)), Json::type_error);
    }
}

// ---- the local device ----

TEST_F(WireGuardDevicesTest, LocalRegisteredFindsTheStoredDeviceAtTheService) {
    // With no stored record, the answer is none and nothing is requested.
    EXPECT_EQ(runTask(devices_->localRegistered(kAccount)), std::nullopt);
    EXPECT_TRUE(server_.requests().empty());

    const Json record = validRecord();
    storeRecord(record);
    const std::string a = kAccount.toStdString();
    const std::string key = record["public_key"].get<std::string>();
    // The stored device, id 7 with the record's key, is on the second page, so the listing must be
    // followed past the first page.
    listPages({{"", page({deviceJson(a, deviceId(3), kKeyB)}, deviceId(3))},
               {deviceId(3), page({deviceJson(a, deviceId(7), key)}, nullptr)}});
    const auto found = runTask(devices_->localRegistered(kAccount));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->deviceId.toStdString(), deviceId(7));

    // Unknown to the service (or revoked there): none, so the caller registers again.
    listPages({{"", page({deviceJson(a, deviceId(3), kKeyB)}, nullptr)}});
    EXPECT_EQ(runTask(devices_->localRegistered(kAccount)), std::nullopt);

    // Listed with another key or platform: the stored key is not this device's.
    listPages({{"", page({deviceJson(a, deviceId(7), kKeyB)}, nullptr)}});
    EXPECT_EQ(code([&] { runTask(devices_->localRegistered(kAccount)); }),
              "device_key_unavailable");
    // A listed device with the stored id but a different platform is refused in the same way as
    // one with a different key.
    listPages({{"", page({deviceJson(a, deviceId(7), key, "ios")}, nullptr)}});
    EXPECT_EQ(code([&] { runTask(devices_->localRegistered(kAccount)); }),
              "device_key_unavailable");
}

TEST_F(WireGuardDevicesTest, PrivateKeyOnlyForTheConfirmedDevice) {
    const Json record = validRecord();
    storeRecord(record);
    const RegisteredDevice device{kAccount, QString::fromStdString(deviceId(7)),
                                  QStringLiteral("macos"),
                                  QString::fromStdString(record["public_key"].get<std::string>()),
                                  QStringLiteral("registered")};
    // The private key is returned only when the account, device id, platform, public key and
    // registered state all match the stored record. Each case below changes one of them.
    EXPECT_EQ(runTask(devices_->privateKeyFor(kAccount, device)).toStdString(),
              record["private_key"].get<std::string>());

    const std::vector<std::pair<const char*, std::function<void(RegisteredDevice&)>>> cases = {
        {"other account", [](RegisteredDevice& d) { d.accountId = kOtherAccount; }},
        {"revoked", [](RegisteredDevice& d) { d.state = QStringLiteral("revoked"); }},
        {"other device",
         [](RegisteredDevice& d) { d.deviceId = QString::fromStdString(deviceId(8)); }},
        {"other key", [](RegisteredDevice& d) { d.publicKey = QString::fromStdString(kKeyB); }},
        {"other platform", [](RegisteredDevice& d) { d.platform = QStringLiteral("ios"); }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        RegisteredDevice other = device;
        change(other);
        EXPECT_EQ(code([&] { runTask(devices_->privateKeyFor(kAccount, other)); }),
                  "device_key_unavailable");
    }
    // Nothing stored: no key to hand out.
    test::MemoryStorage empty;
    // A store over empty storage has no record to compare with, so it gives no key.
    WireGuardDevices fresh(*api_, vpn_, QStringLiteral("macos"), empty.reader(), empty.writer());
    EXPECT_EQ(code([&] { runTask(fresh.privateKeyFor(kAccount, device)); }),
              "device_key_unavailable");
}

TEST(DeviceStorageKey, DifferentServicesUseDifferentKeys) {
    // encodedOrigin drops a trailing slash, keeps a non-default port, and percent-encodes ":" and
    // "/". Two services therefore never share a record key.
    EXPECT_EQ(encodedOrigin(QUrl(QStringLiteral("https://vpn.example.com"))),
              QStringLiteral("https%3A%2F%2Fvpn.example.com"));
    EXPECT_EQ(encodedOrigin(QUrl(QStringLiteral("https://127.0.0.1:8443/"))),
              QStringLiteral("https%3A%2F%2F127.0.0.1%3A8443"));
}

}  // namespace
}  // namespace kivo
