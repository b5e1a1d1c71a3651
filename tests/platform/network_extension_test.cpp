// Saved VPN configurations: save, load, consent, scripted failures and the checks the system makes
// before a start.
#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>

#include "support/run_task.h"
#include "system_vpn_fixture.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using test::kProviderId;

class NetworkExtensionTest : public test::SystemVpnFixture {};

TEST_F(NetworkExtensionTest, SavedConfigurationIsFoundByAnotherServiceInstance) {
    auto manager = newTunnelManager(service());
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Invalid);
    QSignalSpy changes(manager->connection(), &NEVPNConnection::statusDidChange);

    const auto saved = save(manager);
    ASSERT_FALSE(saved.error) << saved.error->what();
    EXPECT_EQ(service().consentRequestCount(), 1);
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnected);
    ASSERT_TRUE(kivo::test::waitUntil([&changes] { return changes.count() == 1; }));
    EXPECT_EQ(changes.first().first().value<NEVPNConnection*>(), manager->connection());

    // Another run of the application sees the same configuration, field by field.
    auto later = makeService();
    const auto found = loadAll(*later);
    ASSERT_EQ(found.size(), 1);
    const auto& copy = found.first();
    EXPECT_EQ(copy->localizedDescription(), QStringLiteral("KIVO VPN"));
    EXPECT_TRUE(copy->isEnabled());
    EXPECT_FALSE(copy->isOnDemandEnabled());
    const auto protocol =
        std::dynamic_pointer_cast<NETunnelProviderProtocol>(copy->protocolConfiguration());
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->providerBundleIdentifier, kProviderId);
    EXPECT_EQ(protocol->serverAddress, QStringLiteral("KIVO VPN"));
    EXPECT_FALSE(protocol->providerConfiguration.has_value());
    EXPECT_FALSE(protocol->disconnectOnSleep);
    EXPECT_NE(qobject_cast<NETunnelProviderSession*>(copy->connection()), nullptr);
    EXPECT_EQ(copy->connection()->status(), NEVPNStatus::Disconnected);

    // Saving it again is no new configuration: no second question.
    copy->setLocalizedDescription(QStringLiteral("renamed"));
    EXPECT_FALSE(save(copy).error);
    EXPECT_EQ(later->consentRequestCount(), 0);
    EXPECT_EQ(loadAll(service()).size(), 1);
}

TEST_F(NetworkExtensionTest, RefusedConsentFailsTheSave) {
    service().setConsentPolicy(VpnConsentPolicy::Refuse);
    auto manager = newTunnelManager(service());
    const auto refused = save(manager);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->is(NEVPNError::ConfigurationReadWriteFailed));
    EXPECT_EQ(refused.error->localizedDescription(), QStringLiteral("permission denied"));
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Invalid);
    EXPECT_TRUE(loadAll(service()).isEmpty());

    auto personal = service().sharedManager();
    auto ikev2 = std::make_shared<NEVPNProtocolIKEv2>();
    ikev2->serverAddress = QStringLiteral("vpn.example.com");
    ikev2->remoteIdentifier = QStringLiteral("vpn.example.com");
    personal->setProtocolConfiguration(ikev2);
    EXPECT_TRUE(save(personal).error);
    EXPECT_EQ(service().consentRequestCount(), 2);

    // Once allowed and saved, later saves ask nothing whatever the policy.
    service().setConsentPolicy(VpnConsentPolicy::Allow);
    ASSERT_FALSE(save(manager).error);
    service().setConsentPolicy(VpnConsentPolicy::Refuse);
    EXPECT_FALSE(save(manager).error);
    EXPECT_EQ(service().consentRequestCount(), 3);
}

TEST_F(NetworkExtensionTest, ScriptedFailuresReachEveryCompletion) {
    auto manager = savedTunnelManager();
    service().setLoadError(NSError(NEVPNError::ConfigurationUnknown, QStringLiteral("scripted")));
    std::optional<NSError> error;
    EXPECT_TRUE(loadAll(service(), &error).isEmpty());
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(NEVPNError::ConfigurationUnknown));
    EXPECT_TRUE(load(manager).error);
    service().setLoadError(std::nullopt);
    EXPECT_FALSE(load(manager).error);

    service().setSaveError(NSError(NEVPNError::ConfigurationReadWriteFailed, QStringLiteral("x")));
    EXPECT_TRUE(save(manager).error);
    EXPECT_TRUE(await([manager](auto done) { manager->removeFromPreferences(done); }).error);
    service().setSaveError(std::nullopt);
    EXPECT_FALSE(save(manager).error);
}

TEST_F(NetworkExtensionTest, DamagedPreferencesFailToLoad) {
    savedTunnelManager();
    QFile file(folder_.filePath(QStringLiteral("configurations.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{\"configurations\": [{\"id\": 1}]}");
    file.close();
    std::optional<NSError> error;
    loadAll(service(), &error);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(NEVPNError::ConfigurationReadWriteFailed));
    EXPECT_TRUE(save(newTunnelManager(service())).error);
}

TEST_F(NetworkExtensionTest, InvalidConfigurationsAreNotSaved) {
    const auto ikev2 = [](const char* server, const char* remote) {
        auto protocol = std::make_shared<NEVPNProtocolIKEv2>();
        protocol->serverAddress = QString::fromLatin1(server);
        protocol->remoteIdentifier = QString::fromLatin1(remote);
        return protocol;
    };
    auto emptyProvider = std::make_shared<NETunnelProviderProtocol>();
    emptyProvider->serverAddress = QStringLiteral("KIVO VPN");

    const std::pair<const char*, std::shared_ptr<NEVPNProtocol>> tunnelCases[] = {
        {"no protocol", nullptr},
        {"IKEv2 in a tunnel-provider configuration", ikev2("a.example", "a.example")},
        {"no provider identifier", emptyProvider},
    };
    for (const auto& [name, protocol] : tunnelCases) {
        auto manager = newTunnelManager(service());
        manager->setProtocolConfiguration(protocol);
        const auto outcome = save(manager);
        ASSERT_TRUE(outcome.error) << name;
        EXPECT_TRUE(outcome.error->is(NEVPNError::ConfigurationInvalid)) << name;
    }
    const std::pair<const char*, std::shared_ptr<NEVPNProtocol>> personalCases[] = {
        {"no protocol", nullptr},
        {"tunnel provider as personal VPN", std::make_shared<NETunnelProviderProtocol>()},
        {"no server", ikev2("", "a.example")},
        {"no remote identifier", ikev2("a.example", "")},
    };
    for (const auto& [name, protocol] : personalCases) {
        service().sharedManager()->setProtocolConfiguration(protocol);
        const auto outcome = save(service().sharedManager());
        ASSERT_TRUE(outcome.error) << name;
        EXPECT_TRUE(outcome.error->is(NEVPNError::ConfigurationInvalid)) << name;
    }
    EXPECT_EQ(service().consentRequestCount(), 0);
}

TEST_F(NetworkExtensionTest, ManagerOvertakenByAnotherSaveIsStale) {
    savedTunnelManager();
    const auto first = loadAll(service());
    const auto second = loadAll(service());
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(second.size(), 1);
    ASSERT_FALSE(save(first.first()).error);

    const auto stale = save(second.first());
    ASSERT_TRUE(stale.error);
    EXPECT_TRUE(stale.error->is(NEVPNError::ConfigurationStale));
    try {
        second.first()->connection()->startVPNTunnel(test::tunnelStartOptions());
        ADD_FAILURE() << "a stale configuration started";
    } catch (const NSError& error) {
        EXPECT_TRUE(error.is(NEVPNError::ConfigurationStale));
    }
    ASSERT_FALSE(load(second.first()).error);
    EXPECT_FALSE(save(second.first()).error);
}

TEST_F(NetworkExtensionTest, SystemRefusesStartsItCannotRun) {
    const auto expectRefusal = [](NEVPNConnection* connection, NEVPNError code,
                                  const QVariantMap& options = test::tunnelStartOptions()) {
        try {
            connection->startVPNTunnel(options);
            ADD_FAILURE() << "started";
        } catch (const NSError& error) {
            EXPECT_TRUE(error.is(code)) << error.what();
        }
        EXPECT_NE(connection->status(), NEVPNStatus::Connecting);
    };
    expectRefusal(newTunnelManager(service())->connection(), NEVPNError::ConfigurationInvalid);

    auto manager = savedTunnelManager();
    manager->setEnabled(false);
    ASSERT_FALSE(save(manager).error);
    expectRefusal(manager->connection(), NEVPNError::ConfigurationDisabled);
    manager->setEnabled(true);
    ASSERT_FALSE(save(manager).error);

    QVariantMap numeric = test::tunnelStartOptions();
    numeric[QStringLiteral("retries")] = 3;
    expectRefusal(manager->connection(), NEVPNError::ConfigurationInvalid, numeric);

    service().setStartError(NSError(NEVPNError::ConnectionFailed, QStringLiteral("scripted")));
    expectRefusal(manager->connection(), NEVPNError::ConnectionFailed);
    service().setStartError(std::nullopt);

    auto options = this->options();
    options.tunnelProgram = folder_.filePath(QStringLiteral("missing-program"));
    SystemVpnService withoutProgram(options);
    const auto loaded = loadAll(withoutProgram);
    ASSERT_EQ(loaded.size(), 1);
    expectRefusal(loaded.first()->connection(), NEVPNError::ConfigurationInvalid);
    EXPECT_EQ(loaded.first()->connection()->status(), NEVPNStatus::Disconnected);
}

TEST_F(NetworkExtensionTest, RemovedConfigurationIsInvalid) {
    auto manager = savedTunnelManager();
    ASSERT_FALSE(await([manager](auto done) { manager->removeFromPreferences(done); }).error);
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Invalid);
    EXPECT_TRUE(loadAll(service()).isEmpty());
    EXPECT_TRUE(await([manager](auto done) { manager->removeFromPreferences(done); }).error);
    // Saving it again is a new configuration, with a new question.
    ASSERT_FALSE(save(manager).error);
    EXPECT_EQ(service().consentRequestCount(), 2);
}

TEST_F(NetworkExtensionTest, SharedManagerStartsEmptyAndLoadsThePersonalVpn) {
    auto shared = service().sharedManager();
    EXPECT_EQ(shared, service().sharedManager());
    EXPECT_EQ(shared->connection()->status(), NEVPNStatus::Invalid);
    ASSERT_FALSE(load(shared).error);
    EXPECT_EQ(shared->protocolConfiguration(), nullptr);
    EXPECT_EQ(shared->connection()->status(), NEVPNStatus::Invalid);

    auto protocol = std::make_shared<NEVPNProtocolIKEv2>();
    protocol->serverAddress = QStringLiteral("vpn.example.com");
    protocol->remoteIdentifier = QStringLiteral("vpn.example.com");
    protocol->authenticationMethod = NEVPNIKEAuthenticationMethod::None;
    protocol->useExtendedAuthentication = true;
    protocol->username = QStringLiteral("user@example.com");
    protocol->passwordReference = QByteArray("genp") + QByteArray(16, '\x07');
    protocol->includeAllNetworks = true;
    shared->setProtocolConfiguration(protocol);
    shared->setLocalizedDescription(QStringLiteral("KIVO IKEv2"));
    shared->setEnabled(true);
    shared->setOnDemandRules({NEOnDemandRule{}});
    ASSERT_FALSE(save(shared).error);
    EXPECT_EQ(shared->connection()->status(), NEVPNStatus::Disconnected);

    // A fresh shared manager of another instance has not loaded: saving would overwrite.
    auto later = makeService();
    later->sharedManager()->setProtocolConfiguration(protocol->copy());
    const auto overwrite = save(later->sharedManager());
    ASSERT_TRUE(overwrite.error);
    EXPECT_TRUE(overwrite.error->is(NEVPNError::ConfigurationStale));
    ASSERT_FALSE(load(later->sharedManager()).error);
    const auto copy = std::dynamic_pointer_cast<NEVPNProtocolIKEv2>(
        later->sharedManager()->protocolConfiguration());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->username, QStringLiteral("user@example.com"));
    EXPECT_EQ(copy->passwordReference, protocol->passwordReference);
    EXPECT_TRUE(copy->useExtendedAuthentication);
    EXPECT_TRUE(copy->includeAllNetworks);
    EXPECT_FALSE(copy->excludeLocalNetworks);
    EXPECT_EQ(later->sharedManager()->localizedDescription(), QStringLiteral("KIVO IKEv2"));
    EXPECT_EQ(later->sharedManager()->onDemandRules().size(), 1);
    // The loaded protocol is a copy, not the object the first manager holds.
    EXPECT_NE(copy.get(), protocol.get());
}

TEST_F(NetworkExtensionTest, CompletionDelayHoldsAnswersBack) {
    service().setCompletionDelay(150ms);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(save(newTunnelManager(service())).error);
    EXPECT_GE(clock.elapsed(), 150);
}

TEST_F(NetworkExtensionTest, SavesLoadsAndConsentTakeTimeByDefault) {
    qunsetenv("KIVO_STANDIN_DELAY_MS");
    const SystemVpnService::Options defaults;
    EXPECT_GE(defaults.completionDelay, 10ms);
    EXPECT_GE(defaults.consentDelay, 10ms);
    qputenv("KIVO_STANDIN_DELAY_MS", "70");
    EXPECT_EQ(SystemVpnService::Options().completionDelay, 70ms);
    EXPECT_EQ(SystemVpnService::Options().consentDelay, 70ms);
    qputenv("KIVO_STANDIN_DELAY_MS", "soon");
    EXPECT_EQ(SystemVpnService::Options().completionDelay, defaults.completionDelay);
    qunsetenv("KIVO_STANDIN_DELAY_MS");

    // A new configuration waits for the system and then for the user's answer; a change
    // meanwhile is not part of what gets saved.
    auto options = this->options();
    options.completionDelay = 60ms;
    options.consentDelay = 80ms;
    SystemVpnService slow(options);
    auto manager = newTunnelManager(slow);
    QElapsedTimer clock;
    clock.start();
    auto outcome = std::make_shared<test::Outcome>();
    manager->saveToPreferences([outcome](std::optional<NSError> error) {
        outcome->arrived = true;
        outcome->error = std::move(error);
    });
    manager->setLocalizedDescription(QStringLiteral("changed during the save"));
    ASSERT_TRUE(kivo::test::waitUntil([outcome] { return outcome->arrived; }));
    EXPECT_FALSE(outcome->error);
    EXPECT_GE(clock.elapsed(), 140);
    const auto saved = loadAll(slow);
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first()->localizedDescription(), QStringLiteral("KIVO VPN"));
    clock.restart();
    EXPECT_FALSE(load(manager).error);
    EXPECT_GE(clock.elapsed(), 60);
}

TEST_F(NetworkExtensionTest, EnablingOneConfigurationDisablesTheOthers) {
    auto first = savedTunnelManager();
    auto second = savedTunnelManager();
    ASSERT_FALSE(load(first).error);
    EXPECT_FALSE(first->isEnabled()) << "the second save disabled the first";
    EXPECT_TRUE(second->isEnabled());
    try {
        first->connection()->startVPNTunnel(test::tunnelStartOptions());
        ADD_FAILURE() << "a disabled configuration started";
    } catch (const NSError& error) {
        EXPECT_TRUE(error.is(NEVPNError::ConfigurationDisabled)) << error.what();
    }

    // The personal VPN counts as well.
    auto personal = service().sharedManager();
    auto ikev2 = std::make_shared<NEVPNProtocolIKEv2>();
    ikev2->serverAddress = QStringLiteral("vpn.example.com");
    ikev2->remoteIdentifier = QStringLiteral("vpn.example.com");
    personal->setProtocolConfiguration(ikev2);
    personal->setEnabled(true);
    ASSERT_FALSE(save(personal).error);
    int enabled = 0;
    for (const auto& manager : loadAll(service()))
        enabled += manager->isEnabled() ? 1 : 0;
    EXPECT_EQ(enabled, 0);
    ASSERT_FALSE(load(personal).error);
    EXPECT_TRUE(personal->isEnabled());
}

TEST_F(NetworkExtensionTest, StartingASecondVpnStopsTheFirstWithItsReason) {
    auto first = savedTunnelManager();
    auto second = savedTunnelManager();
    ASSERT_FALSE(load(first).error);
    first->setEnabled(true);
    ASSERT_FALSE(save(first).error);
    first->connection()->startVPNTunnel(test::tunnelStartOptions());
    track(service(), first->connection());
    ASSERT_TRUE(waitForStatus(first->connection(), NEVPNStatus::Connected));

    ASSERT_FALSE(load(second).error);
    second->setEnabled(true);
    ASSERT_FALSE(save(second).error);
    second->connection()->startVPNTunnel(test::tunnelStartOptions());
    track(service(), second->connection());
    ASSERT_TRUE(waitForStatus(first->connection(), NEVPNStatus::Disconnected));
    ASSERT_TRUE(waitForStatus(second->connection(), NEVPNStatus::Connected));

    std::optional<std::optional<NSError>> firstReason;
    std::optional<std::optional<NSError>> secondReason;
    first->connection()->fetchLastDisconnectError(
        [&firstReason](std::optional<NSError> error) { firstReason = std::move(error); });
    second->connection()->fetchLastDisconnectError(
        [&secondReason](std::optional<NSError> error) { secondReason = std::move(error); });
    ASSERT_TRUE(kivo::test::waitUntil([&] { return firstReason && secondReason; }));
    ASSERT_TRUE(firstReason->has_value());
    EXPECT_TRUE((*firstReason)->is(NEVPNConnectionError::Superseded)) << (*firstReason)->what();
    EXPECT_FALSE(secondReason->has_value());

    // A stop the application asks for has no reason of the system's.
    second->connection()->stopVPNTunnel();
    ASSERT_TRUE(waitForStatus(second->connection(), NEVPNStatus::Disconnected));
    secondReason.reset();
    second->connection()->fetchLastDisconnectError(
        [&secondReason](std::optional<NSError> error) { secondReason = std::move(error); });
    ASSERT_TRUE(kivo::test::waitUntil([&] { return secondReason.has_value(); }));
    EXPECT_FALSE(secondReason->has_value());
}

TEST_F(NetworkExtensionTest, TunnelStartsOnlyForAnActivatedExtensionOfTheApplication) {
    struct Case {
        const char* name;
        QString provider;
        std::optional<SystemExtensionState> state;  // none: no entry at all
        bool starts;
    };
    const Case cases[] = {
        {"activated", kProviderId, SystemExtensionState::Activated, true},
        {"never requested", kProviderId, std::nullopt, false},
        {"waiting for the user's approval", kProviderId, SystemExtensionState::AwaitingApproval,
         false},
        {"waiting for a restart", kProviderId, SystemExtensionState::AwaitingReboot, false},
        {"identifier the application does not embed", QStringLiteral("kr.kivo.vpn.OtherTunnel"),
         SystemExtensionState::Activated, false},
        {"identifier in another case", kProviderId.toLower(), SystemExtensionState::Activated,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemExtensionRegistry registry(folder_.path());
        registry.setState(c.provider, SystemExtensionState::NotInstalled);
        registry.setState(kProviderId, SystemExtensionState::NotInstalled);
        if (c.state)
            registry.setState(c.provider, *c.state);
        auto manager = newTunnelManager(service());
        std::static_pointer_cast<NETunnelProviderProtocol>(manager->protocolConfiguration())
            ->providerBundleIdentifier = c.provider;
        ASSERT_FALSE(save(manager).error);
        ASSERT_FALSE(load(manager).error);
        if (c.starts) {
            ASSERT_NO_THROW(manager->connection()->startVPNTunnel(test::tunnelStartOptions()));
            track(service(), manager->connection());
            ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Connected));
            manager->connection()->stopVPNTunnel();
            ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
            continue;
        }
        try {
            manager->connection()->startVPNTunnel(test::tunnelStartOptions());
            ADD_FAILURE() << "started";
        } catch (const NSError& error) {
            EXPECT_TRUE(error.is(NEVPNError::ConfigurationInvalid)) << error.what();
        }
        EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnected);
        EXPECT_FALSE(service().tunnelProcessId(manager->connection()).has_value());
    }
}

TEST_F(NetworkExtensionTest, CompletionsOfAGoneServiceStillArriveLater) {
    auto manager = newTunnelManager(*makeService());  // the service is gone at once
    const auto outcome = save(manager);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(NEVPNError::ConfigurationReadWriteFailed));
}

}  // namespace
}  // namespace kivo::platform
