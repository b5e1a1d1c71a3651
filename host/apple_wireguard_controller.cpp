/*
 * Drives the system's packet-tunnel configuration for the host's tunnel extension. It finds or
 * creates the one configuration that names the extension, saves it, loads it again and starts the
 * tunnel with a lease document. State queries and lease extensions then talk to the running
 * extension through provider messages stamped with the lease's protocol, id and nonce. Calls are
 * queued to the main loop, and the long calls are coroutines that check, after every await, that
 * the controller still exists and that generation_ has not moved. pending_, stopping_ and
 * identity_ are shared by all of these calls, and a state call clears the last two once the tunnel
 * is idle.
 */
#include "host/apple_wireguard_controller.h"

#include <kivo_settings.h>
#include <QTimer>
#include <QUuid>
#include <QVariantMap>

#include "host/channel_json.h"
#include "host/completion_awaiter.h"
#include "host/lease_document.h"

namespace kivo::host {

using platform::NETunnelProviderManager;
using platform::NETunnelProviderProtocol;
using platform::NETunnelProviderSession;
using platform::NEVPNStatus;
using platform::NSError;
using namespace vpn_error;

namespace {

using Json = nlohmann::ordered_json;

const QString kStateUnknown = QStringLiteral("unknown");
const QString kStateConnecting = QStringLiteral("connecting");
const QString kStateConnected = QStringLiteral("connected");
const QString kStateDisconnecting = QStringLiteral("disconnecting");
const QString kStateDisconnected = QStringLiteral("disconnected");
// Written as both the server address and the description of the configuration this controller
// saves.
const QString kConfigurationName = QStringLiteral("KIVO VPN");

// Both statuses count as idle: nothing runs, so a connect may start and a stop has finished.
bool isIdle(NEVPNStatus status) {
    return status == NEVPNStatus::Invalid || status == NEVPNStatus::Disconnected;
}

const Value* member(const Value& map, const char* key) {
    return map.isMap() ? map.find(QString::fromLatin1(key)) : nullptr;
}

std::optional<QString> textMember(const Value& map, const char* key) {
    const Value* value = member(map, key);
    if (!value || !value->isString())
        return std::nullopt;
    return value->toString();
}

// The text under `key` of a JSON object, if it is text.
std::optional<std::string> jsonText(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// A reply belongs to the lease only when protocol, lease_id and nonce all match as text. A missing
// or non-text field compares as none and never matches.
bool echoesIdentity(const Json& reply, const PacketLeaseIdentity& identity) {
    return jsonText(reply, "protocol") == identity.protocolID &&
           jsonText(reply, "lease_id") == identity.leaseID &&
           jsonText(reply, "nonce") == identity.nonce;
}

// Only the four live state names pass. "unknown", any other name, or another lease's identity
// gives none, and runStateQuery treats that as a tunnel to stop.
std::optional<QString> stateFromReply(const Json& reply, const PacketLeaseIdentity& identity) {
    const auto state = jsonText(reply, "state");
    if (!state || !echoesIdentity(reply, identity))
        return std::nullopt;
    const QString name = QString::fromStdString(*state);
    if (name == kStateConnecting || name == kStateConnected || name == kStateDisconnecting ||
        name == kStateDisconnected)
        return name;
    return std::nullopt;
}

// Parsed without exceptions. A missing or empty reply, malformed JSON, or JSON that is not an
// object all give none.
std::optional<Json> parseObject(const std::optional<QByteArray>& data) {
    if (!data || data->isEmpty())
        return std::nullopt;
    Json parsed = Json::parse(data->begin(), data->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// Extension methods and the protocols they serve.
bool methodFits(const QString& method, const std::string& protocol) {
    // For example, extend_proxy_lease fits a vless_reality or hysteria2 lease but not a wireguard
    // one. Any other method fits nothing.
    if (method == QLatin1String("extend_wireguard_lease"))
        return protocol == "wireguard";
    if (method == QLatin1String("extend_shadowsocks_lease"))
        return protocol == "shadowsocks";
    if (method == QLatin1String("extend_proxy_lease"))
        return protocol == "vless_reality" || protocol == "hysteria2";
    return false;
}

// These methods are routed to runExtension; each one must still pass methodFits for the running
// lease's protocol.
bool isExtensionMethod(const QString& method) {
    return method == QLatin1String("extend_wireguard_lease") ||
           method == QLatin1String("extend_shadowsocks_lease") ||
           method == QLatin1String("extend_proxy_lease");
}

}  // namespace

// The provider identifier is computed once here and used for every lookup and for the settings
// written on connect.
AppleWireGuardController::AppleWireGuardController(const VpnEnvironment& environment,
                                                   QObject* parent)
    : QObject(parent),
      flags_(environment.infoDictionaryPath.isEmpty()
                 ? platform::InfoDictionary()
                 : platform::InfoDictionary(environment.infoDictionaryPath)),
      service_(environment.vpnService),
      clock_(environment.clock),
      replyWait_(environment.timings.providerReplyWait),
      providerID_(providerIdentifier()) {}

// A configuration counts as this host's only when its provider bundle identifier equals this text
// exactly.
QString AppleWireGuardController::providerIdentifier() {
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral(".WireGuardTunnel");
}

// Queued so the reply never arrives inside the caller's own call; dispatch runs later on the main
// loop.
void AppleWireGuardController::handle(const MethodCall& call, const VpnReply& reply) {
    QMetaObject::invokeMethod(
        this, [this, call, reply] { dispatch(call, reply); }, Qt::QueuedConnection);
}

void AppleWireGuardController::dispatch(const MethodCall& call, const VpnReply& reply) {
    const QString& method = call.method;
    if (method == QLatin1String("protocols"))
        reply.success(flags_.packetTunnelProtocols());
    else if (method == QLatin1String("platform_info"))
        reply.success(flags_.platformInfo());
    else if (method == QLatin1String("routing_capabilities"))
        reply.success(flags_.routingCapabilities());
    else if (method == QLatin1String("state"))
        runState(reply);
    else if (method == QLatin1String("connect"))
        runConnect(call.arguments, reply);
    else if (method == QLatin1String("disconnect"))
        runDisconnect(reply);
    else if (isExtensionMethod(method))
        runExtension(method, call.arguments, reply);
    else
        reply.error(kEngineUnavailable);
}

// --- connect -------------------------------------------------------------------------------

std::variant<AppleWireGuardController::Start, QString> AppleWireGuardController::checkConnect(
    const Value& arguments) const {
    // An unaccepted protocol is reported as unavailable before a busy engine is. A connect still
    // in flight, or a stop not yet seen idle, makes the engine busy.
    const auto protocol = textMember(arguments, "protocol");
    if (!protocol || !flags_.packetTunnelAccepts(*protocol))
        return kEngineUnavailable;
    if (pending_ || stopping_)
        return kEngineBusy;
    auto checked = checkLeaseArguments(arguments, *protocol);
    if (const QString* failure = std::get_if<QString>(&checked))
        return *failure;
    CheckedLease& lease = std::get<CheckedLease>(checked);
    if (lease.amneziaWG && !flags_.amneziaWG())
        return kEngineUnavailable;
    Start start;
    start.identity.leaseID = std::move(lease.leaseID);
    start.milliseconds = lease.milliseconds;
    start.identity.protocolID = protocol->toStdString();
    // A fresh lowercase UUID without braces, so each connect's messages differ from those of any
    // earlier lease, even one with the same lease id.
    start.identity.nonce =
        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    const auto identity =
        checkLeaseIdentity(start.identity.protocolID, start.identity.leaseID, start.identity.nonce);
    // An identity that checkLeaseIdentity rejects ends the connect with kInvalidConfiguration.
    if (!identity)
        return kInvalidConfiguration;
    start.document = std::move(lease.document);
    return start;
}

QCoro::Task<> AppleWireGuardController::runConnect(Value arguments, VpnReply reply) {
    auto checked = checkConnect(arguments);
    if (const QString* failure = std::get_if<QString>(&checked)) {
        reply.error(*failure);
        co_return;
    }
    Start start = std::move(std::get<Start>(checked));
    // The deadline is fixed before any await, so waiting counts against the lease. For example,
    // now 1000 and 60000 granted give 61000; if preparing returns at 61000 or later, the connect
    // fails with kVpnAccessRequired.
    const quint64 deadline = now() + start.milliseconds;
    pending_ = true;
    const quint64 generation = ++generation_;
    const QPointer<AppleWireGuardController> self(this);

    // With no provider set, the extension counts as prepared with no refusal.
    PrepareProvider prepare = prepareProvider_;
    const auto ask = [prepare](CompletionAwaiter<std::optional<QString>>::Done done) {
        if (prepare)
            prepare(done);
        else
            done(std::nullopt);
    };
    auto prepared = awaitCompletion<std::optional<QString>>(ask);
    const std::optional<QString> refusal = co_await prepared;
    if (!self)
        co_return;
    // A disconnect that overtook this connect now owns pending_, so the flag is left alone on
    // every cancelled path.
    if (generation_ != generation) {
        reply.error(kRequestCancelled);
        co_return;
    }
    // A refusal text from the provider goes back as the error code itself.
    if (refusal || now() >= deadline) {
        pending_ = false;
        reply.error(refusal.value_or(kVpnAccessRequired));
        co_return;
    }

    // A cached manager skips the lookup. Otherwise a failed load or two matching configurations
    // fail the connect, and finding none creates a fresh, unsaved configuration.
    Manager manager = manager_;
    if (!manager) {
        auto lookup = lookUpConfiguration(service_, providerID_);
        const Lookup found = co_await lookup;
        if (!self)
            co_return;
        if (generation_ != generation) {
            reply.error(kRequestCancelled);
            co_return;
        }
        if (found.failed) {
            pending_ = false;
            reply.error(kEngineFailure);
            co_return;
        }
        manager = found.match ? found.match : NETunnelProviderManager::create(service_.data());
    }
    // A tunnel still running or stopping on this configuration makes the connect busy rather than
    // restarting it.
    if (!isIdle(manager->connection()->status())) {
        pending_ = false;
        reply.error(kEngineBusy);
        co_return;
    }

    applyTunnelSettings(*manager);
    // manager_ and identity_ are set before the save, so a state call made meanwhile reports
    // "connecting" for this lease.
    manager_ = manager;
    identity_ = start.identity;
    auto saved = savePreferences(manager);
    const auto saveError = co_await saved;
    if (!self)
        co_return;
    if (generation_ != generation) {
        reply.error(kRequestCancelled);
        co_return;
    }
    if (saveError) {
        // The system saves a new configuration only with the user's consent.
        pending_ = false;
        reply.error(kVpnConsentDenied);
        co_return;
    }

    // The configuration is loaded again before the start. A load error, or a connection that is
    // not a tunnel-provider session, fails the connect.
    auto loaded = loadPreferences(manager);
    const auto loadError = co_await loaded;
    if (!self)
        co_return;
    if (generation_ != generation) {
        reply.error(kRequestCancelled);
        co_return;
    }
    // pending_ drops before the start, so state calls now follow the system status instead of
    // reporting "connecting" for an idle connection.
    pending_ = false;
    auto* session = qobject_cast<NETunnelProviderSession*>(manager->connection());
    if (loadError || !session) {
        reply.error(kEngineFailure);
        co_return;
    }
    // Second deadline check, after all the awaits. For example, deadline 61000 and a start at
    // 40000 give the extension remaining_access_ms 21000.
    const quint64 startedAt = now();
    if (startedAt >= deadline) {
        reply.error(kVpnAccessRequired);
        co_return;
    }
    // The extension gets the time left until the host's deadline, not the time first granted.
    start.document["remaining_access_ms"] = deadline - startedAt;
    try {
        QVariantMap options;
        options.insert(QStringLiteral("lease"), QByteArray::fromStdString(start.document.dump()));
        options.insert(QStringLiteral("protocol"),
                       QString::fromStdString(start.identity.protocolID));
        options.insert(QStringLiteral("nonce"), QString::fromStdString(start.identity.nonce));
        session->startTunnel(options);
    } catch (const std::exception&) {
        reply.error(kEngineFailure);
        co_return;
    }
    // Success means the start was requested; later state calls report whether the tunnel actually
    // comes up.
    reply.success();
}

// Rewritten on every connect, replacing whatever the found configuration held. The provider points
// at this host's extension, and the provider configuration is emptied because the lease travels
// only in the start options. The tunnel stays up through sleep, and on-demand is off.
void AppleWireGuardController::applyTunnelSettings(NETunnelProviderManager& manager) const {
    auto protocol = std::make_shared<NETunnelProviderProtocol>();
    protocol->providerBundleIdentifier = providerID_;
    protocol->serverAddress = kConfigurationName;
    protocol->providerConfiguration.reset();
    protocol->disconnectOnSleep = false;
    manager.setProtocolConfiguration(std::move(protocol));
    manager.setLocalizedDescription(kConfigurationName);
    manager.setEnabled(true);
    manager.setOnDemandEnabled(false);
}

// Loads every configuration and keeps those whose tunnel protocol names providerID. A load error,
// or a second match, sets failed and drops the match, so a caller never picks one of two. No match
// with no failure means none exists.
QCoro::Task<AppleWireGuardController::Lookup> AppleWireGuardController::lookUpConfiguration(
    QPointer<platform::SystemVpnService> service, QString providerID) {
    using Loaded = std::pair<QList<Manager>, std::optional<NSError>>;
    const auto start = [service](CompletionAwaiter<Loaded>::Done done) {
        NETunnelProviderManager::loadAllFromPreferences(
            service.data(), [done](QList<Manager> managers, std::optional<NSError> error) {
                done(Loaded(std::move(managers), std::move(error)));
            });
    };
    auto awaited = awaitCompletion<Loaded>(start);
    const Loaded loaded = co_await awaited;
    Lookup lookup;
    if (loaded.second) {
        lookup.failed = true;
        co_return lookup;
    }
    for (const Manager& candidate : loaded.first) {
        // Configurations whose protocol is not a tunnel-provider protocol are skipped.
        const auto* tunnel =
            dynamic_cast<const NETunnelProviderProtocol*>(candidate->protocolConfiguration().get());
        if (!tunnel || tunnel->providerBundleIdentifier != providerID)
            continue;
        if (lookup.match) {
            lookup.failed = true;
            lookup.match.reset();
            co_return lookup;
        }
        lookup.match = candidate;
    }
    co_return lookup;
}

// --- state ---------------------------------------------------------------------------------

Value AppleWireGuardController::unknownState() {
    // Carries no protocol or lease fields, so the caller cannot tie it to any lease.
    Value::Map answer;
    answer.emplace_back(Value("state"), Value(kStateUnknown));
    return Value(std::move(answer));
}

// With a lease, the answer names it, and "protocol" becomes null once disconnected while lease_id
// and nonce stay. For example: {protocol: null, lease_id, nonce, state: "disconnected"}. Without a
// lease, only a null protocol and the state are given.
Value AppleWireGuardController::stateAnswer(const QString& state) const {
    Value::Map answer;
    const bool disconnected = state == kStateDisconnected;
    if (identity_) {
        answer.emplace_back(
            Value("protocol"),
            disconnected ? Value() : Value(QString::fromStdString(identity_->protocolID)));
        answer.emplace_back(Value("lease_id"), Value(QString::fromStdString(identity_->leaseID)));
        answer.emplace_back(Value("nonce"), Value(QString::fromStdString(identity_->nonce)));
    } else {
        answer.emplace_back(Value("protocol"), Value());
    }
    answer.emplace_back(Value("state"), Value(state));
    return Value(std::move(answer));
}

// Marks the stop first, so connect and extensions refuse until a state call sees the tunnel idle
// and clears the flag.
void AppleWireGuardController::stopTunnel(platform::NEVPNManager& manager) {
    stopping_ = true;
    manager.connection()->stopVPNTunnel();
}

// Maps the system status to a state. Only a connected tunnel that holds this controller's lease is
// confirmed by asking the extension itself.
QCoro::Task<> AppleWireGuardController::runState(VpnReply reply) {
    const quint64 generation = generation_;
    const QPointer<AppleWireGuardController> self(this);
    Manager manager = manager_;
    if (!manager) {
        auto lookup = lookUpConfiguration(service_, providerID_);
        const Lookup found = co_await lookup;
        if (!self)
            co_return;
        // A failed lookup, or a connect or disconnect that overtook this call, gives "unknown"
        // rather than an error.
        if (generation_ != generation || found.failed) {
            reply.success(unknownState());
            co_return;
        }
        if (!found.match) {
            // With no configuration at all nothing can still be stopping or hold a lease; left
            // set, a stop whose load failed would refuse every later connect.
            if (!pending_) {
                stopping_ = false;
                identity_.reset();
            }
            reply.success(stateAnswer(kStateDisconnected));
            co_return;
        }
        manager = found.match;
    }

    const NEVPNStatus status = manager->connection()->status();
    // Checked before the status switch, so even a tunnel the system reports as connected is
    // stopped without asking the extension.
    if (!identity_ && !pending_ && !isIdle(status)) {
        // A tunnel this controller did not start (one left from an earlier run of the host).
        stopTunnel(*manager);
        reply.success(stateAnswer(kStateDisconnecting));
        co_return;
    }
    switch (status) {
        case NEVPNStatus::Invalid:
        case NEVPNStatus::Disconnected:
            // While a connect is still saving or loading, an idle status means "connecting".
            // Otherwise idle ends any stop and forgets the lease, which lets the next connect
            // through.
            if (pending_ && !stopping_) {
                reply.success(stateAnswer(kStateConnecting));
            } else {
                stopping_ = false;
                identity_.reset();
                reply.success(stateAnswer(kStateDisconnected));
            }
            co_return;
        // A tunnel that is reasserting is reported as still connecting.
        case NEVPNStatus::Connecting:
        case NEVPNStatus::Reasserting:
            reply.success(stateAnswer(kStateConnecting));
            co_return;
        case NEVPNStatus::Connected:
            // A connected tunnel that is being stopped, or that has no lease here, is asked to
            // stop again and reported as disconnecting.
            if (identity_ && !stopping_) {
                runStateQuery(manager, generation, reply);
            } else {
                stopTunnel(*manager);
                reply.success(stateAnswer(kStateDisconnecting));
            }
            co_return;
        case NEVPNStatus::Disconnecting:
            reply.success(stateAnswer(kStateDisconnecting));
            co_return;
    }
    // Reached only for a status outside the cases listed above.
    reply.success(stateAnswer(kStateUnknown));
}

// The identity is copied before the await. If the lease changed or the generation moved, the
// answer is "unknown" rather than a state for the wrong lease.
QCoro::Task<> AppleWireGuardController::runStateQuery(Manager manager, quint64 generation,
                                                      VpnReply reply) {
    const QPointer<AppleWireGuardController> self(this);
    const PacketLeaseIdentity asked = *identity_;
    auto asking = askExtension(manager, stateQuery(asked));
    const std::optional<Json> answer = co_await asking;
    if (!self)
        co_return;
    if (generation_ != generation || identity_ != asked) {
        reply.success(unknownState());
        co_return;
    }
    // For example, a reply {"state":"connected"} with matching protocol, lease_id and nonce gives
    // stateAnswer("connected").
    if (const auto state = answer ? stateFromReply(*answer, asked) : std::nullopt) {
        reply.success(stateAnswer(*state));
        co_return;
    }
    // Silent, broken or speaking for another lease: not a tunnel this host can vouch for.
    stopTunnel(*manager);
    reply.success(stateAnswer(kStateDisconnecting));
}

// --- disconnect ----------------------------------------------------------------------------

QCoro::Task<> AppleWireGuardController::runDisconnect(VpnReply reply) {
    // Raising the generation first makes any connect, state call or extension in flight give up at
    // its next check. With a cached manager the stop is immediate and answered with success.
    // Without one, the configuration is looked up first, and finding none still succeeds.
    const quint64 generation = ++generation_;
    stopping_ = true;
    pending_ = true;
    if (manager_) {
        pending_ = false;
        const bool idle = isIdle(manager_->connection()->status());
        manager_->connection()->stopVPNTunnel();
        // An idle tunnel will report no further change, so the stop flag and the lease are cleared
        // now instead of by a later state call.
        if (idle) {
            stopping_ = false;
            identity_.reset();
        }
        reply.success();
        co_return;
    }
    const QPointer<AppleWireGuardController> self(this);
    auto lookup = lookUpConfiguration(service_, providerID_);
    const Lookup found = co_await lookup;
    if (!self)
        co_return;
    if (generation_ != generation) {
        reply.error(kRequestCancelled);
        co_return;
    }
    pending_ = false;
    if (found.failed) {
        reply.error(kEngineFailure);
        co_return;
    }
    manager_ = found.match;
    // No configuration counts as idle, so the stop flag and the lease are cleared at once.
    const bool idle = !manager_ || isIdle(manager_->connection()->status());
    if (manager_)
        manager_->connection()->stopVPNTunnel();
    if (idle) {
        stopping_ = false;
        identity_.reset();
    }
    reply.success();
}

// --- lease extensions ----------------------------------------------------------------------

std::optional<quint64> AppleWireGuardController::checkExtension(const QString& method,
                                                                const Value& arguments) const {
    // An extension needs no connect or stop in flight, and a lease whose protocol is still
    // accepted. The arguments must have exactly the listed keys, name the current lease id (and,
    // for proxy, its protocol), fit the method, and ask for 1 to 120000 ms. For example, 30000
    // passes, while 0 or 120001 gives none.
    if (pending_ || stopping_ || !identity_ || !arguments.isMap() ||
        !flags_.packetTunnelAccepts(QString::fromStdString(identity_->protocolID)))
        return std::nullopt;
    const bool proxy = method == QLatin1String("extend_proxy_lease");
    const QStringList keys = proxy ? QStringList{"protocol", "lease_id", "remaining_access_ms"}
                                   : QStringList{"lease_id", "remaining_access_ms"};
    if (!hasExactKeys(arguments, keys))
        return std::nullopt;
    const auto leaseID = textMember(arguments, "lease_id");
    if (!leaseID || leaseID->toStdString() != identity_->leaseID)
        return std::nullopt;
    if (!methodFits(method, identity_->protocolID))
        return std::nullopt;
    if (proxy) {
        const auto protocol = textMember(arguments, "protocol");
        if (!protocol || protocol->toStdString() != identity_->protocolID)
            return std::nullopt;
    }
    const Value* remaining = member(arguments, "remaining_access_ms");
    if (!remaining->isInt() || remaining->toInt() < 1 || remaining->toInt() > 120000)
        return std::nullopt;
    return static_cast<quint64>(remaining->toInt());
}

// Every refusal answers kLeaseNotActive. The lease is copied before the awaits. The extension
// counts as confirmed only if it replies with ok set to true, echoes the same identity, and
// neither the lease nor the generation changed meanwhile.
QCoro::Task<> AppleWireGuardController::runExtension(QString method, Value arguments,
                                                     VpnReply reply) {
    const quint64 generation = generation_;
    const auto milliseconds = checkExtension(method, arguments);
    if (!milliseconds) {
        reply.error(kLeaseNotActive);
        co_return;
    }
    const QPointer<AppleWireGuardController> self(this);
    const PacketLeaseIdentity asked = *identity_;
    Manager manager = manager_;
    if (!manager) {
        auto lookup = lookUpConfiguration(service_, providerID_);
        const Lookup found = co_await lookup;
        if (!self)
            co_return;
        if (found.failed || !found.match || identity_ != asked || stopping_) {
            reply.error(kLeaseNotActive);
            co_return;
        }
        manager = found.match;
    }
    // Only a tunnel the system reports as connected can be extended.
    if (manager->connection()->status() != NEVPNStatus::Connected || identity_ != asked) {
        reply.error(kLeaseNotActive);
        co_return;
    }
    Json message = providerMessage(asked, method);
    message["remaining_access_ms"] = *milliseconds;
    auto asking = askExtension(manager, QByteArray::fromStdString(message.dump()));
    const std::optional<Json> answer = co_await asking;
    if (!self)
        co_return;
    // "ok" must equal JSON true; the string "true" does not count.
    const bool confirmed = answer && answer->contains("ok") && (*answer)["ok"] == Json(true) &&
                           echoesIdentity(*answer, asked);
    if (!confirmed || identity_ != asked || generation_ != generation) {
        reply.error(kLeaseNotActive);
        co_return;
    }
    reply.success();
}

// --- provider messages ---------------------------------------------------------------------

nlohmann::ordered_json AppleWireGuardController::providerMessage(
    const PacketLeaseIdentity& identity, const QString& method) const {
    // Every message to the extension carries the full lease identity, so its reply can be checked
    // against it.
    return Json{{"protocol", identity.protocolID},
                {"lease_id", identity.leaseID},
                {"nonce", identity.nonce},
                {"method", method.toStdString()}};
}

// The state message is cached per identity, so repeated polls of the same lease reuse the bytes; a
// new lease rebuilds them.
QByteArray AppleWireGuardController::stateQuery(const PacketLeaseIdentity& identity) {
    if (!stateQuery_ || stateQuery_->identity != identity)
        stateQuery_ = StateQuery{
            identity,
            QByteArray::fromStdString(providerMessage(identity, QStringLiteral("state")).dump())};
    return stateQuery_->bytes;
}

// Sends one message and waits at most replyWait_. The result is none on timeout, a failed send, an
// unparsable reply, a missing tunnel session, or a controller already gone.
QCoro::Task<std::optional<nlohmann::ordered_json>> AppleWireGuardController::askExtension(
    Manager manager, QByteArray message) {
    const QByteArray bytes = std::move(message);
    const std::chrono::milliseconds wait = replyWait_;
    // The timer lives as long as this controller; a reply after the controller is gone finds
    // nobody waiting.
    const QPointer<QObject> context(this);
    const auto start = [manager, bytes, wait,
                        context](CompletionAwaiter<std::optional<Json>>::Done done) {
        auto* session = qobject_cast<NETunnelProviderSession*>(manager->connection());
        if (!session || !context) {
            done(std::nullopt);
            return;
        }
        // The first of reply, failure and timeout answers; the others find the wait settled.
        // The timer goes with the answer, so a poll leaves no wake-up behind.
        auto* timeout = new QTimer(context.data());
        // Single-shot, because each message gets exactly one timeout.
        timeout->setSingleShot(true);
        // Shared by the reply, failure and timeout paths, so only the first of them calls done.
        auto settled = std::make_shared<bool>(false);
        const QPointer<QTimer> timer(timeout);
        // Deleted at once unless its own signal is running: a deferred deletion would wake the
        // event loop once more.
        const auto finish = [settled, done, timer](std::optional<Json> reply, bool timedOut) {
            if (*settled)
                return;
            *settled = true;
            if (timedOut)
                timer->deleteLater();
            else
                delete timer.data();
            done(std::move(reply));
        };
        QObject::connect(timeout, &QTimer::timeout, timeout,
                         [finish] { finish(std::nullopt, true); });
        timeout->start(wait);
        try {
            session->sendProviderMessage(bytes, [finish](std::optional<QByteArray> data) {
                finish(parseObject(data), false);
            });
        } catch (const NSError&) {
            // A send that throws settles the wait at once with none and deletes the timer.
            finish(std::nullopt, false);
        }
    };
    auto replied = awaitCompletion<std::optional<Json>>(start);
    co_return co_await replied;
}

}  // namespace kivo::host
