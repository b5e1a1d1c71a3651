/*
 * Wraps the host's VPN method channel. Each NativeVpn operation copies the channel into its
 * coroutine, sends a named method with arguments built as Value maps, and checks the host's answer
 * before returning typed results. Unknown states, phases, error codes, engines and transports are
 * dropped. Malformed key pairs or application lists raise a PlatformException carrying a fixed
 * code. A host that lacks the protocols, platform_info or routing_capabilities method yields empty
 * defaults instead of an error. connect measures its own asynchronous checks and takes that time
 * off the grant before handing the rest to the host.
 */
#include "client/native_vpn.h"

#include <QSet>
#include <algorithm>
#include <limits>

#include "client/errors.h"
#include "embedding/channel_errors.h"
#include "kivo_settings.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

// Upper bound on entries in the installed-application answer; a longer list is refused as a whole
// rather than truncated.
constexpr int kMaxInstalledApplications = 4096;
// Longest application name accepted, counted in QString units as returned by size().
constexpr int kMaxApplicationName = 512;
// Exact text length required of each key in the generated WireGuard pair; any other length is
// treated as an unusable engine.
constexpr int kKeyTextLength = 44;

// Only these codes are passed on in NativeStatus::errorCode; any other code from the host is
// dropped, and the status then carries none.
const char* const kReportedErrorCodes[] = {
    "routing_application_changed",
    "routing_application_unavailable",
    "invalid_routing_policy",
    "unsupported_routing_policy",
    "ss_endpoint_resolution_failed",
    "ss_tun_failed",
    "ss_engine_failed",
    "ss_start_failed",
    "ss_tunnel_unreachable",
    // The system's IKEv2 client ended the connection: the sentences of the connection screen's
    // table tell the user why (the host reports the authentication failure).
    "ike_auth_failed",
    "ike_tunnel_unreachable",
    "ike_server_identity_failed",
    "ike_negotiation_timeout",
    "ike_server_unreachable",
    "ike_tunnel_lost",
    "ike_endpoint_resolution_failed",
    "ike_engine_failed",
    "ike_start_failed",
    "ike_engine_stopped",
    "ike_service_stopped",
};
// Phases kept in the status only while the state is connecting.
const char* const kConnectingPhases[] = {"service_starting", "host_authentication",
                                         "tunnel_starting", "handshake_waiting"};
// Engine names accepted in the platform info; any other name leaves ikev2Engine unset.
const char* const kIkev2Engines[] = {"strongswan_userspace", "android_system", "windows_ras_eap26"};

// Compares exact text, so a choice written in a different case does not match.
template <size_t N>
bool isOneOf(const QString& text, const char* const (&choices)[N]) {
    return std::any_of(std::begin(choices), std::end(choices),
                       [&](const char* choice) { return text == QLatin1String(choice); });
}

// The exception's text is the code itself, for example "vpn_access_required".
[[noreturn]] void refuse(const char* code) {
    throw PlatformException(QString::fromLatin1(code));
}

// The string under `key` of a map answer, or none.
std::optional<QString> stringAt(const Value& map, const char* key) {
    // A value of another type, such as a number or null, is treated the same as a missing key.
    const Value* value = map.find(QString::fromLatin1(key));
    if (!value || !value->isString())
        return std::nullopt;
    return value->toString();
}

bool isTrueAt(const Value& map, const char* key) {
    const Value* value = map.find(QString::fromLatin1(key));
    // Only a real boolean true counts; the string "true" or the number 1 reads as false.
    return value && value->isBool() && value->toBool();
}

// Converts recursively. Object entries are appended in the ordered JSON's iteration order, so key
// order survives the conversion.
Value toValue(const Json& json) {
    switch (json.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return Value();
        case Json::value_t::boolean:
            return Value(json.get<bool>());
        case Json::value_t::number_integer:
            return Value(json.get<qint64>());
        case Json::value_t::number_unsigned: {
            const auto number = json.get<quint64>();
            // Unsigned numbers above the largest qint64 become doubles instead of wrapping
            // negative; large values may round but keep their sign.
            if (number > quint64(std::numeric_limits<qint64>::max()))
                return Value(double(number));
            return Value(qint64(number));
        }
        case Json::value_t::number_float:
            return Value(json.get<double>());
        case Json::value_t::string:
            return Value(QString::fromStdString(json.get<std::string>()));
        case Json::value_t::binary:
            return Value(QByteArray(reinterpret_cast<const char*>(json.get_binary().data()),
                                    qsizetype(json.get_binary().size())));
        case Json::value_t::array: {
            Value::List list;
            list.reserve(json.size());
            for (const Json& element : json)
                list.push_back(toValue(element));
            return Value(std::move(list));
        }
        case Json::value_t::object: {
            Value::Map map;
            map.reserve(json.size());
            for (const auto& [key, element] : json.items()) {
                map.emplace_back(Value(QString::fromStdString(key)), toValue(element));
            }
            return Value(std::move(map));
        }
    }
    // Reached only for a type value outside the enumeration, which yields null just like the null
    // case.
    return Value();
}

Value credentialsValue(const Credentials& credentials) {
    Value::Map map;
    for (const auto& [key, text] : credentials)
        map.emplace_back(Value(key), Value(text));
    return Value(std::move(map));
}

// Whole milliseconds, truncated.
qint64 wholeMilliseconds(Duration duration) {
    // duration_cast truncates toward zero, so 999 microseconds gives 0, which the callers then
    // refuse as under one millisecond.
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The allowance of an extension in whole milliseconds, or the refusal.
qint64 checkedExtension(Duration remaining) {
    const qint64 milliseconds = wholeMilliseconds(remaining);
    // Both ends are checked: less than one whole millisecond, for example 0.5 ms, or more than
    // kMaxLeaseExtension is refused with the same access code.
    if (milliseconds < 1 || remaining > kMaxLeaseExtension)
        refuse("vpn_access_required");
    return milliseconds;
}

QCoro::Task<RoutingCapabilities> readRoutingCapabilities(MethodChannel channel) {
    Value answer;
    try {
        // A host without this method reports no routing support for any protocol rather than an
        // error.
        answer = co_await channel.invokeMethod(QStringLiteral("routing_capabilities"));
    } catch (const NotImplementedException&) {
        co_return RoutingCapabilities{};
    }
    RoutingCapabilities capabilities;
    if (!answer.isMap())
        co_return capabilities;
    // A protocol whose entry is missing or not a map is left out of the result; routingSupportOf
    // then gives it default support.
    for (VpnProtocol protocol : kAllVpnProtocols) {
        const Value* entry = answer.find(apiId(protocol));
        if (!entry || !entry->isMap())
            continue;
        const bool apps = isTrueAt(*entry, "apps");
        capabilities[protocol] =
            RoutingSupport{.apps = apps,
                           .cidr = isTrueAt(*entry, "cidr"),
                           .appPicker = apps && isTrueAt(*entry, "app_picker")};
    }
    co_return capabilities;
}

// Keeps its own copies of the channel, method and arguments in the coroutine frame, so the
// caller's temporaries may go before the call completes.
QCoro::Task<void> sendExtension(MethodChannel channel, QString method, Value arguments) {
    co_await channel.invokeMethod(method, arguments);
}

// All or nothing: one non-string or unknown transport makes the whole list absent rather than
// partly filled.
std::optional<QStringList> reportedTransports(const Value& value) {
    if (!value.isList())
        return std::nullopt;
    QStringList transports;
    for (const Value& member : value.toList()) {
        if (!member.isString())
            return std::nullopt;
        const QString& transport = member.toString();
        if (transport != QLatin1String(kWireGuardTransport) &&
            transport != QLatin1String(kAmneziaWgTransport)) {
            return std::nullopt;
        }
        transports << transport;
    }
    return transports;
}

PlatformInfo filteredPlatformInfo(const Value& answer) {
    PlatformInfo info;
    if (!answer.isMap())
        return info;
    if (const Value* sdk = answer.find(QStringLiteral("android_sdk"));
        sdk && sdk->isInt() && sdk->toInt() >= 1 && sdk->toInt() <= 99) {
        info.androidSdk = int(sdk->toInt());
    }
    if (auto engine = stringAt(answer, "ikev2_engine"); engine && isOneOf(*engine, kIkev2Engines)) {
        info.ikev2Engine = engine;
    }
    if (const Value* ipsec = answer.find(QStringLiteral("system_ipsec"));
        ipsec && ipsec->isBool()) {
        info.systemIpsec = ipsec->toBool();
    }
    if (const Value* transports = answer.find(QStringLiteral("wireguard_transports"))) {
        info.wireguardTransports = reportedTransports(*transports);
    }
    return info;
}

}  // namespace

NativeStatus readStatus(const Value& answer) {
    // The host may answer with a bare state name or with a map holding it under "state". A bare
    // name yields a status that has only its state.
    const Value* name = answer.isMap() ? answer.find(QStringLiteral("state")) : &answer;
    NativeStatus status;
    // An unrecognised state name becomes unknown rather than a failure.
    status.state = name && name->isString()
                       ? vpnStateFromName(name->toString()).value_or(VpnState::unknown)
                       : VpnState::unknown;
    if (!answer.isMap())
        return status;
    if (auto protocol = stringAt(answer, "protocol"))
        status.protocol = vpnProtocolFromApiId(*protocol);
    // A running tunnel whose protocol we cannot name is one we cannot manage.
    if (status.state != VpnState::disconnected && !status.protocol)
        return NativeStatus{};
    if (auto code = stringAt(answer, "error_code"); code && isOneOf(*code, kReportedErrorCodes)) {
        status.errorCode = code;
    }
    if (auto phase = stringAt(answer, "phase");
        phase && status.state == VpnState::connecting && isOneOf(*phase, kConnectingPhases)) {
        status.phase = phase;
    }
    return status;
}

WireGuardKeyPair readKeyPair(const Value& answer) {
    if (!answer.isMap())
        refuse("engine_unavailable");
    // Every entry must map a string to a string, so even an extra key with a non-string value
    // rejects the whole pair.
    for (const auto& [key, value] : answer.toMap()) {
        if (!key.isString() || !value.isString())
            refuse("engine_unavailable");
    }
    const auto privateKey = stringAt(answer, "private_key");
    const auto publicKey = stringAt(answer, "public_key");
    // Both keys must be present and exactly kKeyTextLength long; every failure is reported as
    // engine_unavailable rather than as a format error.
    if (!privateKey || privateKey->size() != kKeyTextLength || !publicKey ||
        publicKey->size() != kKeyTextLength) {
        refuse("engine_unavailable");
    }
    return WireGuardKeyPair{*privateKey, *publicKey};
}

RoutingApplication readApplication(const Value& entry) {
    if (!entry.isMap())
        refuse("invalid_routing_policy");
    const auto id = stringAt(entry, "id");
    const auto name = stringAt(entry, "name");
    const auto signingIdentity = stringAt(entry, "signing_identity");
    // Id, name and signing identity are all required and checked by VpnRoutingPolicy. A name
    // longer than kMaxApplicationName refuses this entry and, through readApplications, the whole
    // list.
    if (!id || !name || !signingIdentity || !VpnRoutingPolicy::validApplicationId(*id) ||
        !VpnRoutingPolicy::validSigningIdentity(*signingIdentity) ||
        name->size() > kMaxApplicationName) {
        refuse("invalid_routing_policy");
    }
    RoutingApplication application{*id, *name, *signingIdentity, std::nullopt};
    // A missing or null group means none; any other group must be a string that is a valid
    // application id.
    if (const Value* group = entry.find(QStringLiteral("group")); group && !group->isNull()) {
        if (!group->isString() || !VpnRoutingPolicy::validApplicationId(group->toString())) {
            refuse("invalid_routing_policy");
        }
        application.group = group->toString();
    }
    return application;
}

QList<RoutingApplication> readApplications(const Value& answer) {
    // The size is checked before any entry is parsed, so an oversized list is refused without
    // reading it.
    if (!answer.isList() || answer.toList().size() > size_t(kMaxInstalledApplications)) {
        refuse("invalid_routing_policy");
    }
    QList<RoutingApplication> applications;
    QSet<QString> ids;
    for (const Value& entry : answer.toList()) {
        RoutingApplication application = readApplication(entry);
        // A duplicate id refuses the whole list instead of keeping the first entry.
        if (ids.contains(application.id))
            refuse("invalid_routing_policy");
        ids.insert(application.id);
        applications.append(std::move(application));
    }
    // The stable sort keeps the host's order among equal names; QString comparison is
    // case-sensitive, so "b" sorts after "Z".
    std::stable_sort(applications.begin(), applications.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return applications;
}

namespace {

// The connect arguments, in the order the host expects them.
Value connectArguments(const ProtocolConfig& protocolConfig, const Credentials& credentials,
                       const std::optional<QString>& leaseId, qint64 remainingMs,
                       const std::optional<Json>& nativePolicy) {
    // Entries are appended in order, so protocol, configuration, credentials and remaining time
    // come first, followed by the lease and the policy when present.
    Value::Map map;
    map.emplace_back(Value("protocol"), Value(apiId(protocolConfig.protocol)));
    map.emplace_back(Value("configuration"), toValue(*protocolConfig.configuration));
    map.emplace_back(Value("credentials"), credentialsValue(credentials));
    map.emplace_back(Value("remaining_access_ms"), Value(remainingMs));
    if (leaseId)
        map.emplace_back(Value("lease_id"), Value(*leaseId));
    if (nativePolicy)
        map.emplace_back(Value("routing_policy"), toValue(*nativePolicy));
    return Value(std::move(map));
}

QCoro::Task<void> connectTunnel(MethodChannel channel, MonotonicClock clock,
                                ProtocolConfig protocolConfig, Credentials credentials,
                                std::optional<QString> leaseId, Duration remaining,
                                VpnRoutingPolicy policy) {
    // Taken before any await, so the time spent reading capabilities and building the policy is
    // charged against the grant.
    const Duration started = clock();
    // Checked before the host is asked anything, so a spent grant fails without a round trip over
    // the channel.
    if (wholeMilliseconds(remaining) < 1)
        refuse("vpn_access_required");
    if (!protocolConfig.enabled || !protocolConfig.configuration)
        refuse("protocol_unavailable");
    std::optional<Json> nativePolicy;
    // An empty policy skips the capability query and sends no routing_policy key.
    if (!policy.isEmpty()) {
        const RoutingCapabilities capabilities = co_await readRoutingCapabilities(channel);
        if (!policy.supportedBy(routingSupportOf(capabilities, protocolConfig.protocol))) {
            refuse("unsupported_routing_policy");
        }
        nativePolicy = co_await policy.toNativeJson();
    }
    // The host never gets more time than the caller granted, however long the checks took.
    const qint64 remainingMs = wholeMilliseconds(remaining - (clock() - started));
    if (remainingMs < 1)
        refuse("vpn_access_required");
    const Value arguments =
        connectArguments(protocolConfig, credentials, leaseId, remainingMs, nativePolicy);
    co_await channel.invokeMethod(QStringLiteral("connect"), arguments);
}

}  // namespace

// A protocol absent from the map gets a default-constructed RoutingSupport.
RoutingSupport routingSupportOf(const RoutingCapabilities& capabilities, VpnProtocol protocol) {
    const auto it = capabilities.find(protocol);
    return it == capabilities.end() ? RoutingSupport{} : it->second;
}

NativeVpn::NativeVpn(BinaryMessenger* messenger, MonotonicClock clock)
    : channel_(messenger, channelName()), clock_(clock ? std::move(clock) : startStopwatch()) {}

QString NativeVpn::channelName() {
    // The application identifier with "/vpn" appended.
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral("/vpn");
}

// Every operation copies the channel into its own frame first, so none depends on this object
// once it has been called.

QCoro::Task<QList<VpnProtocol>> NativeVpn::protocols() const {
    // Supported protocols come back in kAllVpnProtocols order, not the host's, and ids the client
    // does not know are ignored.
    return [](MethodChannel channel) -> QCoro::Task<QList<VpnProtocol>> {
        Value answer;
        try {
            answer = co_await channel.invokeMethod(QStringLiteral("protocols"));
        } catch (const NotImplementedException&) {
            co_return QList<VpnProtocol>{};
        }
        // A null answer reads as no protocols, the same as a missing method; any other non-list is
        // a format error.
        if (answer.isNull())
            co_return QList<VpnProtocol>{};
        if (!answer.isList()) {
            throw FormatException(QStringLiteral("The host's protocol list is not a list"));
        }
        const Value::List& ids = answer.toList();
        QList<VpnProtocol> supported;
        for (VpnProtocol protocol : kAllVpnProtocols) {
            if (std::find(ids.begin(), ids.end(), Value(apiId(protocol))) != ids.end()) {
                supported << protocol;
            }
        }
        co_return supported;
    }(channel_);
}

QCoro::Task<PlatformInfo> NativeVpn::platformInfo() const {
    return [](MethodChannel channel) -> QCoro::Task<PlatformInfo> {
        try {
            co_return filteredPlatformInfo(
                co_await channel.invokeMethod(QStringLiteral("platform_info")));
        } catch (const NotImplementedException&) {
            co_return PlatformInfo{};
        }
    }(channel_);
}

QCoro::Task<RoutingCapabilities> NativeVpn::routingCapabilities() const {
    return readRoutingCapabilities(channel_);
}

QCoro::Task<NativeStatus> NativeVpn::status() const {
    return [](MethodChannel channel) -> QCoro::Task<NativeStatus> {
        // Unlike protocols and platformInfo, a missing state method reaches the caller as
        // NotImplementedException.
        co_return readStatus(co_await channel.invokeMethod(QStringLiteral("state")));
    }(channel_);
}

QCoro::Task<void> NativeVpn::connect(ProtocolConfig protocolConfig, Credentials credentials,
                                     std::optional<QString> leaseId, Duration remaining,
                                     VpnRoutingPolicy policy) const {
    return connectTunnel(channel_, clock_, std::move(protocolConfig), std::move(credentials),
                         std::move(leaseId), remaining, std::move(policy));
}

QCoro::Task<void> NativeVpn::disconnect() const {
    // The method is sent with a null argument.
    return sendExtension(channel_, QStringLiteral("disconnect"), Value());
}

QCoro::Task<void> NativeVpn::extendWireGuardLease(QString leaseId, Duration remaining) const {
    return [](MethodChannel channel, QString leaseId, Duration remaining) -> QCoro::Task<void> {
        Value arguments;
        arguments.set(QStringLiteral("lease_id"), leaseId);
        // checkedExtension runs inside the coroutine, so an invalid duration shows up as a failed
        // task rather than a throw from this call.
        arguments.set(QStringLiteral("remaining_access_ms"), checkedExtension(remaining));
        co_await channel.invokeMethod(QStringLiteral("extend_wireguard_lease"), arguments);
    }(channel_, std::move(leaseId), remaining);
}

QCoro::Task<void> NativeVpn::extendShadowsocksLease(QString leaseId, Duration remaining) const {
    return [](MethodChannel channel, QString leaseId, Duration remaining) -> QCoro::Task<void> {
        Value arguments;
        arguments.set(QStringLiteral("lease_id"), leaseId);
        arguments.set(QStringLiteral("remaining_access_ms"), checkedExtension(remaining));
        co_await channel.invokeMethod(QStringLiteral("extend_shadowsocks_lease"), arguments);
    }(channel_, std::move(leaseId), remaining);
}

QCoro::Task<void> NativeVpn::extendProxyLease(QString leaseId, VpnProtocol protocol,
                                              Duration remaining) const {
    return [](MethodChannel channel, QString leaseId, VpnProtocol protocol,
              Duration remaining) -> QCoro::Task<void> {
        // Only the two proxy protocols may be extended here; any other protocol is refused with
        // the access code before the host is asked.
        if (protocol != VpnProtocol::vlessReality && protocol != VpnProtocol::hysteria2) {
            refuse("vpn_access_required");
        }
        Value arguments;
        arguments.set(QStringLiteral("protocol"), apiId(protocol));
        arguments.set(QStringLiteral("lease_id"), leaseId);
        arguments.set(QStringLiteral("remaining_access_ms"), checkedExtension(remaining));
        co_await channel.invokeMethod(QStringLiteral("extend_proxy_lease"), arguments);
    }(channel_, std::move(leaseId), protocol, remaining);
}

QCoro::Task<WireGuardKeyPair> NativeVpn::generateWireGuardKey() const {
    return [](MethodChannel channel) -> QCoro::Task<WireGuardKeyPair> {
        co_return readKeyPair(
            co_await channel.invokeMethod(QStringLiteral("generate_wireguard_key")));
    }(channel_);
}

QCoro::Task<QList<RoutingApplication>> NativeVpn::installedApplications() const {
    return [](MethodChannel channel) -> QCoro::Task<QList<RoutingApplication>> {
        // Any refusal from readApplications fails the task with invalid_routing_policy.
        co_return readApplications(
            co_await channel.invokeMethod(QStringLiteral("installed_applications")));
    }(channel_);
}

QCoro::Task<bool> NativeVpn::pickApplication() const {
    return [](MethodChannel channel) -> QCoro::Task<bool> {
        const Value answer = co_await channel.invokeMethod(QStringLiteral("pick_application"));
        // A null answer reads as false; any other non-boolean is a format error.
        if (answer.isNull())
            co_return false;
        if (!answer.isBool()) {
            throw FormatException(QStringLiteral("The host's pick answer is not a boolean"));
        }
        co_return answer.toBool();
    }(channel_);
}

}  // namespace kivo
