/*
 * Gives each platform test a simulated system VPN service on its own temporary folder, built
 * lazily by service() and reset in TearDown. makeService() marks the provider extension as
 * activated in that folder before constructing the service. await() wraps any completion-taking
 * framework call, waits for the completion and reports whether it came back while the call was
 * still running. track() records tunnel process ids so TearDown can send SIGTERM to any that
 * outlive the test. The free functions build the start options and host messages of one lease,
 * sharing a fixed lease id and nonce.
 */
#include "system_vpn_fixture.h"

#include <signal.h>
#include <QUuid>
#include <nlohmann/json.hpp>

#include "support/run_task.h"

namespace kivo::platform::test {

namespace {
// Both tunnelStartOptions() and hostMessage() use this id, so host messages refer to the lease the
// start options granted.
const QString kLeaseId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// hostMessage() falls back to this nonce when it is passed an empty one, so messages match the
// start options unless a test chooses otherwise.
const QString kNonce = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
}  // namespace

void SystemVpnFixture::TearDown() {
    // The service is destroyed first, so its own teardown runs before the sweep; signal 0 only
    // probes that a pid still exists, and SIGTERM goes only to those that do.
    service_.reset();
    // Only processes this test started, each by its id.
    for (const qint64 pid : std::as_const(processes_))
        if (::kill(static_cast<pid_t>(pid), 0) == 0)
            ::kill(static_cast<pid_t>(pid), SIGTERM);
}

SystemVpnService::Options SystemVpnFixture::options() const {
    SystemVpnService::Options options;
    options.stateFolder = folder_.path();
    options.tunnelProgram = QStringLiteral(KIVO_BIN_DIR "/kivo-tunnel");
    // These tunnel timings match ikev2Handshake and ikev2Teardown below (40 and 20 ms);
    // --test-control lets tests change the tunnel's replies with control messages.
    options.tunnelArguments = {"--handshake-ms", "40", "--teardown-ms", "20", "--test-control"};
    options.ikev2Handshake = std::chrono::milliseconds(40);
    options.ikev2Teardown = std::chrono::milliseconds(20);
    // A new UUID on every call, so each service gets a keychain service name of its own.
    options.keychainService =
        QStringLiteral("kr.kivo.test.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    return options;
}

std::unique_ptr<SystemVpnService> SystemVpnFixture::makeService() const {
    // The machine's user approved the application's tunnel extension long ago; tests of the
    // approval itself change this.
    const SystemVpnService::Options chosen = options();
    // The registry state is written before the service is constructed, so it is already in the
    // folder when the service starts.
    SystemExtensionRegistry(chosen.stateFolder)
        .setState(kProviderId, SystemExtensionState::Activated);
    return std::make_unique<SystemVpnService>(chosen);
}

SystemVpnService& SystemVpnFixture::service() {
    // Built on first use; later calls return the same service until TearDown resets it.
    if (!service_)
        service_ = makeService();
    return *service_;
}

Outcome SystemVpnFixture::await(const std::function<void(NEVPNManager::Completion)>& call) {
    // Held by a shared_ptr so the completion's copy stays valid whether it runs now or later from
    // the event loop.
    auto outcome = std::make_shared<Outcome>();
    // True only while call() runs; a completion invoked synchronously records arrivedInsideCall,
    // which the check below reports.
    bool inside = true;
    call([outcome, &inside](std::optional<NSError> error) {
        outcome->arrived = true;
        outcome->arrivedInsideCall = inside;
        outcome->error = std::move(error);
    });
    inside = false;
    // waitUntil returns at once if the completion already came; otherwise it polls for up to 5 s,
    // stretched by timeScale().
    kivo::test::waitUntil([outcome] { return outcome->arrived; }, std::chrono::seconds(5));
    EXPECT_FALSE(outcome->arrivedInsideCall) << "completion inside the caller's stack";
    EXPECT_TRUE(outcome->arrived) << "no completion";
    return *outcome;
}

Outcome SystemVpnFixture::save(const std::shared_ptr<NEVPNManager>& manager) {
    return await([manager](auto completion) { manager->saveToPreferences(std::move(completion)); });
}

Outcome SystemVpnFixture::load(const std::shared_ptr<NEVPNManager>& manager) {
    return await(
        [manager](auto completion) { manager->loadFromPreferences(std::move(completion)); });
}

QList<std::shared_ptr<NETunnelProviderManager>> SystemVpnFixture::loadAll(
    SystemVpnService& service, std::optional<NSError>* error) {
    QList<std::shared_ptr<NETunnelProviderManager>> managers;
    // The inner callback stores the loaded list before calling the completion, so managers is
    // filled by the time await sees arrived.
    const Outcome outcome = await([&service, &managers](NEVPNManager::Completion completion) {
        NETunnelProviderManager::loadAllFromPreferences(
            &service, [&managers, completion](auto loaded, std::optional<NSError> failure) {
                managers = std::move(loaded);
                completion(std::move(failure));
            });
    });
    // error may be nullptr, in which case the outcome's error is dropped.
    if (error)
        *error = outcome.error;
    return managers;
}

std::shared_ptr<NETunnelProviderManager> SystemVpnFixture::newTunnelManager(
    SystemVpnService& service) const {
    // Only built in memory; nothing is saved until save() is called on it.
    auto manager = NETunnelProviderManager::create(&service);
    auto protocol = std::make_shared<NETunnelProviderProtocol>();
    protocol->providerBundleIdentifier = kProviderId;
    protocol->serverAddress = QStringLiteral("KIVO VPN");
    protocol->disconnectOnSleep = false;
    manager->setProtocolConfiguration(protocol);
    manager->setLocalizedDescription(QStringLiteral("KIVO VPN"));
    manager->setEnabled(true);
    manager->setOnDemandEnabled(false);
    return manager;
}

std::shared_ptr<NETunnelProviderManager> SystemVpnFixture::savedTunnelManager() {
    // Uses the fixture's own service; the checks are EXPECTs, so the manager is returned even if
    // saving or loading failed.
    auto manager = newTunnelManager(service());
    EXPECT_FALSE(save(manager).error);
    EXPECT_FALSE(load(manager).error);
    return manager;
}

bool SystemVpnFixture::waitForStatus(const NEVPNConnection* connection, NEVPNStatus status,
                                     std::chrono::milliseconds limit) {
    // Polls every 5 ms until the status matches or the stretched limit passes.
    return kivo::test::waitUntil([&] { return connection->status() == status; }, limit);
}

void SystemVpnFixture::track(SystemVpnService& service, const NEVPNConnection* connection) {
    // Waits up to waitUntil's default limit for a pid; if none appears, nothing is recorded and
    // TearDown cannot end that process.
    kivo::test::waitUntil([&] { return service.tunnelProcessId(connection).has_value(); });
    if (const auto pid = service.tunnelProcessId(connection))
        processes_.append(*pid);
}

QVariantMap tunnelStartOptions(int remainingAccessMs) {
    // ordered_json keeps the key order, so the default dumps as lease_id, remaining_access_ms
    // 60000, then empty configuration and credentials objects.
    const nlohmann::ordered_json lease{{"lease_id", kLeaseId.toStdString()},
                                       {"remaining_access_ms", remainingAccessMs},
                                       {"configuration", nlohmann::ordered_json::object()},
                                       {"credentials", nlohmann::ordered_json::object()}};
    // The lease goes in as a QByteArray holding the JSON text, while protocol and nonce are plain
    // strings.
    return QVariantMap{{QStringLiteral("lease"), QByteArray::fromStdString(lease.dump())},
                       {QStringLiteral("protocol"), QStringLiteral("wireguard")},
                       {QStringLiteral("nonce"), kNonce}};
}

QByteArray hostMessage(const char* method, const QString& nonce,
                       std::optional<int> remainingAccessMs) {
    nlohmann::ordered_json message{{"protocol", "wireguard"},
                                   {"lease_id", kLeaseId.toStdString()},
                                   {"nonce", (nonce.isEmpty() ? kNonce : nonce).toStdString()},
                                   {"method", method}};
    // remaining_access_ms is added only when given; hostMessage("state") carries just protocol,
    // lease_id, nonce and method.
    if (remainingAccessMs)
        message["remaining_access_ms"] = *remainingAccessMs;
    return QByteArray::fromStdString(message.dump());
}

}  // namespace kivo::platform::test
