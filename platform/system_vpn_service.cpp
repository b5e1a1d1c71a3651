/*
 * Simulates the system VPN service that saves, loads, removes and starts the application's VPN
 * configurations, keeping them in a JSON store inside an owner-only state folder. Each public
 * entry point is a static that takes a guarded service pointer, snapshots what it needs, and runs
 * its "Now" step after the completion delay. That way every caller sees state that may change
 * while it waits. The "Now" steps read the store, bind the manager's connection to a backend and
 * answer only once that backend has settled. Personal VPN configurations share the single
 * Ikev2Client; tunnel-provider configurations each get a PacketTunnelClient kept by id.
 */
#include "platform/system_vpn_service.h"

#include <kivo_settings.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include "platform/ikev2_client.h"
#include "platform/packet_tunnel_client.h"

namespace kivo::platform {

namespace {

// Read, write and search for the owner only, so other local users cannot list or open the state
// folder.
constexpr QFileDevice::Permissions kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

NSError readFailure() {
    return NSError(NEVPNError::ConfigurationReadWriteFailed,
                   QStringLiteral("the VPN configurations could not be read"));
}

NSError writeFailure() {
    return NSError(NEVPNError::ConfigurationReadWriteFailed,
                   QStringLiteral("the VPN configuration could not be written"));
}

NSError serviceGone() {
    return NSError(NEVPNError::ConfigurationReadWriteFailed,
                   QStringLiteral("the system VPN service is not available"));
}

// Even without a service, an answer still comes later on the main loop.
void answerLater(std::function<void()> answer) {
    // Queued on the application object rather than on the service, because this path runs when the
    // service no longer exists; the caller is still never answered from inside its own call.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(answer),
                              Qt::QueuedConnection);
}

void makePrivateFolder(const QString& path) {
    // Permissions are set even when the folder already exists, so a folder left with wider rights
    // is narrowed again.
    QDir().mkpath(path);
    QFile::setPermissions(path, kOwnerOnly);
}

}  // namespace

std::chrono::milliseconds defaultDelay(int fallback) {
    bool ok = false;
    // `ok` is false for an unset or non-numeric variable.
    const int configured = qEnvironmentVariableIntValue("KIVO_STANDIN_DELAY_MS", &ok);
    // Negative values fall back as well: "-5" with fallback 30 gives 30 ms, "0" gives 0 ms, and
    // "abc" gives 30 ms.
    return std::chrono::milliseconds(ok && configured >= 0 ? configured : fallback);
}

// The initializers below read `options_`, so they rely on `options_` being declared before
// `keychain_`, `store_` and `extensions_`.
SystemVpnService::SystemVpnService(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      keychain_(options_.keychainService.isEmpty() ? QString::fromUtf8(settings::kKeychainService)
                                                   : options_.keychainService),
      store_(QDir(options_.stateFolder).filePath(QStringLiteral("configurations.json"))),
      extensions_(options_.stateFolder) {
    // Both folders are created before any client is built, because the clients keep sockets and
    // session records inside them.
    makePrivateFolder(options_.stateFolder);
    makePrivateFolder(tunnelFolder());
    const QDir folder(options_.stateFolder);
    // The client gets raw pointers to the keychain and clock members and is parented to the
    // service, so it never outlives either of them.
    ikev2_ = new Ikev2Client(
        {folder.filePath(QStringLiteral("ikev2-session.json")), options_.ikev2Handshake,
         options_.ikev2Teardown,
         options_.ikev2ServerFile.isEmpty() ? folder.filePath(QStringLiteral("ikev2-server.json"))
                                            : options_.ikev2ServerFile},
        &keychain_, &clock_, this);
}

SystemVpnService::~SystemVpnService() = default;

SystemVpnService::Options SystemVpnService::defaultOptions() {
    Options options;
    options.stateFolder = defaultStateFolder();
    options.tunnelProgram = defaultTunnelProgram();
    options.keychainService = QString::fromUtf8(settings::kKeychainService);
    options.ikev2ServerFile = qEnvironmentVariable("KIVO_STANDIN_IKEV2_SERVER");
    return options;
}

// The application identifier separates the state of different applications under one shared data
// folder.
QString SystemVpnService::defaultStateFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("kivo-vpn-service/") +
                  QString::fromUtf8(settings::kAppIdentifier));
}

QString SystemVpnService::defaultTunnelProgram() {
    const QString configured = QString::fromUtf8(settings::kTunnelProgram);
    if (!configured.isEmpty())
        return configured;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kivo-tunnel"));
}

QString SystemVpnService::tunnelFolder() const {
    return QDir(options_.stateFolder).filePath(QStringLiteral("tunnels"));
}

// Created lazily on first use; every later call returns the same manager, so all callers share one
// personal VPN configuration object.
std::shared_ptr<NEVPNManager> SystemVpnService::sharedManager() {
    if (!sharedManager_)
        sharedManager_.reset(new NEVPNManager(this, VpnConfigurationKind::PersonalVpn));
    return sharedManager_;
}

// Clients that already exist take the new arguments too, and `backendFor` passes them to clients
// created later.
void SystemVpnService::setTunnelArguments(const QStringList& arguments) {
    options_.tunnelArguments = arguments;
    for (PacketTunnelClient* tunnel : std::as_const(tunnels_))
        tunnel->setLaunchArguments(arguments);
}

void SystemVpnService::later(std::function<void()> step) {
    // The service is the timer's context, so the step is dropped if the service is destroyed
    // before the delay ends.
    QTimer::singleShot(options_.completionDelay, this, std::move(step));
}

void SystemVpnService::whenSettled(const QList<VpnConnectionBackend*>& backends,
                                   std::function<void()> step) {
    // Backends that are null, already settled or listed twice are left out, so the countdown
    // matches exactly the number of settled signals still to come.
    QList<VpnConnectionBackend*> waiting;
    for (VpnConnectionBackend* backend : backends)
        if (backend && !backend->isSettled() && !waiting.contains(backend))
            waiting.append(backend);
    // With nothing to wait for, the step runs synchronously inside this call.
    if (waiting.isEmpty()) {
        step();
        return;
    }
    // The counter and the step are shared by all the one-shot connections. The step runs when the
    // last waiting backend settles: with two waiting backends the count goes 2 → 1 → 0, and the
    // step fires on the second signal.
    auto remaining = std::make_shared<qsizetype>(waiting.size());
    auto shared = std::make_shared<std::function<void()>>(std::move(step));
    for (VpnConnectionBackend* backend : waiting)
        connect(
            backend, &VpnConnectionBackend::settled, this,
            [remaining, shared] {
                if (--*remaining == 0)
                    (*shared)();
            },
            Qt::SingleShotConnection);
}

VpnConnectionBackend* SystemVpnService::backendFor(const VpnConfiguration& configuration) {
    // Every personal VPN configuration maps to the one IKEv2 client; `attach` tells it which saved
    // id it now stands for.
    if (configuration.kind == VpnConfigurationKind::PersonalVpn) {
        ikev2_->attach(configuration.id);
        return ikev2_;
    }
    // One tunnel client per configuration id, reused on later loads, so managers loaded separately
    // for the same configuration share one session.
    if (PacketTunnelClient* existing = tunnels_.value(configuration.id))
        return existing;
    auto* tunnel = new PacketTunnelClient({tunnelFolder(), configuration.id, options_.tunnelProgram,
                                           options_.tunnelArguments, options_.tunnelLaunchTimeout},
                                          this);
    tunnels_.insert(configuration.id, tunnel);
    return tunnel;
}

PacketTunnelClient* SystemVpnService::tunnelOf(const NEVPNConnection* connection) const {
    return connection ? qobject_cast<PacketTunnelClient*>(connection->backend_) : nullptr;
}

// A personal VPN entry matches any saved entry of the same kind, whatever its id, because at most
// one is kept. A tunnel provider matches only on an equal, non-empty id. Example: with saved
// [tunnel "a", personal "b"], a personal configuration with an empty id gives 1, and a tunnel with
// an empty id gives -1.
qsizetype SystemVpnService::indexOf(const QList<VpnConfiguration>& saved,
                                    const VpnConfiguration& configuration) {
    for (qsizetype i = 0; i < saved.size(); ++i) {
        if (saved[i].kind != configuration.kind)
            continue;
        if (configuration.kind == VpnConfigurationKind::PersonalVpn)
            return i;
        if (!configuration.id.isEmpty() && saved[i].id == configuration.id)
            return i;
    }
    return -1;
}

// Checks run in order and the first failure is returned; it returns no error when the
// configuration may be saved.
std::optional<NSError> SystemVpnService::checkSavable(const VpnConfiguration& configuration) {
    const auto invalid = [](const char* why) {
        return NSError(NEVPNError::ConfigurationInvalid, QString::fromLatin1(why));
    };
    if (!configuration.protocol)
        return invalid("the configuration has no protocol");
    if (configuration.kind == VpnConfigurationKind::TunnelProvider) {
        const auto* tunnel =
            dynamic_cast<const NETunnelProviderProtocol*>(configuration.protocol.get());
        if (!tunnel)
            return invalid("a tunnel-provider configuration needs a tunnel-provider protocol");
        if (tunnel->providerBundleIdentifier.isEmpty())
            return invalid("the provider bundle identifier is missing");
        return std::nullopt;
    }
    const auto* ipsec = dynamic_cast<const NEVPNProtocolIPSec*>(configuration.protocol.get());
    if (!ipsec)
        return invalid("the personal VPN takes an IPsec or IKEv2 protocol");
    if (ipsec->serverAddress.isEmpty())
        return invalid("the server address is missing");
    // Only IKEv2 requires a remote identifier; a plain IPsec protocol passes without one.
    if (dynamic_cast<const NEVPNProtocolIKEv2*>(ipsec) && ipsec->remoteIdentifier.isEmpty())
        return invalid("the remote identifier is missing");
    return std::nullopt;
}

void SystemVpnService::load(QPointer<SystemVpnService> service, Manager manager,
                            Completion completion) {
    // If the service is already gone, the caller is still answered asynchronously, with the "not
    // available" error.
    if (!service) {
        answerLater([completion] { completion(serviceGone()); });
        return;
    }
    service->later([service, manager, completion] { service->loadNow(manager, completion); });
}

void SystemVpnService::loadNow(const Manager& manager, const Completion& completion) {
    // A scripted load error takes precedence over reading the store.
    if (loadError_) {
        completion(*loadError_);
        return;
    }
    const auto saved = store_.readAll();
    if (!saved) {
        completion(readFailure());
        return;
    }
    VpnConfiguration& held = manager->configuration_;
    // A tunnel provider with no id was never saved, so there is nothing to reload; the manager is
    // left untouched and the load succeeds.
    if (held.kind == VpnConfigurationKind::TunnelProvider && held.id.isEmpty()) {
        completion(std::nullopt);
        return;
    }
    const qsizetype index = indexOf(*saved, held);
    // When the saved entry is gone, the manager is reset to an empty configuration of the same
    // kind and unbound. For the personal VPN this simply means none exists yet, so it succeeds;
    // for a tunnel provider it is an error.
    if (index < 0) {
        const bool personal = held.kind == VpnConfigurationKind::PersonalVpn;
        held = VpnConfiguration{};
        held.kind =
            personal ? VpnConfigurationKind::PersonalVpn : VpnConfigurationKind::TunnelProvider;
        manager->connection_->bind(nullptr);
        if (personal)
            completion(std::nullopt);
        else
            completion(NSError(NEVPNError::ConfigurationInvalid,
                               QStringLiteral("the configuration no longer exists")));
        return;
    }
    // A deep copy, so later edits through the manager never reach the store's cached list.
    held = (*saved)[index].copy();
    VpnConnectionBackend* backend = backendFor(held);
    manager->connection_->bind(backend);
    // The answer waits until the backend knows whether a session runs, so the caller sees a
    // settled connection status.
    whenSettled({backend}, [completion] { completion(std::nullopt); });
}

void SystemVpnService::save(QPointer<SystemVpnService> service, Manager manager,
                            Completion completion) {
    if (!service) {
        answerLater([completion] { completion(serviceGone()); });
        return;
    }
    // The settings as they are at the call are what gets saved.
    const VpnConfiguration snapshot = manager->configuration_.copy();
    service->later([service, manager, snapshot, completion] {
        service->saveNow(manager, snapshot, completion);
    });
}

void SystemVpnService::saveNow(const Manager& manager, const VpnConfiguration& snapshot,
                               const Completion& completion) {
    // A scripted save error takes precedence, before the store is read or the configuration is
    // validated.
    if (saveError_) {
        completion(*saveError_);
        return;
    }
    auto saved = store_.readAll();
    if (!saved) {
        completion(readFailure());
        return;
    }
    if (const auto problem = checkSavable(snapshot)) {
        completion(*problem);
        return;
    }
    // Configurations that are already saved skip the consent question.
    if (indexOf(*saved, snapshot) >= 0) {
        store(manager, snapshot, std::move(*saved), completion);
        return;
    }
    // The system asks the user before an application adds a VPN configuration; the answer
    // takes a while, and the saved state is read again after it.
    ++consentRequests_;
    // The policy is captured now, so changing it with setConsentPolicy during the wait does not
    // affect a question already asked.
    const VpnConsentPolicy answer = options_.consent;
    // Context `this`: if the service is destroyed during the consent delay, the completion is
    // never called.
    QTimer::singleShot(options_.consentDelay, this, [this, manager, snapshot, completion, answer] {
        if (answer == VpnConsentPolicy::Refuse) {
            completion(NSError(NEVPNError::ConfigurationReadWriteFailed,
                               QStringLiteral("permission denied")));
            return;
        }
        // Read again because another save may have happened during the delay; `store` then finds
        // that entry and applies its revision check.
        auto savedNow = store_.readAll();
        if (!savedNow) {
            completion(readFailure());
            return;
        }
        store(manager, snapshot, std::move(*savedNow), completion);
    });
}

void SystemVpnService::store(const Manager& manager, const VpnConfiguration& snapshot,
                             QList<VpnConfiguration> saved, const Completion& completion) {
    const qsizetype index = indexOf(saved, snapshot);
    // A save is refused as stale when the stored revision is newer than the one the snapshot was
    // loaded with. Example: snapshot revision 2 against stored revision 3 is refused; 3 against 3
    // passes.
    if (index >= 0 && saved[index].revision > snapshot.revision) {
        completion(NSError(NEVPNError::ConfigurationStale,
                           QStringLiteral("the configuration was saved elsewhere; load it first")));
        return;
    }
    VpnConfiguration stored = snapshot.copy();
    // An existing entry keeps its id and a new one gets a fresh UUID. The revision counts saves: a
    // new entry gets 1, and an existing entry at revision 3 becomes 4.
    stored.id = index >= 0 ? saved[index].id : QUuid::createUuid().toString(QUuid::WithoutBraces);
    stored.revision = (index >= 0 ? saved[index].revision : 0) + 1;
    // The system keeps at most one VPN configuration enabled: enabling one disables the others
    // (their sessions go on until another one starts).
    if (stored.enabled)
        for (VpnConfiguration& other : saved)
            other.enabled = false;
    // Replacing after the loop above overwrites the old entry's cleared flag with the snapshot's
    // enabled one.
    if (index >= 0)
        saved[index] = stored;
    else
        saved.append(stored);
    if (!store_.writeAll(saved)) {
        completion(writeFailure());
        return;
    }
    // Only the id and revision are written back to the manager, and only after the write succeeds;
    // its other settings are left as the caller has them.
    manager->configuration_.id = stored.id;
    manager->configuration_.revision = stored.revision;
    manager->connection_->bind(backendFor(stored));
    completion(std::nullopt);
}

void SystemVpnService::remove(QPointer<SystemVpnService> service, Manager manager,
                              Completion completion) {
    if (!service) {
        answerLater([completion] { completion(serviceGone()); });
        return;
    }
    service->later([service, manager, completion] { service->removeNow(manager, completion); });
}

void SystemVpnService::removeNow(const Manager& manager, const Completion& completion) {
    // Remove is governed by the scripted save error, not by a separate one.
    if (saveError_) {
        completion(*saveError_);
        return;
    }
    auto saved = store_.readAll();
    if (!saved) {
        completion(readFailure());
        return;
    }
    VpnConfiguration& held = manager->configuration_;
    const qsizetype index = indexOf(*saved, held);
    // The id check matters for the personal VPN, which `indexOf` matches by kind alone; a manager
    // that was never saved, or holds another entry's id, is refused.
    if (index < 0 || held.id.isEmpty() || (*saved)[index].id != held.id) {
        completion(NSError(NEVPNError::ConfigurationInvalid,
                           QStringLiteral("the configuration is not saved")));
        return;
    }
    // Written before any session is ended, so a failed write leaves both the store and the session
    // unchanged.
    saved->removeAt(index);
    if (!store_.writeAll(*saved)) {
        completion(writeFailure());
        return;
    }
    // Removing a configuration ends its session.
    if (held.kind == VpnConfigurationKind::PersonalVpn) {
        // The IKEv2 client is detached from the removed id after its session is interrupted; a
        // tunnel client is told to forget its state instead.
        ikev2_->interrupt();
        ikev2_->attach(QString());
    } else if (PacketTunnelClient* tunnel = tunnels_.value(held.id)) {
        tunnel->forget();
    }
    // The manager keeps its settings but counts as unsaved again, so a later save adds a new entry
    // and asks for consent again.
    held.id.clear();
    held.revision = 0;
    manager->connection_->bind(nullptr);
    completion(std::nullopt);
}

void SystemVpnService::loadAllTunnelProviders(
    QPointer<SystemVpnService> service, NETunnelProviderManager::LoadAllCompletion completion) {
    if (!service) {
        answerLater([completion] { completion({}, serviceGone()); });
        return;
    }
    service->later([service, completion] { service->loadAllNow(completion); });
}

void SystemVpnService::loadAllNow(const NETunnelProviderManager::LoadAllCompletion& completion) {
    if (loadError_) {
        completion({}, *loadError_);
        return;
    }
    const auto saved = store_.readAll();
    if (!saved) {
        completion({}, readFailure());
        return;
    }
    QList<std::shared_ptr<NETunnelProviderManager>> managers;
    QList<VpnConnectionBackend*> backends;
    // Each tunnel-provider entry gets a fresh manager; personal VPN entries are skipped.
    for (const VpnConfiguration& configuration : *saved) {
        if (configuration.kind != VpnConfigurationKind::TunnelProvider)
            continue;
        auto manager = NETunnelProviderManager::create(this);
        manager->configuration_ = configuration.copy();
        VpnConnectionBackend* backend = backendFor(configuration);
        manager->connection_->bind(backend);
        managers.append(manager);
        backends.append(backend);
    }
    // The list keeps the store's order and is delivered only once every bound backend has settled.
    whenSettled(backends, [managers, completion] { completion(managers, std::nullopt); });
}

// Runs synchronously, unlike load and save, and reports failure by throwing NSError.
VpnConfiguration SystemVpnService::startableConfiguration(const NEVPNManager& manager) {
    SystemVpnService* service = manager.service_;
    if (!service)
        throw serviceGone();
    const VpnConfiguration& held = manager.configuration_;
    // Rejected before the store is read when the manager was never saved.
    if (held.id.isEmpty())
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the configuration is not saved"));
    const auto saved = service->store_.readAll();
    if (!saved)
        throw readFailure();
    const qsizetype index = indexOf(*saved, held);
    // An entry of the same kind that carries another id counts as a different configuration that
    // no longer exists.
    if (index < 0 || (*saved)[index].id != held.id)
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the configuration no longer exists"));
    const VpnConfiguration& stored = (*saved)[index];
    // The manager's revision must be current; for example, if another manager saved revision 5
    // while this one holds 4, it has to load first.
    if (stored.revision > held.revision)
        throw NSError(NEVPNError::ConfigurationStale,
                      QStringLiteral("the configuration was saved elsewhere; load it first"));
    if (!stored.enabled)
        throw NSError(NEVPNError::ConfigurationDisabled,
                      QStringLiteral("the configuration is disabled"));
    // The scripted start error applies only after the configuration itself has passed every check.
    if (service->startError_)
        throw *service->startError_;
    if (stored.kind == VpnConfigurationKind::TunnelProvider)
        service->checkProviderRuns(stored);
    // Returns a deep copy of the stored entry, not the manager's own settings.
    return stored.copy();
}

void SystemVpnService::checkProviderRuns(const VpnConfiguration& configuration) const {
    const auto* tunnel =
        dynamic_cast<const NETunnelProviderProtocol*>(configuration.protocol.get());
    // A configuration without a tunnel-provider protocol is checked with an empty identifier.
    const QString provider = tunnel ? tunnel->providerBundleIdentifier : QString();
    if (!embeddedExtensionIdentifiers().contains(provider))
        throw NSError(
            NEVPNError::ConfigurationInvalid,
            QStringLiteral("no extension of the application has the identifier %1").arg(provider));
    if (extensions_.state(provider) != SystemExtensionState::Activated)
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the extension %1 is not activated").arg(provider));
}

void SystemVpnService::supersedeAllBut(const VpnConnectionBackend* starting) {
    // The IKEv2 client and every tunnel client except the starting one are superseded.
    if (ikev2_ != starting)
        ikev2_->supersede();
    for (PacketTunnelClient* tunnel : std::as_const(tunnels_))
        if (tunnel != starting)
            tunnel->supersede();
}

bool SystemVpnService::acceptIkev2Account(const QString& server, const QString& username,
                                          const QString& password) {
    return ikev2_->acceptAccount(server, username, password);
}

bool SystemVpnService::setTunnelReplyMode(const NEVPNConnection* connection, const QString& method,
                                          const QString& mode,
                                          std::optional<std::chrono::milliseconds> lateDelay) {
    PacketTunnelClient* tunnel = tunnelOf(connection);
    if (!tunnel)
        return false;
    // The control message maps the method name to the mode; for example, method "*", mode "late"
    // and 200 ms give {"answers":{"*":"late"},"late_ms":200}.
    nlohmann::ordered_json control{{"answers", {{method.toStdString(), mode.toStdString()}}}};
    if (lateDelay)
        control["late_ms"] = quint64(lateDelay->count());
    // Returns false for a connection that has no tunnel client, and otherwise whatever
    // `sendControl` reports.
    return tunnel->sendControl(control);
}

void SystemVpnService::interruptConnection(const NEVPNConnection* connection) {
    // A null connection, or one without a bound backend, is ignored.
    if (connection && connection->backend_)
        connection->backend_->interrupt();
}

std::optional<qint64> SystemVpnService::tunnelProcessId(const NEVPNConnection* connection) const {
    const PacketTunnelClient* tunnel = tunnelOf(connection);
    // Empty for personal VPN connections and for null connections.
    return tunnel ? tunnel->processId() : std::nullopt;
}

}  // namespace kivo::platform
