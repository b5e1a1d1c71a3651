#include "tools/gateway/server_profile.h"

#include "tools/gateway/secrets.h"

namespace kivo::gateway {

ServerProfile ServerProfile::generate() {
    ServerProfile profile;
    profile.wireguardServerKey = base64(newX25519PublicKey());
    profile.realityPublicKey = base64Url(newX25519PublicKey());
    Bytes headerKey;
    do {
        headerKey = randomBytes(32);
    } while (!isCanonicalKey(base64(headerKey), 32, true));
    profile.amneziaHeaderKey = base64(headerKey);
    return profile;
}

std::string ServerProfile::wireguardAddress(int slot) {
    return "10.77." + std::to_string(slot / 256) + "." + std::to_string(slot % 256) + "/32";
}

Json ServerProfile::wireguardConfiguration(int slot, bool amnezia) const {
    Json config = {{"addresses", Json::array({wireguardAddress(slot)})},
                   {"dns", Json::array({dns})},
                   {"allowed_ips", Json::array({"0.0.0.0/0", "::/0"})},
                   {"endpoint", wireguardEndpoint},
                   {"server_public_key", wireguardServerKey}};
    if (amnezia)
        config["transport"] = amneziaTransport();
    return config;
}

Json ServerProfile::amneziaTransport() const {
    // Junk and padding sizes inside the accepted ranges; four disjoint header ranges.
    Json parameters = {{"jc", 4},
                       {"jmin", 40},
                       {"jmax", 70},
                       {"s1", 15},
                       {"s2", 68},
                       {"s3", 32},
                       {"s4", 16},
                       {"h1", "100000-199999"},
                       {"h2", "200000-299999"},
                       {"h3", "300000-399999"},
                       {"h4", "400000-499999"},
                       {"header_protection_key", amneziaHeaderKey}};
    return {{"type", "amneziawg"}, {"version", "3.1"}, {"parameters", parameters}};
}

Json ServerProfile::shadowsocksConfiguration() const {
    return {{"server", proxyServer},
            {"server_port", shadowsocksPort},
            {"method", "2022-blake3-aes-128-gcm"}};
}

Json ServerProfile::vlessConfiguration(const std::string& shortId) const {
    return {{"server", proxyServer},
            {"server_port", vlessPort},
            {"server_name", vlessServerName},
            {"reality_public_key", realityPublicKey},
            {"short_id", shortId}};
}

Json ServerProfile::hysteriaConfiguration() const {
    return {{"server", proxyServer},
            {"server_port", hysteriaPort},
            {"server_name", hysteriaServerName}};
}

Json ServerProfile::ikev2Configuration(const std::string& username) const {
    return {{"server", ikev2Server},
            {"remote_identity", {{"type", "fqdn"}, {"value", ikev2Server}}},
            {"authentication", "eap_mschapv2"},
            {"username", username}};
}

}  // namespace kivo::gateway
