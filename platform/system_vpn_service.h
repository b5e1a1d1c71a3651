// The simulated system VPN service behind the network-extension objects. It keeps the
// application's saved VPN configurations in a state folder, asks the user's consent on the first
// save of a new one, runs tunnel-provider sessions as detached kivo-tunnel processes and IKEv2
// sessions in its simulated system client, and lets tests script its failures. One instance
// stands for the system: construct it once (tests: once per temporary folder) and hand it to the
// objects that need it; the shared VPN manager hangs off it.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/continuous_clock.h"
#include "platform/keychain.h"
#include "platform/ne_tunnel_provider_manager.h"
#include "platform/ne_vpn_manager.h"
#include "platform/ns_error.h"
#include "platform/system_extension_registry.h"
#include "platform/vpn_configuration_store.h"

namespace kivo::platform {

class Ikev2Client;
class PacketTunnelClient;
class VpnConnectionBackend;

// `fallback` milliseconds, or the value of KIVO_STANDIN_DELAY_MS when that is a whole number: how
// long the simulated system takes by default to answer.
std::chrono::milliseconds defaultDelay(int fallback);

// What the user answers when the system asks to add a VPN configuration.
enum class VpnConsentPolicy { Allow, Refuse };

class SystemVpnService : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Saved configurations, tunnel sockets and session records live here.
        QString stateFolder;
        // The tunnel extension program (kivo-tunnel).
        QString tunnelProgram;
        // Extra arguments of every tunnel start (handshake time, test switches).
        QStringList tunnelArguments;
        VpnConsentPolicy consent = VpnConsentPolicy::Allow;
        // How long the system takes to answer a load, save or remove, and how much longer the
        // user takes to answer the consent question. Never zero by default, so every caller
        // meets state that changes while it waits (KIVO_STANDIN_DELAY_MS sets both defaults).
        std::chrono::milliseconds completionDelay = defaultDelay(30);
        std::chrono::milliseconds consentDelay = defaultDelay(40);
        std::chrono::milliseconds tunnelLaunchTimeout{5000};
        std::chrono::milliseconds ikev2Handshake{300};
        std::chrono::milliseconds ikev2Teardown{100};
        // The stand-in IKEv2 server's accounts; empty: "ikev2-server.json" in the state folder.
        QString ikev2ServerFile;
        // Keychain service of items whose query names none.
        QString keychainService;
    };

    explicit SystemVpnService(Options options, QObject* parent = nullptr);
    ~SystemVpnService() override;

    // Options for the demo: the user's data folder, the build's tunnel program, keychain service,
    // and the IKEv2 server accounts the demo script wrote (KIVO_STANDIN_IKEV2_SERVER), if any.
    static Options defaultOptions();
    static QString defaultStateFolder();
    // The build setting's program if set, else kivo-tunnel beside the running executable.
    static QString defaultTunnelProgram();

    const Options& options() const { return options_; }
    const Keychain& keychain() const { return keychain_; }

    // NEVPNManager.shared(): the application's personal VPN configuration (system IKEv2 client).
    std::shared_ptr<NEVPNManager> sharedManager();

    // Simulation controls.
    void setConsentPolicy(VpnConsentPolicy policy) { options_.consent = policy; }
    int consentRequestCount() const { return consentRequests_; }
    // Every following load (save, remove; start) fails with this error until cleared.
    void setLoadError(std::optional<NSError> error) { loadError_ = std::move(error); }
    void setSaveError(std::optional<NSError> error) { saveError_ = std::move(error); }
    void setStartError(std::optional<NSError> error) { startError_ = std::move(error); }
    void setCompletionDelay(std::chrono::milliseconds delay) { options_.completionDelay = delay; }
    void setTunnelArguments(const QStringList& arguments);
    // Changes how the running extension of this connection answers `method` ("*": every
    // method): "normal", "late", "silent", "nil", "empty", "malformed" or "foreign". Needs
    // "--test-control" among the tunnel arguments; false when no extension runs.
    bool setTunnelReplyMode(const NEVPNConnection* connection, const QString& method,
                            const QString& mode,
                            std::optional<std::chrono::milliseconds> lateDelay = std::nullopt);
    // The far end ends the connection's session (the extension stops itself, the IKEv2 server
    // drops the client).
    void interruptConnection(const NEVPNConnection* connection);
    // The extension process of a tunnel-provider connection, once known.
    std::optional<qint64> tunnelProcessId(const NEVPNConnection* connection) const;
    // The stand-in IKEv2 server accepts this account on this server from now on (kept in the
    // state folder, the password only as a salted digest). False when it cannot be written.
    bool acceptIkev2Account(const QString& server, const QString& username,
                            const QString& password);

private:
    friend class NEVPNManager;
    friend class NETunnelProviderManager;
    friend class NEVPNConnection;

    using Completion = NEVPNManager::Completion;
    using Manager = std::shared_ptr<NEVPNManager>;

    static void load(QPointer<SystemVpnService> service, Manager manager, Completion completion);
    static void save(QPointer<SystemVpnService> service, Manager manager, Completion completion);
    static void remove(QPointer<SystemVpnService> service, Manager manager, Completion completion);
    static void loadAllTunnelProviders(QPointer<SystemVpnService> service,
                                       NETunnelProviderManager::LoadAllCompletion completion);
    // The saved configuration the manager stands for, if it may start; throws NSError otherwise.
    static VpnConfiguration startableConfiguration(const NEVPNManager& manager);
    // Ends every session but the one of `starting`: the system runs one VPN at a time.
    void supersedeAllBut(const VpnConnectionBackend* starting);
    // Throws unless the provider names an extension the application embeds and the system has
    // activated.
    void checkProviderRuns(const VpnConfiguration& configuration) const;

    void loadNow(const Manager& manager, const Completion& completion);
    void saveNow(const Manager& manager, const VpnConfiguration& snapshot,
                 const Completion& completion);
    // Saves the snapshot into the list as read just now (a stale revision is refused).
    void store(const Manager& manager, const VpnConfiguration& snapshot,
               QList<VpnConfiguration> saved, const Completion& completion);
    void removeNow(const Manager& manager, const Completion& completion);
    void loadAllNow(const NETunnelProviderManager::LoadAllCompletion& completion);

    // Runs `step` later on the main loop, after the completion delay.
    void later(std::function<void()> step);
    // Runs `step` once every backend knows whether its session runs.
    void whenSettled(const QList<VpnConnectionBackend*>& backends, std::function<void()> step);
    VpnConnectionBackend* backendFor(const VpnConfiguration& configuration);
    PacketTunnelClient* tunnelOf(const NEVPNConnection* connection) const;
    static std::optional<NSError> checkSavable(const VpnConfiguration& configuration);
    static qsizetype indexOf(const QList<VpnConfiguration>& saved,
                             const VpnConfiguration& configuration);
    QString tunnelFolder() const;

    Options options_;
    SystemContinuousClock clock_;
    Keychain keychain_;
    VpnConfigurationStore store_;
    SystemExtensionRegistry extensions_;
    Ikev2Client* ikev2_;
    QHash<QString, PacketTunnelClient*> tunnels_;
    std::shared_ptr<NEVPNManager> sharedManager_;
    std::optional<NSError> loadError_;
    std::optional<NSError> saveError_;
    std::optional<NSError> startError_;
    int consentRequests_ = 0;
};

}  // namespace kivo::platform
