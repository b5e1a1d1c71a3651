// The service's small building blocks, in process: time text, key spellings, percent-encoding,
// redaction, the log bound, and the order of lease events.
#include "tools/gateway/lease_book.h"
#include "tools/gateway/password_hasher.h"
#include "tools/gateway/request_log.h"
#include "tools/gateway/secrets.h"
#include "tools/gateway/service_clock.h"
#include "tools/gateway/service_settings.h"
#include "tools/gateway/social_book.h"

#include <gtest/gtest.h>

namespace kivo::gateway {
namespace {

using namespace std::chrono_literals;

TEST(GatewayUnits, TimesRoundTripInUtcWithMilliseconds) {
    // The +09:00 offset is removed: 23:59:58.5 local becomes 14:59:58.500Z, with the half second
    // written as three digits.
    const auto time = parseTime("2024-02-29T23:59:58.5+09:00");
    ASSERT_TRUE(time);
    EXPECT_EQ(formatTime(*time), "2024-02-29T14:59:58.500Z");
    EXPECT_EQ(parseTime(formatTime(*time)), time);
    // Refused in turn: a day that does not exist, no zone, a space separator, hour 24, an offset
    // without colon, and empty text.
    for (const char* refused :
         {"2024-02-30T00:00:00Z", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
          "2024-01-01T24:00:00Z", "2024-01-01T00:00:00+0900", ""}) {
        EXPECT_FALSE(parseTime(refused)) << refused;
    }
}

TEST(GatewayUnits, KeysMustBeSpelledCanonically) {
    const std::string key = base64(Bytes(32, 0xFB));
    // With the third argument true the all-zero bytes are refused; with false they pass.
    EXPECT_TRUE(isCanonicalKey(key, 32, true));
    EXPECT_FALSE(isCanonicalKey(base64(Bytes(32, 0)), 32, true));
    EXPECT_TRUE(isCanonicalKey(base64(Bytes(32, 0)), 32, false));
    // Standard base64 of 32 bytes is 43 characters plus one "="; without the "=" it is refused.
    EXPECT_FALSE(isCanonicalKey(key.substr(0, 43), 32, true));  // padding missing
    // The URL-safe alphabet is refused even when padded.
    EXPECT_FALSE(isCanonicalKey(base64Url(Bytes(32, 0xFB)) + "=", 32, true));
    // The same bytes with stray bits in the last character.
    std::string stray = base64(Bytes(32, 0x01));
    stray[42] = 'F';
    EXPECT_TRUE(decodeBase64(base64(Bytes(32, 0x01))));
    EXPECT_FALSE(decodeBase64(stray));
    // Well-formed base64 of 16 bytes is refused for the wrong length.
    EXPECT_FALSE(isCanonicalKey(base64(Bytes(16, 1)), 32, true));
}

// Fresh ids must always pass; upper case and version digit 1 are refused.
TEST(GatewayUnits, IdentifiersAreLowerCaseVersionFourUuids) {
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(isUuid4(newUuid4()));
    EXPECT_FALSE(isUuid4("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
    EXPECT_FALSE(isUuid4("6f9619ff-8b86-1011-b42d-00c04fc964ff"));
}

TEST(GatewayUnits, PasswordsVerifyOnlyAgainstTheirOwnHash) {
    const PasswordHash hash = hashPassword("correct horse", 1000);
    EXPECT_TRUE(verifyPassword(hash, "correct horse"));
    // One trailing space is enough to fail, and two hashes of the same password get different
    // salts.
    EXPECT_FALSE(verifyPassword(hash, "correct horse "));
    EXPECT_NE(hashPassword("correct horse", 1000).salt, hash.salt);
}

TEST(GatewayUnits, PercentEncodingLeavesOnlyUnreservedCharacters) {
    // Reserved characters are escaped, space becomes %20 rather than "+", and ~ _ . - stay as they
    // are.
    EXPECT_EQ(percentEncode("https://127.0.0.1:8443/a b~_.-"),
              "https%3A%2F%2F127.0.0.1%3A8443%2Fa%20b~_.-");
    // Non-ASCII text is escaped byte by byte from its UTF-8 form, three bytes here.
    EXPECT_EQ(percentEncode("탈"), "%ED%83%88");
}

TEST(GatewayUnits, RedactionReachesNestedSecrets) {
    const Json body = {{"password", "hunter2"},
                       {"profile", {{"refresh_token", "abc"}, {"name", "kept"}}},
                       {"items", Json::array({Json{{"client_key", "k"}}})},
                       {"password_hint", "kept too"}};
    const Json redacted = redactSecrets(body);
    // A secret value becomes "sha256:" plus the first 16 hex digits of its SHA-256, at any depth
    // and inside arrays; password_hint stays, so only exact key names are redacted.
    EXPECT_EQ(redacted["password"], "sha256:" + sha256Hex("hunter2").substr(0, 16));
    EXPECT_EQ(redacted["profile"]["refresh_token"].get<std::string>().substr(0, 7), "sha256:");
    EXPECT_EQ(redacted["profile"]["name"], "kept");
    EXPECT_EQ(redacted["items"][0]["client_key"].get<std::string>().substr(0, 7), "sha256:");
    EXPECT_EQ(redacted["password_hint"], "kept too");
    EXPECT_EQ(redacted.dump().find("hunter2"), std::string::npos);
}

TEST(GatewayUnits, RequestLogKeepsOnlyTheNewestEntries) {
    RequestLog log;
    // Five more entries than the log holds, so p0 to p4 are dropped.
    for (std::size_t i = 0; i < kRequestLogSize + 5; ++i) {
        LoggedRequest entry;
        entry.method = "GET";
        entry.path = "p" + std::to_string(i);
        log.record(entry);
    }
    const Json all = log.toJson(std::nullopt)["requests"];
    ASSERT_EQ(all.size(), kRequestLogSize);
    EXPECT_EQ(all.front()["path"], "p5");
    // Sequence numbers start at 1 and keep counting past dropped entries, so the newest is
    // kRequestLogSize + 5.
    EXPECT_EQ(all.back()["sequence"], static_cast<long long>(kRequestLogSize + 5));
}

class LeaseEvents : public ::testing::Test {
protected:
    ServerProfile servers = ServerProfile::generate();
    LeaseBook book;
    TimePoint start = *parseTime("2030-01-01T00:00:00Z");

    // Reserves a lease for a fresh account and device, activating after the given delay and
    // expiring at start plus lifetime.
    Lease& reserve(Millis activation, Millis lifetime) {
        ReservationRequest request;
        request.accountId = newUuid4();
        request.deviceId = newUuid4();
        request.requestKey = newUuid4();
        return book.reserve(request, start, activation, start + lifetime, 1, servers);
    }
};

TEST_F(LeaseEvents, ALeaseThatExpiresBeforeActivationNeverBecomesActive) {
    // Expiry at 5 s comes before activation at 10 s: reserved at 4 s, closed at 20 s with closedAt
    // at the 5 s expiry.
    Lease& lease = reserve(10s, 5s);
    EXPECT_EQ(book.find(lease.id, start + 4s)->state, LeaseState::reserved);
    EXPECT_EQ(book.find(lease.id, start + 20s)->state, LeaseState::closed);
    EXPECT_EQ(lease.closedAt, start + 5s);
}

TEST_F(LeaseEvents, RevokingEndsAtItsDelayOrAtExpiryWhicheverIsFirst) {
    Lease& slow = reserve(0s, 5s);
    // Revoked at 1 s with a 60 s delay would end at 61 s, but expiry at 5 s comes first, so
    // closedAt is 5 s.
    book.revoke(slow, start + 1s, 60s);
    EXPECT_EQ(book.find(slow.id, start + 4s)->state, LeaseState::revoking);
    EXPECT_EQ(book.find(slow.id, start + 6s)->state, LeaseState::closed);
    EXPECT_EQ(slow.closedAt, start + 5s);

    Lease& quick = reserve(0s, 90s);
    // A zero delay closes the lease at once, with no revoking state in between.
    book.revoke(quick, start, 0s);
    EXPECT_EQ(quick.state, LeaseState::closed);
    // Renewal does not reopen what is closed.
    book.renew(quick, start + 1s, start + 100s);
    EXPECT_EQ(quick.state, LeaseState::closed);
}

TEST_F(LeaseEvents, WireGuardSlotsAreReusedOnlyAfterTheirLeaseCloses) {
    ReservationRequest first;
    first.accountId = newUuid4();
    first.deviceId = newUuid4();
    first.requestKey = newUuid4();
    // Same account, different device and request key, so both reservations succeed side by side.
    ReservationRequest second = first;
    second.deviceId = newUuid4();
    second.requestKey = newUuid4();
    Lease& a = book.reserve(first, start, 0s, start + 90s, 5, servers);
    Lease& b = book.reserve(second, start, 0s, start + 90s, 5, servers);
    // Two open leases never share a slot or addresses.
    EXPECT_NE(a.configuration["addresses"], b.configuration["addresses"]);
    EXPECT_NE(a.slot, b.slot);
}

}  // namespace
}  // namespace kivo::gateway
