// The saved configurations are read again at every load: each load hands out its own objects,
// and what another store saved is seen at the next load.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "platform/ne_vpn_protocol.h"
#include "platform/vpn_configuration_store.h"

namespace kivo::platform {
namespace {

VpnConfiguration ikev2Configuration(const QString& description) {
    VpnConfiguration configuration;
    // Fixed id and revision, so two configurations from this helper differ only in their
    // description.
    configuration.id = QStringLiteral("configuration-1");
    configuration.revision = 1;
    configuration.kind = VpnConfigurationKind::PersonalVpn;
    configuration.localizedDescription = description;
    configuration.enabled = true;
    auto protocol = std::make_shared<NEVPNProtocolIKEv2>();
    protocol->serverAddress = QStringLiteral("vpn.example.com");
    configuration.protocol = protocol;
    return configuration;
}

TEST(VpnConfigurationStore, EveryLoadHandsOutObjectsOfItsOwn) {
    QTemporaryDir folder;
    const VpnConfigurationStore store(folder.filePath(QStringLiteral("configurations.json")));
    ASSERT_TRUE(store.writeAll({ikev2Configuration(QStringLiteral("KIVO IKEv2"))}));
    // The first read's objects are changed in place below, including the protocol behind the
    // shared_ptr.
    auto first = store.readAll();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1);
    ASSERT_TRUE((*first)[0].protocol);
    (*first)[0].protocol->serverAddress = QStringLiteral("changed.example.com");
    (*first)[0].localizedDescription = QStringLiteral("changed");

    // A second read must not show those changes, since it has to come from the saved file again.
    const auto second = store.readAll();
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1);
    EXPECT_EQ((*second)[0].localizedDescription, QStringLiteral("KIVO IKEv2"));
    ASSERT_TRUE((*second)[0].protocol);
    EXPECT_EQ((*second)[0].protocol->serverAddress, QStringLiteral("vpn.example.com"));
    // Distinct protocol pointers show that readAll builds new protocol objects on each call
    // instead of handing out shared ones.
    EXPECT_NE((*second)[0].protocol.get(), (*first)[0].protocol.get());
}

TEST(VpnConfigurationStore, SeesWhatAnotherStoreSaved) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("configurations.json"));
    const VpnConfigurationStore store(path);
    // Nothing has been written yet: readAll answers an empty list, not a failure.
    const auto nothing = store.readAll();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->isEmpty());
    ASSERT_TRUE(store.writeAll({ikev2Configuration(QStringLiteral("KIVO IKEv2"))}));
    // This read comes before the other store writes, so the next read must not reuse what it saw.
    ASSERT_TRUE(store.readAll().has_value());
    // Another run of the application saves the same configuration under a name of the same size.
    ASSERT_TRUE(
        VpnConfigurationStore(path).writeAll({ikev2Configuration(QStringLiteral("KIVO IKEv3"))}));
    const auto loaded = store.readAll();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1);
    // Only the later description may appear, since the other store's write replaced the file's
    // contents.
    EXPECT_EQ((*loaded)[0].localizedDescription, QStringLiteral("KIVO IKEv3"));
}

}  // namespace
}  // namespace kivo::platform
