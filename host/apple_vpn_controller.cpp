/*
 * Routes the VPN channel's calls between the packet-tunnel engine and the IKEv2 engine, and keeps
 * the two from running at once. Each call is queued to the main loop and dispatched by method
 * name. A state or connect call first asks both engines for their state, one after the other, and
 * merges the answers. A connect then hands the call to the engine its protocol names. generation_
 * rises with each connect and disconnect, so a step that resumes later can tell it was overtaken.
 * pending_ marks a connect or disconnect still in flight, and a second connect during that time is
 * refused as busy.
 */
#include "host/apple_vpn_controller.h"

#include <memory>

#include "host/completion_awaiter.h"

namespace kivo::host {

using namespace vpn_error;

namespace {

const QString kStateDisconnected = QStringLiteral("disconnected");

// Builds an answer holding only "state", without the protocol and lease fields an engine's own
// answer may carry.
Value stateOnly(const char* state) {
    Value::Map answer;
    answer.emplace_back(Value("state"), Value(state));
    return Value(std::move(answer));
}

// The state name of an engine's answer, when it is a map with a text "state".
std::optional<QString> stateName(const VpnAnswer& answer) {
    // An error answer, or a value that is not a map, gives none, and mergedState turns that into
    // "unknown".
    if (!answer.ok() || !answer.value.isMap())
        return std::nullopt;
    const Value* state = answer.value.find(QStringLiteral("state"));
    if (!state || !state->isString())
        return std::nullopt;
    return state->toString();
}

// An engine answers from its own work on the main queue: the controller goes on inside that
// answer, as with any result callback, instead of queueing itself once more.
template <typename Engine>
QCoro::Task<VpnAnswer> ask(Engine* engine, MethodCall call) {
    using Answered = CompletionAwaiter<VpnAnswer, Resumption::inHandler>;
    // The engine's reply callback settles the awaiter directly with whatever the engine answered,
    // error or success.
    const auto start = [engine, call](Answered::Done done) {
        engine->handle(call, VpnReply([done](const VpnAnswer& answer) { done(answer); }));
    };
    auto answered = awaitAnswer<VpnAnswer>(start);
    co_return co_await answered;
}

// A call with no arguments, used for the state and disconnect calls this controller makes itself.
MethodCall bareCall(const char* method) {
    return MethodCall{QString::fromLatin1(method), Value()};
}

}  // namespace

// Both engines are Qt children of this controller, so they are deleted with it. Only the
// packet-tunnel engine receives the prepare provider.
AppleVpnController::AppleVpnController(const VpnEnvironment& environment,
                                       AppleWireGuardController::PrepareProvider prepareProvider,
                                       QObject* parent)
    : QObject(parent),
      flags_(environment.infoDictionaryPath.isEmpty()
                 ? platform::InfoDictionary()
                 : platform::InfoDictionary(environment.infoDictionaryPath)),
      wireguard_(new AppleWireGuardController(environment, this)),
      ikev2_(new AppleIkev2Controller(environment, this)) {
    wireguard_->setPrepareProvider(std::move(prepareProvider));
}

void AppleVpnController::handle(const MethodCall& call, const VpnReply& reply) {
    // Queued rather than called directly, so the reply never arrives inside the caller's own call
    // to handle.
    QMetaObject::invokeMethod(
        this, [this, call, reply] { dispatch(call, reply); }, Qt::QueuedConnection);
}

// "protocols" is answered from this controller's own flags rather than by an engine. Capability
// queries and lease extensions go to the packet-tunnel engine alone, and any other method gets
// kEngineUnavailable.
void AppleVpnController::dispatch(const MethodCall& call, const VpnReply& reply) {
    const QString& method = call.method;
    if (method == QLatin1String("protocols"))
        reply.success(flags_.protocols());
    else if (method == QLatin1String("platform_info") ||
             method == QLatin1String("routing_capabilities") ||
             method == QLatin1String("extend_wireguard_lease") ||
             method == QLatin1String("extend_shadowsocks_lease") ||
             method == QLatin1String("extend_proxy_lease"))
        wireguard_->handle(call, reply);
    else if (method == QLatin1String("state"))
        runState(reply);
    else if (method == QLatin1String("connect"))
        runConnect(call, reply);
    else if (method == QLatin1String("disconnect"))
        runDisconnect(reply);
    else
        reply.error(kEngineUnavailable);
}

// A missing or non-text "protocol" refuses the connect. For example, {"protocol": "wireguard"}
// passes only when the flags let the packet tunnel accept it.
bool AppleVpnController::acceptsProtocol(const Value& arguments) const {
    const Value* protocol =
        arguments.isMap() ? arguments.find(QStringLiteral("protocol")) : nullptr;
    if (!protocol || !protocol->isString())
        return false;
    // IKEv2 always goes to its engine, which checks its own switch.
    return protocol->toString() == QLatin1String("ikev2") ||
           flags_.packetTunnelAccepts(protocol->toString());
}

// Asks the packet-tunnel engine first and the IKEv2 engine second. The result is "unknown" if
// either answer is unreadable or "unknown", or if the generation saved at the start changed while
// asking. When one engine is disconnected, the other engine's whole answer is returned; if both
// are disconnected, that is the IKEv2 answer.
QCoro::Task<std::optional<Value>> AppleVpnController::mergedState() {
    const quint64 generation = generation_;
    // The controller may be deleted during any await; the task then ends with none, and no reply
    // is sent.
    const QPointer<AppleVpnController> self(this);
    AppleWireGuardController* tunnelEngine = wireguard_;
    AppleIkev2Controller* ikev2Engine = ikev2_;
    const MethodCall stateCall = bareCall("state");
    auto tunnelAsked = ask(tunnelEngine, stateCall);
    const VpnAnswer tunnel = co_await tunnelAsked;
    if (!self)
        co_return std::nullopt;
    auto ikev2Asked = ask(ikev2Engine, stateCall);
    const VpnAnswer ikev2 = co_await ikev2Asked;
    if (!self)
        co_return std::nullopt;
    const auto tunnelState = stateName(tunnel);
    const auto ikev2State = stateName(ikev2);
    if (generation_ != generation || !tunnelState || !ikev2State ||
        *tunnelState == QLatin1String("unknown") || *ikev2State == QLatin1String("unknown"))
        co_return stateOnly("unknown");
    if (*tunnelState == kStateDisconnected)
        co_return ikev2.value;
    if (*ikev2State == kStateDisconnected)
        co_return tunnel.value;
    // Both engines run: only one may, so both are stopped.
    AppleVpnController* controller = this;
    const MethodCall disconnectCall = bareCall("disconnect");
    auto stopped = ask(controller, disconnectCall);
    co_await stopped;
    if (!self)
        co_return std::nullopt;
    co_return stateOnly("disconnecting");
}

// mergedState gives none only when the controller went away; every other outcome, "unknown"
// included, is a successful answer.
QCoro::Task<> AppleVpnController::runState(VpnReply reply) {
    const QPointer<AppleVpnController> self(this);
    auto merged = mergedState();
    const std::optional<Value> state = co_await merged;
    if (!self || !state)
        co_return;
    reply.success(*state);
}

// The protocol and busy checks come before pending_ is set, so a refused connect leaves the
// running call's flag alone. Raising the generation makes any state query already in flight report
// "unknown".
QCoro::Task<> AppleVpnController::runConnect(MethodCall call, VpnReply reply) {
    if (!acceptsProtocol(call.arguments)) {
        reply.error(kEngineUnavailable);
        co_return;
    }
    if (pending_) {
        reply.error(kEngineBusy);
        co_return;
    }
    pending_ = true;
    const quint64 generation = ++generation_;
    const QPointer<AppleVpnController> self(this);
    auto merged = mergedState();
    const std::optional<Value> state = co_await merged;
    if (!self || !state)
        co_return;
    // A disconnect that arrived during the merge raised the generation and now owns pending_, so
    // the flag is left as it is.
    if (generation_ != generation) {
        reply.error(kRequestCancelled);
        co_return;
    }
    const Value* name = state->find(QStringLiteral("state"));
    // Any running engine makes the connect busy, and the merged state goes back with the error so
    // the caller can see what runs.
    if (!name || !name->isString() || name->toString() != kStateDisconnected) {
        pending_ = false;
        reply.error(kEngineBusy, *state);
        co_return;
    }
    // acceptsProtocol has already shown that "protocol" is present and is text, so this lookup
    // finds it.
    const bool ikev2 =
        call.arguments.find(QStringLiteral("protocol"))->toString() == QLatin1String("ikev2");
    auto asked = ikev2 ? ask(ikev2_, call) : ask(wireguard_, call);
    const VpnAnswer answer = co_await asked;
    if (!self)
        co_return;
    // pending_ is cleared only when no later connect or disconnect took over; the engine's answer
    // is passed on unchanged either way.
    if (generation_ == generation)
        pending_ = false;
    reply.answer(answer);
}

// Sends "disconnect" to both engines together and answers once both have replied: the first error
// wins, otherwise success. The shared Join counts down from 2, and collect holds its own copy of
// the reply, so the answer is sent even if this controller is gone by then.
void AppleVpnController::runDisconnect(const VpnReply& reply) {
    const quint64 generation = ++generation_;
    pending_ = true;
    struct Join {
        int waiting = 2;
        std::optional<VpnAnswer> firstError;
    };
    const auto join = std::make_shared<Join>();
    const QPointer<AppleVpnController> self(this);
    const auto collect = [self, join, generation, reply](const VpnAnswer& answer) {
        if (!answer.ok() && !join->firstError)
            join->firstError = answer;
        if (--join->waiting > 0)
            return;
        if (self && self->generation_ == generation)
            self->pending_ = false;
        reply.answer(join->firstError.value_or(VpnAnswer::success()));
    };
    const MethodCall call = bareCall("disconnect");
    wireguard_->handle(call, VpnReply(collect));
    ikev2_->handle(call, VpnReply(collect));
}

}  // namespace kivo::host
