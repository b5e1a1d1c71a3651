/*
 * Implements the VPN test fixture and its helpers: builders for Value maps, lists and connect
 * arguments, a coroutine that sends one channel call and records how it ended, and the setup of
 * services, host and tunnel processes over a temporary folder. SetUp writes an info file with
 * every switch on and starts the services. Tests then start either the window or a bare
 * controller, both of which set channel_, which send() and call() need. TearDown stops the host
 * first, then kills tunnel processes (restarting the services if a test stopped them), then stops
 * the services.
 */
#include "vpn_host_fixture.h"

#include <signal.h>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include "embedding/channel_errors.h"
#include "host/vpn_reply.h"
#include "platform/ne_tunnel_provider_manager.h"
#include "support/run_task.h"

namespace kivo::host::test {

namespace {

// 32 copies of one byte encode to 44 base64 characters, the key length the host accepts; different
// fills give different keys.
QString keyOf(char fill) {
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// Channel, method and arguments are taken by value so the coroutine owns them across its
// suspension; the outcome is shared with the caller, who polls it.
QCoro::Task<> deliver(MethodChannel channel, QString method, Value arguments,
                      std::shared_ptr<CallOutcome> outcome) {
    try {
        auto answer = channel.invokeMethod(method, arguments);
        // Suspends until the answer arrives; only a success reaches this assignment.
        outcome->value = co_await answer;
    } catch (const PlatformException& error) {
        outcome->code = error.code();
        outcome->details = error.details();
    } catch (const NotImplementedException&) {
        outcome->notImplemented = true;
    } catch (const std::exception& error) {
        outcome->code = QStringLiteral("unexpected: ") + QString::fromUtf8(error.what());
    }
    // Set after the try on every handled path; waitFor polls this flag.
    outcome->done = true;
}

}  // namespace

// Checked in order: no answer first, then not implemented, then success; anything else prints as
// an error with its details.
std::ostream& operator<<(std::ostream& out, const CallOutcome& outcome) {
    if (!outcome.done)
        return out << "(no answer)";
    if (outcome.notImplemented)
        return out << "(not implemented)";
    if (outcome.value)
        return out << "success " << outcome.value->debugString().toStdString();
    return out << "error " << outcome.code.toStdString() << " "
               << outcome.details.debugString().toStdString();
}

// Keys become Value strings in the given order; emplace_back keeps duplicate keys.
Value map(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value::Map result;
    for (const auto& [key, value] : entries)
        result.emplace_back(Value(key), value);
    return Value(std::move(result));
}

Value list(std::initializer_list<Value> items) {
    return Value(Value::List(items));
}

// Relies on Value::set to replace the entry or append it.
Value with(Value target, const char* key, Value value) {
    target.set(QString::fromUtf8(key), std::move(value));
    return target;
}

// Removes every entry whose key is the given text; non-string keys stay. toMap() must return a map
// for this to work.
Value without(Value target, const char* key) {
    auto& entries = target.toMap();
    std::erase_if(entries, [key](const auto& entry) {
        return entry.first.isString() && entry.first.toString() == QString::fromUtf8(key);
    });
    return target;
}

Value wireGuardConfiguration() {
    return map({{"addresses", list({"10.7.0.2/32", "fd00:7::2/128"})},
                {"dns", list({"10.7.0.1"})},
                {"allowed_ips", list({"0.0.0.0/0", "::/0"})},
                {"endpoint", "192.0.2.10:51820"},
                {"server_public_key", keyOf('\x11')}});
}

// Defaults, from the header: 60000 ms of access and kLeaseId.
Value wireGuardConnect(qint64 remainingMs, const QString& leaseId) {
    return map({{"protocol", "wireguard"},
                {"configuration", wireGuardConfiguration()},
                {"credentials", map({{"private_key", keyOf('\x22')}})},
                {"remaining_access_ms", remainingMs},
                {"lease_id", leaseId}});
}

Value shadowsocksConnect(qint64 remainingMs, const QString& leaseId) {
    return map({{"protocol", "shadowsocks"},
                {"configuration", map({{"server", "203.0.113.7"},
                                       {"server_port", 8388},
                                       {"method", "2022-blake3-aes-128-gcm"}})},
                {"credentials",
                 map({{"client_key", QString::fromLatin1(QByteArray(16, '\x05').toBase64())}})},
                {"remaining_access_ms", remainingMs},
                {"lease_id", leaseId}});
}

Value ikev2Configuration(const QString& server) {
    return map({{"server", server},
                {"remote_identity", map({{"type", "fqdn"}, {"value", server}})},
                {"authentication", "eap_mschapv2"},
                {"username", kIkev2User}});
}

// Takes a Value rather than an integer so a test can pass any remaining_access_ms value.
Value ikev2Connect(Value remainingMs) {
    return map({{"protocol", "ikev2"},
                {"configuration", ikev2Configuration()},
                {"credentials", map({{"password", kIkev2Password}})},
                {"remaining_access_ms", std::move(remainingMs)}});
}

// Schema version 1 with no excluded applications; the given routes are excluded.
Value routingPolicy(std::initializer_list<Value> routes) {
    return map({{"schema_version", 1},
                {"excluded_applications", list({})},
                {"excluded_routes", Value(Value::List(routes))}});
}

// An ASSERT failure here ends SetUp early when the temporary folder could not be made.
void VpnHostFixture::SetUp() {
    ASSERT_TRUE(folder_.isValid());
    infoPath_ = folder_.filePath(QStringLiteral("Info.json"));
    writeFlags({{"KIVOWireGuardEnabled", "YES"},
                {"KIVOAmneziaWGEnabled", "YES"},
                {"KIVOProxyEnabled", "YES"},
                {"KIVOIkev2Enabled", "YES"}});
    startServices();
}

// The host goes first, so no window or controller is still using a tunnel while it is killed or
// the services are reset.
void VpnHostFixture::TearDown() {
    stopHost();
    killTunnels();
    stopServices();
}

// flags_ keeps the last written set so setFlag can change one key; Truncate replaces the file
// whole, and a failed open ends only this function.
void VpnHostFixture::writeFlags(const nlohmann::ordered_json& flags) {
    flags_ = flags;
    QFile file(infoPath_);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::fromStdString(flags_.dump()));
}

// Works on a copy so flags_ is updated only through writeFlags.
void VpnHostFixture::setFlag(const char* key, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json flags = flags_;
    flags[key] = value;
    writeFlags(flags);
}

void VpnHostFixture::startServices() {
    platform::SystemVpnService::Options options;
    options.stateFolder = folder_.filePath(QStringLiteral("vpn"));
    options.tunnelProgram = QStringLiteral(KIVO_BIN_DIR "/kivo-tunnel");
    // Short tunnel handshake and teardown (60 and 30 ms) keep connect and disconnect fast; the
    // start timeout is 5000 ms.
    options.tunnelArguments = {"--handshake-ms",     "60",  "--teardown-ms", "30", "--test-control",
                               "--start-timeout-ms", "5000"};
    options.ikev2Handshake = 60ms;
    options.ikev2Teardown = 30ms;
    options.keychainService = QStringLiteral("kivo-host-test");
    vpnService_ = std::make_unique<platform::SystemVpnService>(options);
    // The stand-in IKEv2 server knows the account of ikev2Connect().
    ASSERT_TRUE(vpnService_->acceptIkev2Account(kIkev2Server, kIkev2User, kIkev2Password));
    // The system keeps what it knows about extensions beside the VPN configurations.
    platform::SystemExtensionService::Options extensions;
    // Sharing the VPN state folder lets a later startServices find both the VPN configurations and
    // the extension state of the earlier run.
    extensions.stateFolder = options.stateFolder;
    extensions_ = std::make_unique<platform::SystemExtensionService>(extensions);
}

// The tunnel manager came from the VPN service, so it is released before the services.
void VpnHostFixture::stopServices() {
    tunnelManager_.reset();
    extensions_.reset();
    vpnService_.reset();
}

// Needs startServices to have run, since extensions_ is dereferenced.
void VpnHostFixture::startWindow() {
    HostEnvironment environment;
    environment.vpnService = vpnService_.get();
    environment.extensionManager = extensions_->sharedManager();
    environment.clock = &clock_;
    environment.infoDictionaryPath = infoPath_;
    // One keychain item per test process: the tests of several processes share one keyring.
    environment.ikev2KeychainService =
        QStringLiteral("kivo-host-test.ikev2.%1").arg(QCoreApplication::applicationPid());
    environment.timings = timings_;
    environment.activationGuard = activationGuard_;
    // The channel sits on the window's messenger under the VPN channel name, so call() reaches the
    // window's dispatcher.
    window_ = std::make_unique<MainWindow>(environment);
    channel_ = std::make_unique<MethodChannel>(window_->viewController()->messenger(),
                                               MainWindow::vpnChannelName());
}

// Marks the provider Activated in the shared state folder before the controller is built.
void VpnHostFixture::startController(AppleWireGuardController::PrepareProvider prepare) {
    // The provider preparation here asks the system for nothing: the extension was activated
    // by an earlier run.
    platform::SystemExtensionRegistry(vpnService_->options().stateFolder)
        .setState(AppleWireGuardController::providerIdentifier(),
                  platform::SystemExtensionState::Activated);
    VpnEnvironment environment{
        vpnService_.get(), &clock_, infoPath_,
        QStringLiteral("kivo-host-test.ikev2.%1").arg(QCoreApplication::applicationPid()),
        timings_};
    messenger_ = std::make_unique<BinaryMessenger>();
    controller_ = std::make_unique<AppleVpnController>(environment, std::move(prepare));
    channel_ = std::make_unique<MethodChannel>(messenger_.get(), MainWindow::vpnChannelName());
    AppleVpnController* controller = controller_.get();
    // The handler holds a raw controller pointer; stopHost resets channel_ before controller_, so
    // the handler is gone before the controller.
    channel_->setMethodCallHandler(
        [controller](const MethodCall& call, const MethodResult& result) {
            controller->handle(call, VpnReply::toChannel(result));
        });
}

void VpnHostFixture::stopHost() {
    channel_.reset();
    window_.reset();
    controller_.reset();
    messenger_.reset();
}

// Whichever host is running; null when neither is.
AppleVpnController* VpnHostFixture::controller() const {
    return window_ ? window_->vpn() : controller_.get();
}

std::shared_ptr<CallOutcome> VpnHostFixture::send(const QString& method, const Value& arguments) {
    auto outcome = std::make_shared<CallOutcome>();
    // Returns without waiting; the outcome fills in when the coroutine finishes.
    deliver(*channel_, method, arguments, outcome);
    return outcome;
}

bool VpnHostFixture::waitFor(const std::shared_ptr<CallOutcome>& outcome,
                             std::chrono::milliseconds limit) {
    return kivo::test::waitUntil([&outcome] { return outcome->done; }, limit);
}

// EXPECT rather than ASSERT: a missing answer is reported, and the returned outcome still has done
// false and prints as "(no answer)".
CallOutcome VpnHostFixture::call(const QString& method, const Value& arguments) {
    const auto outcome = send(method, arguments);
    EXPECT_TRUE(waitFor(outcome)) << "no answer to " << method.toStdString();
    return *outcome;
}

// Empty text unless the success value is a map with a string "state".
QString VpnHostFixture::stateOf(const CallOutcome& outcome) {
    if (!outcome.value || !outcome.value->isMap())
        return QString();
    const Value* state = outcome.value->find(QStringLiteral("state"));
    return state && state->isString() ? state->toString() : QString();
}

// Each poll is a full call with its own 10 s wait and polls are 20 ms apart; the limit is checked
// only between polls, so the total can run past it.
bool VpnHostFixture::waitForState(const QString& expected, std::chrono::milliseconds limit) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < limit.count()) {
        if (stateOf(call(QStringLiteral("state"))) == expected)
            return true;
        kivo::test::waitUntil([] { return false; }, 20ms);
    }
    return false;
}

// Loads the configurations afresh every time and keeps the first manager in tunnelManager_, so the
// returned connection stays valid until the next call or stopServices.
platform::NEVPNConnection* VpnHostFixture::tunnelConnection() {
    bool loaded = false;
    tunnelManager_.reset();
    platform::NETunnelProviderManager::loadAllFromPreferences(
        vpnService_.get(),
        [this, &loaded](QList<std::shared_ptr<platform::NETunnelProviderManager>> managers,
                        std::optional<platform::NSError>) {
            if (!managers.isEmpty())
                tunnelManager_ = managers.first();
            loaded = true;
        });
    // Waits with waitUntil's default limit; if loading never finishes, tunnelManager_ stays null
    // and the result is nullptr.
    kivo::test::waitUntil([&loaded] { return loaded; });
    return tunnelManager_ ? tunnelManager_->connection() : nullptr;
}

std::optional<qint64> VpnHostFixture::tunnelProcess() {
    platform::NEVPNConnection* connection = tunnelConnection();
    if (!connection)
        return std::nullopt;
    // The tunnel process may not have started yet: waits up to 2 s, then returns whatever is
    // known.
    kivo::test::waitUntil(
        [this, connection] { return vpnService_->tunnelProcessId(connection).has_value(); }, 2s);
    return vpnService_->tunnelProcessId(connection);
}

// Loading configurations needs the VPN service, so it is restarted if a test stopped it.
void VpnHostFixture::killTunnels() {
    if (!vpnService_)
        startServices();
    tunnelManager_.reset();
    QList<std::shared_ptr<platform::NETunnelProviderManager>> found;
    bool loaded = false;
    platform::NETunnelProviderManager::loadAllFromPreferences(
        vpnService_.get(),
        [&found, &loaded](QList<std::shared_ptr<platform::NETunnelProviderManager>> managers,
                          std::optional<platform::NSError>) {
            found = std::move(managers);
            loaded = true;
        });
    kivo::test::waitUntil([&loaded] { return loaded; });
    for (const auto& manager : found) {
        // SIGKILL each tunnel that has a process id; nothing waits for the processes to exit.
        if (const auto pid = vpnService_->tunnelProcessId(manager->connection()))
            ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
}

}  // namespace kivo::host::test
