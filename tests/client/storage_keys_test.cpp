#include <gtest/gtest.h>

#include "client/storage_keys.h"

using namespace kivo;

namespace {

TEST(StorageKeys, EncodesTheOriginAsOneUriComponent) {
    EXPECT_EQ(encodedOrigin(QUrl("https://api.kivo.example")), "https%3A%2F%2Fapi.kivo.example");
    EXPECT_EQ(encodedOrigin(QUrl("https://127.0.0.1:8443")), "https%3A%2F%2F127.0.0.1%3A8443");
    EXPECT_EQ(encodeUriComponent("a-_.!~*'()z 가/"), "a-_.!~*'()z%20%EA%B0%80%2F");
}

TEST(StorageKeys, InstallationKeysFollowTheAuthority) {
    const QUrl plain("https://api.kivo.example");
    const QUrl ported("https://api.kivo.example:8443");
    EXPECT_EQ(sessionKey(plain), "kivo.session.api.kivo.example");
    EXPECT_EQ(sessionKey(ported), "kivo.session.api.kivo.example:8443");
    EXPECT_EQ(firstRunKey(ported), "kivo.onboarding.v1.api.kivo.example:8443");
    EXPECT_EQ(socialKey(plain), "kivo.social.api.kivo.example");
    EXPECT_EQ(sessionKey(QUrl("https://[::1]:9")), "kivo.session.[::1]:9");
    // Two origins on one machine never share a key.
    EXPECT_NE(sessionKey(plain), sessionKey(QUrl("https://other.example")));
    EXPECT_NE(encodedOrigin(plain), encodedOrigin(ported));
}

TEST(StorageKeys, UuidRuleIsExact) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},  // upper case
        {"0f8fad5b-d9cb-369f-a165-70867728950e", false},  // version 3
        {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // wrong variant
        {"0f8fad5bd9cb469fa16570867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLowerUuidV4(c.text), c.ok) << c.text;
}

}  // namespace
