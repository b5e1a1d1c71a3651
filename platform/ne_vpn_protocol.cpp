/*
 * Converts protocol records to and from ordered JSON. The base class writes the shared fields, and
 * each subclass adds a "type" tag and its own fields. fromJson dispatches on "type", builds the
 * matching subclass and fills it field by field. It returns null as soon as any field is missing
 * or has the wrong JSON type. Byte fields are stored as base64 text, and the authentication method
 * is stored by name. copy clones through the restricted copy constructors.
 */
#include "platform/ne_vpn_protocol.h"

namespace kivo::platform {

namespace {

using Json = nlohmann::ordered_json;

// When the key is missing or holds no text, out is left untouched and false is returned; the
// readers below follow the same rule.
bool readText(const Json& json, const char* key, QString& out) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string())
        return false;
    out = QString::fromStdString(found->get<std::string>());
    return true;
}

bool readFlag(const Json& json, const char* key, bool& out) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_boolean())
        return false;
    out = found->get<bool>();
    return true;
}

// Decoding stops on any malformed base64 instead of returning partial bytes, so a damaged
// reference rejects the whole record.
bool readBytes(const Json& json, const char* key, QByteArray& out) {
    QString text;
    if (!readText(json, key, text))
        return false;
    // toLatin1 turns characters outside Latin-1 into '?', which is not in the base64 alphabet, so
    // such text fails to decode.
    auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return false;
    out = *decoded;
    return true;
}

std::string text(const QString& value) {
    return value.toStdString();
}

std::string bytes(const QByteArray& value) {
    return value.toBase64().toStdString();
}

// None and any value outside the enum both fall through to "none".
const char* methodName(NEVPNIKEAuthenticationMethod method) {
    switch (method) {
        case NEVPNIKEAuthenticationMethod::Certificate:
            return "certificate";
        case NEVPNIKEAuthenticationMethod::SharedSecret:
            return "shared_secret";
        case NEVPNIKEAuthenticationMethod::None:
            break;
    }
    return "none";
}

// An unknown name yields nullopt, which makes readIPSec fail and fromJson return null.
std::optional<NEVPNIKEAuthenticationMethod> methodFromName(const std::string& name) {
    if (name == "none")
        return NEVPNIKEAuthenticationMethod::None;
    if (name == "certificate")
        return NEVPNIKEAuthenticationMethod::Certificate;
    if (name == "shared_secret")
        return NEVPNIKEAuthenticationMethod::SharedSecret;
    return std::nullopt;
}

}  // namespace

// No "type" is written here; each subclass adds it.
Json NEVPNProtocol::toJson() const {
    return Json{{"server_address", text(serverAddress)},
                {"username", text(username)},
                {"password_reference", bytes(passwordReference)},
                {"disconnect_on_sleep", disconnectOnSleep},
                {"include_all_networks", includeAllNetworks},
                {"exclude_local_networks", excludeLocalNetworks},
                {"enforce_routes", enforceRoutes}};
}

// The chain stops at the first bad field, leaving earlier fields already assigned. That is
// harmless because fromJson then discards the object.
bool NEVPNProtocol::readCommon(const Json& json) {
    return readText(json, "server_address", serverAddress) &&
           readText(json, "username", username) &&
           readBytes(json, "password_reference", passwordReference) &&
           readFlag(json, "disconnect_on_sleep", disconnectOnSleep) &&
           readFlag(json, "include_all_networks", includeAllNetworks) &&
           readFlag(json, "exclude_local_networks", excludeLocalNetworks) &&
           readFlag(json, "enforce_routes", enforceRoutes);
}

std::shared_ptr<NEVPNProtocol> NEVPNProtocol::fromJson(const Json& json) {
    // A non-object or a record without a text "type" is rejected before any member is read.
    if (!json.is_object() || !json.contains("type") || !json["type"].is_string())
        return nullptr;
    const std::string type = json["type"].get<std::string>();
    if (type == "tunnel_provider") {
        auto protocol = std::make_shared<NETunnelProviderProtocol>();
        if (!protocol->readCommon(json) ||
            !readText(json, "provider_bundle_identifier", protocol->providerBundleIdentifier))
            return nullptr;
        // The key is optional, and its absence leaves providerConfiguration empty. A key that is
        // present but is not an object rejects the record.
        if (const auto found = json.find("provider_configuration"); found != json.end()) {
            if (!found->is_object())
                return nullptr;
            protocol->providerConfiguration = *found;
        }
        return protocol;
    }
    if (type == "ipsec") {
        auto protocol = std::make_shared<NEVPNProtocolIPSec>();
        return protocol->readCommon(json) && protocol->readIPSec(json) ? protocol : nullptr;
    }
    // IKEv2 reads every IPsec field plus its two flags, and all of them are required.
    if (type == "ikev2") {
        auto protocol = std::make_shared<NEVPNProtocolIKEv2>();
        if (!protocol->readCommon(json) || !protocol->readIPSec(json) ||
            !readFlag(json, "disable_mobike", protocol->disableMOBIKE) ||
            !readFlag(json, "enable_pfs", protocol->enablePFS))
            return nullptr;
        return protocol;
    }
    return nullptr;
}

std::shared_ptr<NEVPNProtocol> NEVPNProtocolIPSec::copy() const {
    // The copy constructor is not public, so make_shared cannot reach it and the object is created
    // with new inside the class.
    return std::shared_ptr<NEVPNProtocolIPSec>(new NEVPNProtocolIPSec(*this));
}

Json NEVPNProtocolIPSec::toJson() const {
    // "type" is inserted first, so it stays at the front of the ordered output. update then
    // appends the shared keys, and none of them collide with it.
    Json json{{"type", "ipsec"}};
    json.update(NEVPNProtocol::toJson());
    json["authentication_method"] = methodName(authenticationMethod);
    json["use_extended_authentication"] = useExtendedAuthentication;
    json["local_identifier"] = text(localIdentifier);
    json["remote_identifier"] = text(remoteIdentifier);
    json["shared_secret_reference"] = bytes(sharedSecretReference);
    return json;
}

bool NEVPNProtocolIPSec::readIPSec(const Json& json) {
    const auto method = json.find("authentication_method");
    if (method == json.end() || !method->is_string())
        return false;
    const auto parsed = methodFromName(method->get<std::string>());
    if (!parsed)
        return false;
    // The method is assigned before the remaining fields are checked, so it may be set on a record
    // that is later rejected.
    authenticationMethod = *parsed;
    return readFlag(json, "use_extended_authentication", useExtendedAuthentication) &&
           readText(json, "local_identifier", localIdentifier) &&
           readText(json, "remote_identifier", remoteIdentifier) &&
           readBytes(json, "shared_secret_reference", sharedSecretReference);
}

std::shared_ptr<NEVPNProtocol> NEVPNProtocolIKEv2::copy() const {
    return std::shared_ptr<NEVPNProtocolIKEv2>(new NEVPNProtocolIKEv2(*this));
}

Json NEVPNProtocolIKEv2::toJson() const {
    // The IPsec output is reused and only "type" is overwritten; ordered_json keeps an existing
    // key in place, so "type" remains first.
    Json json = NEVPNProtocolIPSec::toJson();
    json["type"] = "ikev2";
    json["disable_mobike"] = disableMOBIKE;
    json["enable_pfs"] = enablePFS;
    return json;
}

std::shared_ptr<NEVPNProtocol> NETunnelProviderProtocol::copy() const {
    return std::shared_ptr<NETunnelProviderProtocol>(new NETunnelProviderProtocol(*this));
}

Json NETunnelProviderProtocol::toJson() const {
    Json json{{"type", "tunnel_provider"}};
    json.update(NEVPNProtocol::toJson());
    json["provider_bundle_identifier"] = text(providerBundleIdentifier);
    // An empty configuration writes no key, so reading the record back gives an empty
    // configuration again.
    if (providerConfiguration)
        json["provider_configuration"] = *providerConfiguration;
    return json;
}

}  // namespace kivo::platform
