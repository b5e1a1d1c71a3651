// A data folder far longer than a socket address holds (a long user name is enough): packet
// tunnels still start, answer, are found again by a later run and stop; and the control channel
// follows only names made for its own folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include "support/run_task.h"
#include "system_vpn_fixture.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name_, value);
    }
    ~ScopedVariable() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

class LongStateFolderTest : public test::SystemVpnFixture {
protected:
    void SetUp() override {
        KIVO_REQUIRE_KEYRING();
        // A data folder of 200 characters, made of ordinary path components.
        QString path = folder_.path() + QStringLiteral("/data");
        while (path.size() < 200)
            path += QStringLiteral("/user-with-a-long-name");
        path.truncate(200);
        ASSERT_TRUE(QDir().mkpath(path));
        dataHome_ = path;
        dataHomeVariable_ = std::make_unique<ScopedVariable>("XDG_DATA_HOME", path.toUtf8());
    }
    SystemVpnService::Options options() const override {
        SystemVpnService::Options options = SystemVpnFixture::options();
        // Where the service keeps its state when nothing else is said: under the data folder.
        options.stateFolder = SystemVpnService::defaultStateFolder();
        return options;
    }
    NETunnelProviderSession* session(const std::shared_ptr<NETunnelProviderManager>& manager) {
        return qobject_cast<NETunnelProviderSession*>(manager->connection());
    }
    Json stateReply(const std::shared_ptr<NETunnelProviderManager>& manager) {
        auto reply = std::make_shared<std::optional<std::optional<QByteArray>>>();
        session(manager)->sendProviderMessage(
            test::hostMessage("state"),
            [reply](std::optional<QByteArray> data) { *reply = std::move(data); });
        if (!kivo::test::waitUntil([reply] { return reply->has_value(); }, 3s) || !**reply)
            return Json();
        return Json::parse((**reply)->begin(), (**reply)->end(), nullptr, false);
    }

    QString dataHome_;
    std::unique_ptr<ScopedVariable> dataHomeVariable_;
};

TEST_F(LongStateFolderTest, TunnelConnectsAndIsFoundAgainByTheNextRun) {
    ASSERT_TRUE(options().stateFolder.startsWith(dataHome_ + QLatin1Char('/')));
    ASSERT_GE(options().stateFolder.toUtf8().size(), 200);
    auto manager = savedTunnelManager();
    manager->connection()->startVPNTunnel(test::tunnelStartOptions());
    track(service(), manager->connection());
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Connected));
    EXPECT_EQ(stateReply(manager).value("state", ""), "connected");

    // The next run of the application on the same folder finds the running tunnel.
    auto nextRun = makeService();
    const auto found = loadAll(*nextRun);
    ASSERT_EQ(found.size(), 1);
    ASSERT_TRUE(waitForStatus(found.first()->connection(), NEVPNStatus::Connected));
    EXPECT_EQ(nextRun->tunnelProcessId(found.first()->connection()),
              service().tunnelProcessId(manager->connection()));
    EXPECT_EQ(stateReply(found.first()).value("state", ""), "connected");

    found.first()->connection()->stopVPNTunnel();
    EXPECT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
}

TEST_F(LongStateFolderTest, AServiceOnAnotherFolderDoesNotFollowThisFoldersTunnel) {
    auto manager = savedTunnelManager();
    manager->connection()->startVPNTunnel(test::tunnelStartOptions());
    track(service(), manager->connection());
    ASSERT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Connected));

    // A copy of this folder's notes elsewhere names the same tunnel, but a name is only followed
    // from the folder it was made for.
    QTemporaryDir other;
    const QString source = options().stateFolder;
    for (const QString& relative :
         {QStringLiteral("configurations.json"), QStringLiteral("tunnels")}) {
        const QFileInfo info(QDir(source).filePath(relative));
        if (info.isDir()) {
            QDir().mkpath(QDir(other.path()).filePath(relative));
            for (const QString& file : QDir(info.filePath()).entryList(QDir::Files))
                QFile::copy(QDir(info.filePath()).filePath(file),
                            QDir(other.path()).filePath(relative + QLatin1Char('/') + file));
        } else {
            QFile::copy(info.filePath(), QDir(other.path()).filePath(relative));
        }
    }
    SystemVpnService::Options elsewhere = options();
    elsewhere.stateFolder = other.path();
    SystemVpnService stranger(elsewhere);
    const auto found = loadAll(stranger);
    ASSERT_EQ(found.size(), 1);
    kivo::test::waitUntil(
        [&] { return found.first()->connection()->status() != NEVPNStatus::Invalid; });
    EXPECT_EQ(found.first()->connection()->status(), NEVPNStatus::Disconnected);
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Connected);

    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(waitForStatus(manager->connection(), NEVPNStatus::Disconnected));
}

}  // namespace
}  // namespace kivo::platform
