// The simulated system IKEv2 client behind the shared VPN manager: it reads the password through
// its keychain reference and keeps its session beyond the application.
#include <gtest/gtest.h>
#include <QFile>
#include <QSignalSpy>
#include <nlohmann/json.hpp>

#include "support/run_task.h"
#include "system_vpn_fixture.h"

namespace kivo::platform {
namespace {

// The server and account that every accepted case below must match, and the defaults of
// savedPersonalVpn.
const QString kServer = QStringLiteral("ikev2.example.com");
const QString kUser = QStringLiteral("user@example.com");

// Relies on the system VPN fixture for service(), makeService(), load, save, waitForStatus and
// folder_.
class Ikev2ClientTest : public test::SystemVpnFixture {
protected:
    // Long enough that the phases can be seen right after a start or stop, even on a slow run.
    SystemVpnService::Options options() const override {
        auto options = SystemVpnFixture::options();
        options.ikev2Handshake = std::chrono::milliseconds(400);
        options.ikev2Teardown = std::chrono::milliseconds(400);
        // Every other option keeps the fixture's value.
        return options;
    }

    // The password item as the host stores it; answers its persistent reference.
    QByteArray storePassword(const QByteArray& password) {
        // Built from passwordQuery, so a later SecItemDelete with that query finds this item.
        SecItemQuery item = passwordQuery();
        item.accessible = SecAttrAccessible::WhenUnlockedThisDeviceOnly;
        item.valueData = password;
        // The add hands back a persistent reference, which the IKEv2 protocol then stores in place
        // of the password.
        item.returnPersistentRef = true;
        SecItemResult result;
        EXPECT_EQ(service().keychain().SecItemAdd(item, &result), errSecSuccess);
        // Gives an empty array when no reference came back; the EXPECT above has already recorded
        // the failed add.
        return result.persistentRef.value_or(QByteArray());
    }
    SecItemQuery passwordQuery() const {
        SecItemQuery query;
        // The service name ends with the last path component of the fixture's folder, so each test
        // run's item has its own name.
        query.service = QStringLiteral("kr.kivo.vpn.ikev2.") + folder_.path().section('/', -1);
        query.account = QStringLiteral("active");
        query.useDataProtectionKeychain = true;
        query.authenticationContext = LAContext{true};
        return query;
    }
    void TearDown() override {
        // The item reaches a real keyring only when KIVO_TEST_KEYRING is 1, so it is removed only
        // then.
        if (qgetenv("KIVO_TEST_KEYRING") == "1")
            service().keychain().SecItemDelete(passwordQuery());
        SystemVpnFixture::TearDown();
    }

    // The personal VPN configuration as the IKEv2 engine saves it.
    std::shared_ptr<NEVPNManager> savedPersonalVpn(const QByteArray& passwordReference,
                                                   const QString& server = kServer,
                                                   const QString& remoteIdentifier = kServer,
                                                   const QString& username = kUser) {
        // The manager is loaded before it is edited, and loaded again after saving, so the
        // returned manager holds what was stored.
        auto manager = service().sharedManager();
        EXPECT_FALSE(load(manager).error);
        auto protocol = std::make_shared<NEVPNProtocolIKEv2>();
        protocol->serverAddress = server;
        protocol->remoteIdentifier = remoteIdentifier;
        // No certificate or shared secret is set: authentication rests on extended authentication
        // with the user name and the password reference.
        protocol->authenticationMethod = NEVPNIKEAuthenticationMethod::None;
        protocol->useExtendedAuthentication = true;
        protocol->username = username;
        protocol->passwordReference = passwordReference;
        protocol->disconnectOnSleep = false;
        protocol->includeAllNetworks = true;
        protocol->excludeLocalNetworks = false;
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription(QStringLiteral("KIVO IKEv2"));
        manager->setEnabled(true);
        manager->setOnDemandEnabled(false);
        manager->setOnDemandRules({});
        EXPECT_FALSE(save(manager).error);
        EXPECT_FALSE(load(manager).error);
        return manager;
    }
};

TEST_F(Ikev2ClientTest, ConnectsWithThePasswordAndIsFoundByTheNextRun) {
    // The tests that store a real password item start with this requirement.
    KIVO_REQUIRE_KEYRING();
    // The simulated server must know the account before the handshake can succeed.
    ASSERT_TRUE(service().acceptIkev2Account(kServer, kUser, QStringLiteral("correct horse")));
    auto manager = savedPersonalVpn(storePassword("correct horse"));
    QSignalSpy changes(manager->connection(), &NEVPNConnection::statusDidChange);
    manager->connection()->startVPNTunnel();
    // The status is already Connecting when the call returns, and Connected comes only once the
    // handshake time has passed.
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Connecting);
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Connected));
    EXPECT_GE(changes.count(), 1);

    // The session belongs to the system, not to this service object.
    auto later = makeService();
    auto shared = later->sharedManager();
    // Until it loads, the new manager knows of no configuration and reports Invalid.
    EXPECT_EQ(shared->connection()->status(), NEVPNStatus::Invalid);
    ASSERT_FALSE(load(shared).error);
    EXPECT_EQ(shared->connection()->status(), NEVPNStatus::Connected);

    shared->connection()->stopVPNTunnel();
    EXPECT_EQ(shared->connection()->status(), NEVPNStatus::Disconnecting);
    ASSERT_TRUE(waitForStatus(shared->connection(), NEVPNStatus::Disconnected));
    // The first manager must load again before it sees the stop made through the other one.
    ASSERT_FALSE(load(manager).error);
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnected);
}

TEST_F(Ikev2ClientTest, MissingPasswordItemFailsTheStart) {
    KIVO_REQUIRE_KEYRING();
    auto manager = savedPersonalVpn(storePassword("secret"));
    // With the item deleted, the saved reference points at nothing.
    ASSERT_EQ(service().keychain().SecItemDelete(passwordQuery()), errSecSuccess);
    try {
        manager->connection()->startVPNTunnel();
        ADD_FAILURE() << "started without its password";
    } catch (const NSError& error) {
        // Unlike a refused account, a missing item makes startVPNTunnel itself throw.
        EXPECT_TRUE(error.is(NEVPNError::ConnectionFailed)) << error.what();
    }
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnected);
}

TEST_F(Ikev2ClientTest, DroppedSessionEnds) {
    KIVO_REQUIRE_KEYRING();
    ASSERT_TRUE(service().acceptIkev2Account(kServer, kUser, QStringLiteral("secret")));
    auto manager = savedPersonalVpn(storePassword("secret"));
    manager->connection()->startVPNTunnel();
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Connected));
    // Dropping the session gives Disconnected at once, with no Disconnecting phase.
    service().interruptConnection(manager->connection());
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnected);
}

TEST_F(Ikev2ClientTest, ServerRefusesWhatItDoesNotKnowAfterTheHandshake) {
    KIVO_REQUIRE_KEYRING();
    ASSERT_TRUE(service().acceptIkev2Account(kServer, kUser, QStringLiteral("correct horse")));
    ASSERT_TRUE(service().acceptIkev2Account(QStringLiteral("other.example.com"),
                                             QStringLiteral("someone@example.com"),
                                             QStringLiteral("other password")));
    // Each case changes one detail from the first registered account; only the first case matches
    // it exactly.
    struct Case {
        const char* name;
        QString server;
        QString remoteIdentifier;
        QString username;
        QByteArray password;
        bool accepted;
    };
    const Case cases[] = {
        {"all as the server knows them", kServer, kServer, kUser, "correct horse", true},
        {"wrong password", kServer, kServer, kUser, "correct horsE", false},
        {"password with a trailing space", kServer, kServer, kUser, "correct horse ", false},
        {"unknown user", kServer, kServer, QStringLiteral("nobody@example.com"), "correct horse",
         false},
        {"user name in another case", kServer, kServer, QStringLiteral("User@example.com"),
         "correct horse", false},
        {"another server", QStringLiteral("vpn.example.net"), QStringLiteral("vpn.example.net"),
         kUser, "correct horse", false},
        {"remote identity of another server", kServer, QStringLiteral("other.example.com"), kUser,
         "correct horse", false},
        {"another account's password", kServer, kServer, kUser, "other password", false},
        {"account of the other server", kServer, kServer, QStringLiteral("someone@example.com"),
         "other password", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's item is cleared so that storePassword can add the same service and
        // account again.
        service().keychain().SecItemDelete(passwordQuery());
        auto manager =
            savedPersonalVpn(storePassword(c.password), c.server, c.remoteIdentifier, c.username);
        ASSERT_NO_THROW(manager->connection()->startVPNTunnel());
        // The refusal comes from the far end, after the handshake: never inside the start.
        EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Connecting);
        const NEVPNStatus ended = c.accepted ? NEVPNStatus::Connected : NEVPNStatus::Disconnected;
        ASSERT_TRUE(waitForStatus(manager->connection(), ended));
        // The outer optional tells whether the callback has run yet; the inner one holds the error
        // it reported, if any.
        std::optional<std::optional<NSError>> reason;
        manager->connection()->fetchLastDisconnectError(
            [&reason](std::optional<NSError> error) { reason = std::move(error); });
        // The answer must come later through the event loop, never during the
        // fetchLastDisconnectError call.
        EXPECT_FALSE(reason.has_value()) << "answered inside the call";
        ASSERT_TRUE(kivo::test::waitUntil([&reason] { return reason.has_value(); }));
        if (c.accepted) {
            EXPECT_FALSE(reason->has_value());
            manager->connection()->stopVPNTunnel();
            ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
        } else {
            ASSERT_TRUE(reason->has_value());
            // Every refused case reports AuthenticationFailed, whichever detail differs.
            EXPECT_TRUE((*reason)->is(NEVPNConnectionError::AuthenticationFailed))
                << (*reason)->what();
        }
    }
    // The server keeps only salted digests of its passwords.
    QFile server(folder_.filePath(QStringLiteral("ikev2-server.json")));
    ASSERT_TRUE(server.open(QIODevice::ReadOnly));
    // The plain password text must not appear anywhere in the server's stored file.
    EXPECT_FALSE(server.readAll().contains("correct horse"));
}

TEST_F(Ikev2ClientTest, SessionRecordOfAnEarlierBootIsNoSession) {
    // No keychain item is stored here: the reference bytes are only saved in the configuration,
    // and the session record written below decides the status.
    auto manager = savedPersonalVpn(QByteArray("genp") + QByteArray(16, '\x02'));
    QFile saved(folder_.filePath(QStringLiteral("configurations.json")));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const auto configurations = nlohmann::ordered_json::parse(saved.readAll().toStdString());
    // The record must carry the saved configuration's id to be matched to it.
    const std::string id = configurations["configurations"][0]["id"];
    QFile bootId(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    ASSERT_TRUE(bootId.open(QIODevice::ReadOnly));
    // The kernel's id for the current boot, with its trailing newline trimmed.
    const std::string thisBoot = bootId.readAll().trimmed().toStdString();

    // The same record is written twice: with this boot's id the session counts as Connected, and
    // with an id that differs from it as Disconnected.
    for (const auto& [boot, expected] :
         {std::pair{thisBoot, NEVPNStatus::Connected},
          std::pair{std::string("00000000-0000-4000-8000-000000000000"),
                    NEVPNStatus::Disconnected}}) {
        QFile record(folder_.filePath(QStringLiteral("ikev2-session.json")));
        ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
        record.write(QByteArray::fromStdString(nlohmann::ordered_json{
            {"boot", boot}, {"configuration", id}, {"phase", "connected"}, {"until", 0}}
                                                   .dump()));
        record.close();
        // A new service reads the record when it loads, as the next run of the application would.
        auto later = makeService();
        ASSERT_FALSE(load(later->sharedManager()).error);
        EXPECT_EQ(later->sharedManager()->connection()->status(), expected) << boot;
    }
}

TEST_F(Ikev2ClientTest, ConfigurationWithoutAnyCredentialCannotStart) {
    auto manager = service().sharedManager();
    auto protocol = std::make_shared<NEVPNProtocolIKEv2>();
    protocol->serverAddress = QStringLiteral("ikev2.example.com");
    protocol->remoteIdentifier = QStringLiteral("ikev2.example.com");
    // Neither a user name nor a password reference is set, so the configuration carries no
    // credential at all.
    manager->setProtocolConfiguration(protocol);
    manager->setEnabled(true);
    ASSERT_FALSE(save(manager).error);
    try {
        manager->connection()->startVPNTunnel();
        ADD_FAILURE() << "started";
    } catch (const NSError& error) {
        // The start rejects the configuration itself as invalid, before any handshake.
        EXPECT_TRUE(error.is(NEVPNError::ConfigurationInvalid)) << error.what();
    }
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnected);
}

}  // namespace
}  // namespace kivo::platform
