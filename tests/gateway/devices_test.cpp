// Device registration, revocation and the cursor-paged listing.
#include "gateway_fixture.h"

#include <QByteArray>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>

namespace kivo::gateway::test {
namespace {

// QUuid writes lower-case hex, the form the gateway accepts as a device id.
std::string newDeviceId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// 32 bytes of one value encoded as standard padded base64, 44 characters ending in one '='.
std::string keyOf(char fill) {
    return QByteArray(32, fill).toBase64().toStdString();
}

class GatewayDevices : public ::testing::Test {
protected:
    GatewayProcess gateway;
    Tokens tokens = gateway.login();
    // Derived from tokens, so it must stay declared after tokens, which in turn follows gateway.
    std::string accountId = gateway.accountIdOf(tokens);

    Answer registerDevice(const std::string& deviceId, const std::string& key,
                          const std::string& platform = "macos") {
        return gateway.post("client-devices/register",
                            {{"account_id", accountId},
                             {"device_id", deviceId},
                             {"platform", platform},
                             {"public_key", key}},
                            tokens.access);
    }

    // Follows next_cursor until it is null or a page fails; the guard of 100 requests ends a
    // cursor chain that never ends.
    std::vector<Json> pages() {
        std::vector<Json> out;
        std::string path = "client-devices";
        for (int guard = 0; guard < 100; ++guard) {
            const Answer page = gateway.get(path, tokens.access);
            EXPECT_EQ(page.status, 200) << page.body;
            out.push_back(page.json);
            if (page.status != 200 || page.json["next_cursor"].is_null())
                break;
            path = "client-devices?cursor=" + page.json["next_cursor"].get<std::string>();
        }
        return out;
    }
};

TEST_F(GatewayDevices, RegistrationAnswersTheDeviceAndIsIdempotent) {
    const std::string id = newDeviceId();
    const Answer first = registerDevice(id, keyOf('\x11'));
    ASSERT_EQ(first.status, 200) << first.body;
    // The answer echoes every member sent, plus the state.
    EXPECT_EQ(first.json, Json({{"account_id", accountId},
                                {"device_id", id},
                                {"platform", "macos"},
                                {"public_key", keyOf('\x11')},
                                {"state", "registered"}}));
    // Registering the same id with the same key again answers the same device.
    EXPECT_EQ(registerDevice(id, keyOf('\x11')).json, first.json);

    // The same id with another key is a conflict.
    const Answer otherKey = registerDevice(id, keyOf('\x22'));
    EXPECT_EQ(otherKey.status, 409);
    EXPECT_EQ(otherKey.error(), "device_conflict");

    // Another account cannot take the identifier over.
    gateway.createAccount({{"email", "other@kivo.test"}, {"password", "other-password"}});
    const Tokens other = gateway.login("other@kivo.test", "other-password");
    const Answer foreign = gateway.post("client-devices/register",
                                        {{"account_id", gateway.accountIdOf(other)},
                                         {"device_id", id},
                                         {"platform", "macos"},
                                         {"public_key", keyOf('\x11')}},
                                        other.access);
    EXPECT_EQ(foreign.status, 409);
}

TEST_F(GatewayDevices, RegistrationRefusesMalformedMembers) {
    const std::string key = keyOf('\x33');
    const std::string urlSafe =
        QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding).toStdString();
    // Drops the trailing '=' of the 44-character key.
    const std::string unpadded = key.substr(0, 43);
    struct Case {
        std::string deviceId, platform, publicKey, error;
    } cases[] = {
        {"not-a-uuid", "macos", key, "invalid_device_id"},
        {"6F9619FF-8B86-4011-B42D-00C04FC964FF", "macos", key, "invalid_device_id"},
        {newDeviceId(), "linux", key, "unsupported_platform"},
        {newDeviceId(), "macos", keyOf('\0'), "invalid_public_key"},
        {newDeviceId(), "macos", urlSafe, "invalid_public_key"},
        {newDeviceId(), "macos", unpadded, "invalid_public_key"},
        {newDeviceId(), "macos", QByteArray(31, 'a').toBase64().toStdString(),
         "invalid_public_key"},
    };
    for (const auto& c : cases) {
        const Answer answer = registerDevice(c.deviceId, c.publicKey, c.platform);
        EXPECT_EQ(answer.status, 400) << c.deviceId << " " << c.publicKey;
        EXPECT_EQ(answer.error(), c.error) << c.deviceId << " " << c.publicKey;
    }
    // An account_id other than the token's own is refused with 403.
    const Answer mismatch = gateway.post("client-devices/register",
                                         {{"account_id", newDeviceId()},
                                          {"device_id", newDeviceId()},
                                          {"platform", "macos"},
                                          {"public_key", key}},
                                         tokens.access);
    EXPECT_EQ(mismatch.status, 403);
    EXPECT_EQ(mismatch.error(), "account_mismatch");
}

TEST_F(GatewayDevices, ListingPagesFollowTheCursorRules) {
    // With two devices to a page, five devices list as pages of 2, 2 and 1.
    gateway.adminPost("/admin/settings", {{"device_page_size", 2}});
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(newDeviceId());
        ASSERT_EQ(registerDevice(ids.back(), keyOf(static_cast<char>(i + 1))).status, 200);
    }
    // The listing is in ascending device_id order, so the expected ids are sorted to compare.
    std::sort(ids.begin(), ids.end());

    std::vector<std::string> listed;
    std::string previousCursor;
    const std::vector<Json> all = pages();
    ASSERT_EQ(all.size(), 3u);
    for (const Json& page : all) {
        EXPECT_EQ(page["schema_version"], 1);
        EXPECT_EQ(page["account_id"], accountId);
        for (const auto& device : page["devices"]) {
            EXPECT_EQ(device["state"], "registered");
            EXPECT_EQ(device["account_id"], accountId);
            listed.push_back(device["device_id"]);
        }
        if (page["next_cursor"].is_string()) {
            const std::string cursor = page["next_cursor"];
            ASSERT_FALSE(page["devices"].empty());
            // The cursor is the last device_id on its page and grows strictly from page to page.
            EXPECT_EQ(cursor, page["devices"].back()["device_id"]);
            EXPECT_GT(cursor, previousCursor);
            previousCursor = cursor;
        }
    }
    EXPECT_EQ(listed, ids);

    const Answer bad = gateway.get("client-devices?cursor=nonsense", tokens.access);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "invalid_cursor");
    // A repeated cursor parameter is refused.
    EXPECT_EQ(
        gateway.get("client-devices?cursor=" + ids[0] + "&cursor=" + ids[1], tokens.access).status,
        400);
    EXPECT_EQ(gateway.get("client-devices").status, 401);
}

TEST_F(GatewayDevices, AnAccountWithoutDevicesListsOneEmptyPage) {
    // An empty account still gets exactly one page, with an empty array and a null cursor.
    const std::vector<Json> all = pages();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["devices"], Json::array());
    EXPECT_TRUE(all[0]["next_cursor"].is_null());
}

TEST_F(GatewayDevices, RevokedDevicesLeaveTheListingAndCannotReturn) {
    const std::string kept = newDeviceId(), revoked = newDeviceId();
    registerDevice(kept, keyOf('\x44'));
    registerDevice(revoked, keyOf('\x55'));
    ASSERT_EQ(gateway.adminPost("/admin/devices/revoke", {{"device_id", revoked}}).status, 200);

    const std::vector<Json> all = pages();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0]["devices"].size(), 1u);
    EXPECT_EQ(all[0]["devices"][0]["device_id"], kept);

    // A revoked id stays refused with 403 even with its old key.
    const Answer again = registerDevice(revoked, keyOf('\x55'));
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(again.error(), "device_revoked");
    // A new identity registers as usual.
    EXPECT_EQ(registerDevice(newDeviceId(), keyOf('\x55')).status, 200);
}

}  // namespace
}  // namespace kivo::gateway::test
