#include "host/apple_ikev2_controller.h"

#include <kivo_settings.h>
#include <QChar>
#include <QStringView>
#include <algorithm>
#include <cmath>
#include <utility>

#include "host/channel_json.h"
#include "host/completion_awaiter.h"
#include "platform/ne_vpn_protocol.h"

namespace kivo::host {

using platform::NEVPNStatus;
using platform::NSError;
using platform::OSStatus;
using namespace vpn_error;

namespace {

const QString kStateUnknown = QStringLiteral("unknown");
const QString kStateConnecting = QStringLiteral("connecting");
const QString kStateConnected = QStringLiteral("connected");
const QString kStateDisconnecting = QStringLiteral("disconnecting");
const QString kStateDisconnected = QStringLiteral("disconnected");

constexpr qsizetype kLongestServer = 253;
constexpr qsizetype kLongestLabel = 63;
constexpr qsizetype kLongestCredential = 256;
constexpr double kLongestLeaseMs = 2147483647000.0;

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

qsizetype utf8Size(const QString& text) {
    return text.toUtf8().size();
}

bool isLabel(const QString& label) {
    if (label.isEmpty() || label.size() > kLongestLabel)
        return false;
    if (label.front() == QLatin1Char('-') || label.back() == QLatin1Char('-'))
        return false;
    for (const QChar c : label) {
        const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('-');
        if (!allowed)
            return false;
    }
    return true;
}

bool isServer(const QString& server) {
    if (utf8Size(server) > kLongestServer || server != server.toLower() ||
        !server.contains(QLatin1Char('.')))
        return false;
    const QStringList labels = server.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    return std::all_of(labels.begin(), labels.end(), isLabel);
}

// A user name or password: 1-256 UTF-8 bytes, no control characters.
bool isCredential(const QString& text) {
    if (!QStringView(text).isValidUtf16())
        return false;
    const qsizetype size = utf8Size(text);
    if (size < 1 || size > kLongestCredential)
        return false;
    const QList<uint> codePoints = text.toUcs4();
    return std::none_of(codePoints.begin(), codePoints.end(), [](uint codePoint) {
        return QChar::category(char32_t(codePoint)) == QChar::Other_Control;
    });
}

bool isRemoteIdentity(const Value* identity, const QString& server) {
    if (!identity || !hasExactKeys(*identity, {"type", "value"}))
        return false;
    return textMember(*identity, "type") == QStringLiteral("fqdn") &&
           textMember(*identity, "value") == server;
}

std::optional<quint64> leaseMilliseconds(const Value* value) {
    if (!value)
        return std::nullopt;
    if (value->isInt()) {
        const qint64 ms = value->toInt();
        if (ms <= 0 || double(ms) > kLongestLeaseMs)
            return std::nullopt;
        return quint64(ms);
    }
    if (value->isDouble()) {
        const double ms = value->toDouble();
        if (!std::isfinite(ms) || ms <= 0 || ms > kLongestLeaseMs || std::trunc(ms) != ms)
            return std::nullopt;
        return quint64(ms);
    }
    return std::nullopt;
}

}  // namespace

std::optional<AppleIkev2Request> validateIkev2Request(const Value& arguments) {
    if (textMember(arguments, "protocol") != QStringLiteral("ikev2") ||
        !hasExactKeys(arguments,
                      {"protocol", "configuration", "credentials", "remaining_access_ms"}))
        return std::nullopt;
    const Value& configuration = *member(arguments, "configuration");
    if (!hasExactKeys(configuration, {"server", "remote_identity", "authentication", "username"}))
        return std::nullopt;
    AppleIkev2Request request;
    request.server = textMember(configuration, "server").value_or(QString());
    if (!isServer(request.server) ||
        !isRemoteIdentity(member(configuration, "remote_identity"), request.server) ||
        textMember(configuration, "authentication") != QStringLiteral("eap_mschapv2"))
        return std::nullopt;
    request.username = textMember(configuration, "username").value_or(QString());
    if (!isCredential(request.username))
        return std::nullopt;
    const Value& credentials = *member(arguments, "credentials");
    if (!hasExactKeys(credentials, {"password"}))
        return std::nullopt;
    request.password = textMember(credentials, "password").value_or(QString());
    if (!isCredential(request.password))
        return std::nullopt;
    const auto milliseconds = leaseMilliseconds(member(arguments, "remaining_access_ms"));
    if (!milliseconds)
        return std::nullopt;
    request.milliseconds = *milliseconds;
    return request;
}

AppleIkev2Controller::AppleIkev2Controller(const VpnEnvironment& environment, QObject* parent)
    : QObject(parent),
      flags_(environment.infoDictionaryPath.isEmpty()
                 ? platform::InfoDictionary()
                 : platform::InfoDictionary(environment.infoDictionaryPath)),
      clock_(environment.clock),
      keychain_(QString::fromUtf8(settings::kKeychainService)),
      keychainService_(environment.ikev2KeychainService.isEmpty()
                           ? defaultKeychainService()
                           : environment.ikev2KeychainService),
      manager_(environment.vpnService->sharedManager()),
      description_(QString::fromLatin1(kDescription)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(environment.timings.ikev2ExpiryTick);
    QObject::connect(&timer_, &QTimer::timeout, this, &AppleIkev2Controller::onExpiryTick);
    // The registration's context is this controller: it ends when the controller does.
    observer_ =
        QObject::connect(manager_->connection(), &platform::NEVPNConnection::statusDidChange, this,
                         &AppleIkev2Controller::onStatusChange);
}

AppleIkev2Controller::~AppleIkev2Controller() {
    QObject::disconnect(observer_);
    cancelTimer();
}

QString AppleIkev2Controller::defaultKeychainService() {
    return QString::fromUtf8(settings::kAppIdentifier) + QStringLiteral(".ikev2");
}

void AppleIkev2Controller::handle(const MethodCall& call, const VpnReply& reply) {
    QMetaObject::invokeMethod(
        this, [this, call, reply] { dispatch(call, reply); }, Qt::QueuedConnection);
}

void AppleIkev2Controller::dispatch(const MethodCall& call, const VpnReply& reply) {
    const QString& method = call.method;
    if (method == QLatin1String("protocols"))
        reply.success(flags_.ikev2Protocols());
    else if (method == QLatin1String("routing_capabilities"))
        reply.success(Value(Value::Map()));
    else if (method == QLatin1String("state"))
        runState(reply);
    else if (method == QLatin1String("connect"))
        runConnect(call.arguments, reply);
    else if (method == QLatin1String("disconnect"))
        runDisconnect(reply);
    else
        reply.error(kEngineUnavailable);
}

Value AppleIkev2Controller::stateAnswer(const QString& state, const QString& errorCode) {
    Value::Map answer;
    answer.emplace_back(Value("state"), Value(state));
    answer.emplace_back(Value("protocol"),
                        state == kStateDisconnected ? Value() : Value(QStringLiteral("ikev2")));
    if (!errorCode.isEmpty())
        answer.emplace_back(Value("error_code"), Value(errorCode));
    return Value(std::move(answer));
}

// --- the configuration and the password ----------------------------------------------------

bool AppleIkev2Controller::isOwnConfiguration() const {
    return manager_->localizedDescription() == description_ &&
           dynamic_cast<const platform::NEVPNProtocolIKEv2*>(
               manager_->protocolConfiguration().get()) != nullptr;
}

bool AppleIkev2Controller::hasForeignConfiguration() const {
    return manager_->protocolConfiguration() && !isOwnConfiguration();
}

void AppleIkev2Controller::stopOwnConfiguration() {
    if (isOwnConfiguration())
        manager_->connection()->stopVPNTunnel();
}

void AppleIkev2Controller::applyConfiguration(const AppleIkev2Request& request,
                                              const QByteArray& passwordReference) {
    auto protocol = std::make_shared<platform::NEVPNProtocolIKEv2>();
    protocol->serverAddress = request.server;
    protocol->remoteIdentifier = request.server;
    // No certificate: the user authenticates with EAP.
    protocol->authenticationMethod = platform::NEVPNIKEAuthenticationMethod::None;
    protocol->useExtendedAuthentication = true;
    protocol->username = request.username;
    protocol->passwordReference = passwordReference;
    protocol->disconnectOnSleep = false;
    protocol->includeAllNetworks = true;
    protocol->excludeLocalNetworks = false;
    manager_->setProtocolConfiguration(std::move(protocol));
    manager_->setLocalizedDescription(description_);
    manager_->setEnabled(true);
    manager_->setOnDemandEnabled(false);
    manager_->setOnDemandRules({});
}

platform::SecItemQuery AppleIkev2Controller::passwordQuery() const {
    platform::SecItemQuery query;
    query.itemClass = platform::SecClass::GenericPassword;
    query.service = keychainService_;
    query.account = QStringLiteral("active");
    query.synchronizable = platform::SecAttrSynchronizable::No;
    query.authenticationContext = platform::LAContext{true};
    query.useDataProtectionKeychain = true;
    return query;
}

OSStatus AppleIkev2Controller::deletePassword() {
    // Every idle state deletes the password: asking the keychain each time would be a blocking
    // Secret Service round trip on the main thread at every poll of the client.
    if (!passwordMayBeStored_)
        return platform::errSecItemNotFound;
    const OSStatus removed = keychain_.SecItemDelete(passwordQuery());
    if (removed == platform::errSecSuccess || removed == platform::errSecItemNotFound)
        passwordMayBeStored_ = false;
    return removed;
}

std::optional<QByteArray> AppleIkev2Controller::storePassword(const QString& password) {
    // Before a store the keychain is always asked: whatever holds the place must go.
    passwordMayBeStored_ = true;
    const OSStatus removed = deletePassword();
    if (removed != platform::errSecSuccess && removed != platform::errSecItemNotFound)
        return std::nullopt;
    passwordMayBeStored_ = true;
    platform::SecItemQuery item = passwordQuery();
    item.accessible = platform::SecAttrAccessible::WhenUnlockedThisDeviceOnly;
    item.valueData = password.toUtf8();
    item.returnPersistentRef = true;
    platform::SecItemResult result;
    const OSStatus added = keychain_.SecItemAdd(item, &result);
    if (added != platform::errSecSuccess || !result.persistentRef ||
        result.persistentRef->isEmpty()) {
        deletePassword();
        return std::nullopt;
    }
    return result.persistentRef;
}

void AppleIkev2Controller::cancelTimer() {
    timer_.stop();
    deadline_ = 0;
}

void AppleIkev2Controller::startTimer() {
    timer_.start();
    // The first check runs at once, the next ones every tick.
    QMetaObject::invokeMethod(this, &AppleIkev2Controller::onExpiryTick, Qt::QueuedConnection);
}

// --- connect -------------------------------------------------------------------------------

QCoro::Task<> AppleIkev2Controller::runConnect(Value arguments, VpnReply reply) {
    if (!flags_.ikev2()) {
        reply.error(kEngineUnavailable);
        co_return;
    }
    if (pending_) {
        reply.error(kEngineBusy);
        co_return;
    }
    if (member(arguments, "routing_policy")) {
        reply.error(kUnsupportedRoutingPolicy);
        co_return;
    }
    const auto request = validateIkev2Request(arguments);
    if (!request) {
        reply.error(kInvalidConfiguration);
        co_return;
    }
    const quint64 generation = ++generation_;
    endedBySystem_ = false;
    endReason_.clear();
    const quint64 leaseDeadline = now() + request->milliseconds;
    pending_ = true;
    const QPointer<AppleIkev2Controller> self(this);
    auto started = configureAndStart(*request, generation, leaseDeadline);
    const std::optional<VpnAnswer> answer = co_await started;
    if (!self || !answer)
        co_return;
    finishConnect(reply, *answer);
}

QCoro::Task<std::optional<VpnAnswer>> AppleIkev2Controller::configureAndStart(
    AppleIkev2Request request, quint64 generation, quint64 leaseDeadline) {
    const QPointer<AppleIkev2Controller> self(this);
    const auto manager = manager_;
    auto loaded = loadPreferences(manager);
    const auto loadError = co_await loaded;
    if (!self)
        co_return std::nullopt;
    if (generation_ != generation)
        co_return VpnAnswer::failure(kRequestCancelled);
    if (loadError)
        co_return VpnAnswer::failure(kEngineFailure);
    if (hasForeignConfiguration() || !isIdle(manager->connection()->status()))
        co_return VpnAnswer::failure(kEngineBusy);
    cancelTimer();
    if (now() >= leaseDeadline)
        co_return VpnAnswer::failure(kVpnAccessRequired);
    const auto reference = storePassword(request.password);
    if (!reference)
        co_return VpnAnswer::failure(kSecureStorageUnavailable);
    applyConfiguration(request, *reference);

    auto saved = savePreferences(manager);
    const auto saveError = co_await saved;
    if (!self)
        co_return std::nullopt;
    if (generation_ != generation)
        co_return VpnAnswer::failure(kRequestCancelled);
    if (saveError) {
        // The system saves a new configuration only with the user's consent.
        deletePassword();
        co_return VpnAnswer::failure(kVpnConsentDenied);
    }

    auto reloaded = loadPreferences(manager);
    const auto reloadError = co_await reloaded;
    if (!self)
        co_return std::nullopt;
    if (generation_ != generation)
        co_return VpnAnswer::failure(kRequestCancelled);
    if (reloadError) {
        deletePassword();
        co_return VpnAnswer::failure(kEngineFailure);
    }
    if (!isOwnConfiguration() || now() >= leaseDeadline) {
        deletePassword();
        co_return VpnAnswer::failure(kVpnAccessRequired);
    }
    try {
        manager->connection()->startVPNTunnel();
    } catch (const std::exception&) {
        deletePassword();
        co_return VpnAnswer::failure(kEngineFailure);
    }
    deadline_ = leaseDeadline;
    startTimer();
    co_return VpnAnswer::success();
}

void AppleIkev2Controller::finishConnect(const VpnReply& reply, const VpnAnswer& answer) {
    pending_ = false;
    reply.answer(answer);
    // A disconnect that arrived meanwhile waits for the connect to end before it tears down.
    if (!disconnectResults_.empty())
        startTeardown();
}

// --- state ---------------------------------------------------------------------------------

QCoro::Task<> AppleIkev2Controller::runState(VpnReply reply) {
    const quint64 generation = generation_;
    if (!flags_.ikev2()) {
        reply.success(stateAnswer(kStateDisconnected));
        co_return;
    }
    if (pending_) {
        reply.success(
            stateAnswer(disconnectResults_.empty() ? kStateConnecting : kStateDisconnecting));
        co_return;
    }
    const QPointer<AppleIkev2Controller> self(this);
    auto loaded = loadPreferences(manager_);
    const auto loadError = co_await loaded;
    if (!self)
        co_return;
    if (loadError || generation_ != generation || hasForeignConfiguration()) {
        reply.success(stateAnswer(kStateUnknown));
        co_return;
    }
    const NEVPNStatus status = manager_->connection()->status();
    if (isIdle(status)) {
        // A connection that ended while its lease ran was ended by the system: ask it why. The
        // question is taken by one state call only.
        if (std::exchange(endedBySystem_, false) || deadline_ != 0) {
            platform::NEVPNConnection* connection = manager_->connection();
            auto fetched = CompletionAwaiter<std::optional<platform::NSError>>(
                [connection](auto done) { connection->fetchLastDisconnectError(done); });
            const auto error = co_await fetched;
            if (!self)
                co_return;
            if (generation_ != generation) {
                reply.success(stateAnswer(kStateUnknown));
                co_return;
            }
            noteEndReason(error);
        }
        cancelTimer();
        deletePassword();
        // Why the system ended the last connection is told once, with the first "disconnected".
        reply.success(stateAnswer(kStateDisconnected, std::exchange(endReason_, QString())));
        co_return;
    }
    if (now() >= deadline_) {
        // The lease is over, or this run of the host never gave the connection one.
        expire([reply](bool succeeded) {
            reply.success(stateAnswer(succeeded ? kStateDisconnecting : kStateUnknown));
        });
        co_return;
    }
    switch (status) {
        case NEVPNStatus::Connecting:
        case NEVPNStatus::Reasserting:
            reply.success(stateAnswer(kStateConnecting));
            co_return;
        case NEVPNStatus::Connected:
            reply.success(stateAnswer(kStateConnected));
            co_return;
        case NEVPNStatus::Disconnecting:
            reply.success(stateAnswer(kStateDisconnecting));
            co_return;
        default:
            break;
    }
    reply.success(stateAnswer(kStateUnknown));
}

// --- disconnect, expiry and teardown -------------------------------------------------------

void AppleIkev2Controller::runDisconnect(const VpnReply& reply) {
    if (!flags_.ikev2()) {
        reply.success();
        return;
    }
    ++generation_;
    cancelTimer();
    disconnectResults_.push_back([reply](bool succeeded) {
        if (succeeded)
            reply.success();
        else
            reply.error(kEngineFailure);
    });
    stopOwnConfiguration();
    deletePassword();
    // A running connect or teardown picks the waiter up when it ends.
    if (!pending_)
        startTeardown();
}

void AppleIkev2Controller::expire(TeardownWaiter waiter) {
    ++generation_;
    cancelTimer();
    disconnectResults_.push_back(std::move(waiter));
    stopOwnConfiguration();
    deletePassword();
    if (!pending_)
        startTeardown();
}

void AppleIkev2Controller::onExpiryTick() {
    if (deadline_ == 0 || now() < deadline_ || !flags_.ikev2())
        return;
    expire([](bool) {});
}

void AppleIkev2Controller::onStatusChange() {
    if (pending_ || !isOwnConfiguration() || !isIdle(manager_->connection()->status()))
        return;
    // A connection that ends while its lease runs was ended by the system, not by this host:
    // the next state asks why.
    if (deadline_ != 0)
        endedBySystem_ = true;
    cancelTimer();
    deletePassword();
}

void AppleIkev2Controller::noteEndReason(const std::optional<platform::NSError>& error) {
    if (error && error->is(platform::NEVPNConnectionError::AuthenticationFailed))
        endReason_ = QStringLiteral("ike_auth_failed");
}

void AppleIkev2Controller::startTeardown() {
    pending_ = true;
    runTeardown();
}

QCoro::Task<> AppleIkev2Controller::runTeardown() {
    const QPointer<AppleIkev2Controller> self(this);
    const auto manager = manager_;
    auto loaded = loadPreferences(manager);
    const auto loadError = co_await loaded;
    if (!self)
        co_return;
    if (loadError || hasForeignConfiguration()) {
        completeTeardown(false);
        co_return;
    }
    manager->connection()->stopVPNTunnel();
    const OSStatus removed = deletePassword();
    const bool passwordGone =
        removed == platform::errSecSuccess || removed == platform::errSecItemNotFound;
    if (!isOwnConfiguration()) {
        completeTeardown(passwordGone);
        co_return;
    }
    manager->setEnabled(false);
    manager->setOnDemandEnabled(false);
    manager->setOnDemandRules({});
    manager->protocolConfiguration()->passwordReference.clear();
    auto saved = savePreferences(manager);
    const auto saveError = co_await saved;
    if (!self)
        co_return;
    completeTeardown(!saveError && passwordGone);
}

void AppleIkev2Controller::completeTeardown(bool succeeded) {
    pending_ = false;
    const std::vector<TeardownWaiter> waiters = std::exchange(disconnectResults_, {});
    for (const TeardownWaiter& waiter : waiters)
        waiter(succeeded);
}

}  // namespace kivo::host
