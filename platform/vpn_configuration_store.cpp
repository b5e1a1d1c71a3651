/*
 * Persists the list of VPN configurations as one JSON document of the form
 * {"configurations":[...]} and reads it back. Reads are cached twice: by a file signature, which
 * can skip opening the file at all, and by the raw bytes, which can skip re-parsing unchanged
 * content. Every read hands out deep copies. A single malformed entry makes the whole read fail.
 * Writes replace the file atomically and with owner-only permissions.
 */
#include "platform/vpn_configuration_store.h"

#include <QFile>
#include <QSaveFile>
#include <utility>

namespace kivo::platform {

namespace {

using Json = nlohmann::ordered_json;

// Files above 16 MiB are treated as a read failure rather than loaded.
constexpr qint64 kLargestStore = 16 * 1024 * 1024;

const std::pair<NEOnDemandRuleAction, const char*> kActionNames[] = {
    {NEOnDemandRuleAction::Connect, "connect"},
    {NEOnDemandRuleAction::Disconnect, "disconnect"},
    {NEOnDemandRuleAction::EvaluateConnection, "evaluate_connection"},
    {NEOnDemandRuleAction::Ignore, "ignore"},
};

const std::pair<NEOnDemandRuleInterfaceType, const char*> kInterfaceNames[] = {
    {NEOnDemandRuleInterfaceType::Any, "any"},
    {NEOnDemandRuleInterfaceType::Ethernet, "ethernet"},
    {NEOnDemandRuleInterfaceType::WiFi, "wifi"},
    {NEOnDemandRuleInterfaceType::Cellular, "cellular"},
};

// A value missing from the table is written as the table's first name; an unlisted action, for
// example, is saved as "connect".
template <typename Value, size_t N>
const char* nameOf(const std::pair<Value, const char*> (&names)[N], Value value) {
    for (const auto& [known, name] : names)
        if (known == value)
            return name;
    return names[0].second;
}

// Matching is exact and case-sensitive; non-string JSON and unknown names both give no value.
template <typename Value, size_t N>
std::optional<Value> valueOf(const std::pair<Value, const char*> (&names)[N], const Json& json) {
    if (!json.is_string())
        return std::nullopt;
    for (const auto& [value, name] : names)
        if (json.get<std::string>() == name)
            return value;
    return std::nullopt;
}

Json ruleToJson(const NEOnDemandRule& rule) {
    return Json{{"action", nameOf(kActionNames, rule.action)},
                {"interface_type_match", nameOf(kInterfaceNames, rule.interfaceTypeMatch)}};
}

// Both keys must be present and name a known value; otherwise the rule, and with it the whole
// configuration, is rejected.
std::optional<NEOnDemandRule> ruleFromJson(const Json& json) {
    if (!json.is_object() || !json.contains("action") || !json.contains("interface_type_match"))
        return std::nullopt;
    const auto action = valueOf(kActionNames, json["action"]);
    const auto interface = valueOf(kInterfaceNames, json["interface_type_match"]);
    if (!action || !interface)
        return std::nullopt;
    return NEOnDemandRule{*action, *interface};
}

Json toJson(const VpnConfiguration& configuration) {
    Json rules = Json::array();
    for (const NEOnDemandRule& rule : configuration.onDemandRules)
        rules.push_back(ruleToJson(rule));
    // A configuration without a protocol is saved with a null "protocol" entry, which `fromJson`
    // reads back as no protocol.
    return Json{
        {"id", configuration.id.toStdString()},
        {"revision", configuration.revision},
        {"kind", configuration.kind == VpnConfigurationKind::PersonalVpn ? "personal_vpn"
                                                                         : "tunnel_provider"},
        {"localized_description", configuration.localizedDescription.toStdString()},
        {"enabled", configuration.enabled},
        {"on_demand_enabled", configuration.onDemandEnabled},
        {"on_demand_rules", rules},
        {"protocol", configuration.protocol ? configuration.protocol->toJson() : Json()}};
}

std::optional<VpnConfiguration> fromJson(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    const auto has = [&json](const char* key, bool (Json::*check)() const noexcept) {
        return json.contains(key) && (json[key].*check)();
    };
    // Each key must exist with the right JSON type. A revision that is negative or fractional
    // fails `is_number_unsigned`, so the entry is rejected; "protocol" may be null but must not be
    // missing.
    if (!has("id", &Json::is_string) || !has("revision", &Json::is_number_unsigned) ||
        !has("kind", &Json::is_string) || !has("localized_description", &Json::is_string) ||
        !has("enabled", &Json::is_boolean) || !has("on_demand_enabled", &Json::is_boolean) ||
        !has("on_demand_rules", &Json::is_array) || !json.contains("protocol"))
        return std::nullopt;
    VpnConfiguration configuration;
    configuration.id = QString::fromStdString(json["id"].get<std::string>());
    configuration.revision = json["revision"].get<quint64>();
    const std::string kind = json["kind"].get<std::string>();
    if (kind == "personal_vpn")
        configuration.kind = VpnConfigurationKind::PersonalVpn;
    else if (kind == "tunnel_provider")
        configuration.kind = VpnConfigurationKind::TunnelProvider;
    else
        return std::nullopt;
    configuration.localizedDescription =
        QString::fromStdString(json["localized_description"].get<std::string>());
    configuration.enabled = json["enabled"].get<bool>();
    configuration.onDemandEnabled = json["on_demand_enabled"].get<bool>();
    // A single bad rule rejects the whole configuration instead of being skipped.
    for (const Json& item : json["on_demand_rules"]) {
        const auto rule = ruleFromJson(item);
        if (!rule)
            return std::nullopt;
        configuration.onDemandRules.append(*rule);
    }
    if (!json["protocol"].is_null()) {
        configuration.protocol = NEVPNProtocol::fromJson(json["protocol"]);
        if (!configuration.protocol)
            return std::nullopt;
    }
    // An entry without an id is rejected, because ids are how saved entries are matched.
    if (configuration.id.isEmpty())
        return std::nullopt;
    return configuration;
}

}  // namespace

VpnConfiguration VpnConfiguration::copy() const {
    // The plain copy shares the protocol object; it is then replaced with its own copy so the two
    // can be changed independently.
    VpnConfiguration duplicate = *this;
    if (protocol)
        duplicate.protocol = protocol->copy();
    return duplicate;
}

std::optional<QList<VpnConfiguration>> VpnConfigurationStore::readAll() const {
    // Taken before the read: a write during it changes what the next load sees.
    FileSignature signature = FileSignature::of(path_);
    // The file is opened only when there is no cached signature or the cached one does not vouch
    // for the new one.
    if (!lastSignature_ || !lastSignature_->vouchesFor(signature)) {
        lastSignature_.reset();
        QFile file(path_);
        // A missing file is an empty list, not a failure. The cached signature stays cleared, so
        // the next call checks the file again.
        if (!file.exists())
            return QList<VpnConfiguration>();
        if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestStore)
            return std::nullopt;
        const QByteArray bytes = file.readAll();
        // Unchanged bytes reuse the last parse result. A null read is always parsed and is
        // remembered as empty, so an empty read that follows it matches and is not parsed again.
        if (bytes.isNull() || bytes != lastBytes_) {
            lastParsed_ = parse(bytes);
            lastBytes_ = bytes.isNull() ? QByteArray("") : bytes;
        }
        // Set only after a successful read, so a failed open is retried on the next call.
        lastSignature_ = std::move(signature);
    }
    // A parse failure is cached too, and is reported on every call until the file's contents
    // change.
    if (!lastParsed_)
        return std::nullopt;
    // Copies that share no protocol object with the kept ones: callers change what they load.
    QList<VpnConfiguration> configurations;
    for (const VpnConfiguration& configuration : *lastParsed_)
        configurations.append(configuration.copy());
    return configurations;
}

std::optional<QList<VpnConfiguration>> VpnConfigurationStore::parse(const QByteArray& bytes) const {
    // Parsing without exceptions: bad syntax yields a discarded value instead of throwing.
    const Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("configurations") ||
        !document["configurations"].is_array())
        return std::nullopt;
    QList<VpnConfiguration> configurations;
    for (const Json& item : document["configurations"]) {
        // All-or-nothing: one bad entry makes the whole list unreadable, and no partial list is
        // returned.
        auto configuration = fromJson(item);
        if (!configuration)
            return std::nullopt;
        configurations.append(std::move(*configuration));
    }
    return configurations;
}

bool VpnConfigurationStore::writeAll(const QList<VpnConfiguration>& configurations) const {
    Json list = Json::array();
    for (const VpnConfiguration& configuration : configurations)
        list.push_back(toJson(configuration));
    const Json document{{"configurations", list}};
    // QSaveFile writes to a temporary file and replaces the target only on commit, so readers
    // never see a half-written store.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = QByteArray::fromStdString(document.dump(2));
    // Returns false on a short write or a failed commit; in both cases the existing file is kept.
    // The read cache is not touched here; the next `readAll` notices the change through the file's
    // signature.
    return file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace kivo::platform
