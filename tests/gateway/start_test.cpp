// Starting, stopping and the command line of kivo-gateway; its certificate authority and the
// separation of the client API from the admin port.
#include "gateway_fixture.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::gateway::test {
namespace {

// Returns an empty array when the file cannot be opened, so a missing CA compares unequal to a
// real one instead of aborting.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// --help must exit 0 and mention every option and the three admin routes on standard output.
TEST(GatewayStart, HelpExplainsEveryOptionAndTheAdminRoutes) {
    const Finished run = runToEnd({"--help"});
    ASSERT_EQ(run.exitCode, 0);
    for (const char* option :
         {"--port", "--admin-port", "--state-dir", "--demo-email", "--demo-password",
          "--lease-activation-delay-ms", "--ready-file", "--google-auth-host", "--apple-auth-host",
          "--wechat-auth-host", "--alipay-auth-host", "/admin/faults", "/admin/social/complete",
          "/admin/requests"}) {
        EXPECT_TRUE(run.standardOutput.contains(option)) << option;
    }
}

TEST(GatewayStart, RefusesBadCommandLines) {
    // Port out of range, unknown option, option without value, a lease TTL of 121, a short demo
    // password, an upper-case host, and both listeners on one port.
    const QStringList refused[] = {{"--port", "70000"},
                                   {"--bogus"},
                                   {"--port"},
                                   {"--lease-ttl-s", "121"},
                                   {"--demo-password", "short"},
                                   {"--google-auth-host", "Accounts.Google.com"},
                                   {"--port", "9000", "--admin-port", "9000"}};
    for (const auto& arguments : refused) {
        const Finished run = runToEnd(arguments);
        // Every refused command line exits with 2 and points at --help on standard error.
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString();
        EXPECT_TRUE(run.standardError.contains("--help")) << run.standardError.toStdString();
    }
}

TEST(GatewayStart, PrintsDemoAccountAndCaPathAndStopsCleanly) {
    GatewayProcess gateway;
    ASSERT_GT(gateway.port(), 0);
    // The startup text must show the demo credentials, the CA path, and both listening URLs: HTTPS
    // for clients, plain HTTP for admin.
    const QString printed = gateway.output();
    EXPECT_TRUE(printed.contains(QString("demo account: %1 / %2").arg(kDemoEmail, kDemoPassword)))
        << printed.toStdString();
    EXPECT_TRUE(printed.contains(QString::fromStdString(gateway.caFile())))
        << printed.toStdString();
    EXPECT_TRUE(printed.contains(QString("https://127.0.0.1:%1").arg(gateway.port())));
    EXPECT_TRUE(printed.contains(QString("http://127.0.0.1:%1").arg(gateway.adminPort())));

    // The demo account signs in with the printed credentials.
    EXPECT_FALSE(gateway.login().access.empty());
    // A clean stop exits 0 and removes ready.json, which lives beside the state directory, in its
    // parent.
    EXPECT_EQ(gateway.terminate(), 0);
    EXPECT_FALSE(QFile::exists(QFileInfo(gateway.stateDir()).dir().filePath("ready.json")));
}

TEST(GatewayStart, DemoCredentialsComeFromTheCommandLine) {
    GatewayProcess gateway(
        {"--demo-email", "tester@example.org", "--demo-password", "another-demo-secret"});
    EXPECT_TRUE(gateway.output().contains("tester@example.org / another-demo-secret"));
    EXPECT_FALSE(gateway.login("tester@example.org", "another-demo-secret").access.empty());
    // The default demo credentials no longer sign in once others are given.
    const Answer old = gateway.post("login", {{"username", kDemoEmail},
                                              {"password", kDemoPassword},
                                              {"device_platform", "macos"},
                                              {"device_label", "KIVO macos"}});
    EXPECT_EQ(old.status, 401);
}

TEST(GatewayStart, CertificateAuthorityIsMadeOnceAndReused) {
    // The temporary home outlives both processes, so the second start finds the first one's files.
    QTemporaryDir stateHome;
    const QString stateDir = stateHome.filePath("state");
    QByteArray firstCa, firstKeyMode;
    {
        GatewayProcess gateway({"--state-dir", stateDir});
        ASSERT_GT(gateway.port(), 0);
        // The first start reports a new CA and the second "(reused)", and the CA file's bytes must
        // stay identical.
        EXPECT_TRUE(gateway.output().contains("(new)"));
        firstCa = fileBytes(QString::fromStdString(gateway.caFile()));
        ASSERT_TRUE(firstCa.startsWith("-----BEGIN CERTIFICATE-----"));
        // Private keys are readable by the owner only.
        for (const char* key : {"/tls/ca-key.pem", "/tls/server-key.pem"}) {
            struct stat info {};
            ASSERT_EQ(::stat((stateDir + key).toLocal8Bit().constData(), &info), 0);
            // Only permission bits are compared, and they must be exactly 0600: owner read and
            // write, nothing for group or others.
            EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
        }
    }
    GatewayProcess again({"--state-dir", stateDir});
    ASSERT_GT(again.port(), 0);
    EXPECT_TRUE(again.output().contains("(reused)"));
    EXPECT_EQ(fileBytes(QString::fromStdString(again.caFile())), firstCa);
    // Logins still work after the restart reuses the state directory.
    EXPECT_FALSE(again.login().access.empty());
}

TEST(GatewayStart, ServerCertificateIsTrustedForEveryLoopbackName) {
    GatewayProcess gateway;
    ASSERT_GT(gateway.port(), 0);
    // Both the loopback address and the name localhost must verify against the printed CA, so the
    // certificate covers both.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        httplib::Client client("https://" + host + ":" + std::to_string(gateway.port()));
        client.set_ca_cert_path(gateway.caFile().c_str());
        client.enable_server_certificate_verification(true);
        const auto result = client.Get("/api/v1/users/social/providers?platform=macos",
                                       {{"Accept", "application/json"}});
        // A failed TLS handshake gives an empty result whose error is printed.
        ASSERT_TRUE(result) << host << ": " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, 200);
    }
    // Without the printed CA the certificate is not trusted.
    httplib::Client stranger("https://127.0.0.1:" + std::to_string(gateway.port()));
    // With a CA file that does not exist, verification cannot succeed and the request fails.
    stranger.set_ca_cert_path("/nonexistent-ca.pem");
    stranger.enable_server_certificate_verification(true);
    EXPECT_FALSE(stranger.Get("/api/v1/users/client-config"));
}

TEST(GatewayStart, AdminRoutesAreNotReachableThroughTheClientPort) {
    GatewayProcess gateway;
    ASSERT_GT(gateway.port(), 0);
    // Escaping the API prefix with dot segments must not reach admin routes.
    const Answer throughApi = gateway.get("../../../admin/status");
    EXPECT_EQ(throughApi.status, 404);
    // Posting straight to an admin path on the client port answers 404 with not_found.
    const Answer direct = gateway.postRaw("/admin/accounts", R"({"email":"x@y.z","password":"p"})");
    EXPECT_EQ(direct.status, 404);
    EXPECT_EQ(direct.error(), "not_found");
    // Only the demo account exists, so the refused post created nothing.
    EXPECT_EQ(gateway.adminGet("/admin/status").json["accounts"], 1);
    // Nor the client API through the admin port.
    EXPECT_EQ(gateway.adminGet("/api/v1/users/social/providers?platform=macos").status, 404);
}

// The kernel picks a free loopback port for port 0, read back with getsockname and converted from
// network byte order; the gateway asked to use it must exit 1 and say it cannot listen.
TEST(GatewayStart, TakenPortIsReportedAndEndsTheStart) {
    // A listening socket of our own holds a loopback port.
    const int occupant = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(occupant, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(occupant, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(occupant, reinterpret_cast<sockaddr*>(&address), &size);
    QTemporaryDir dir;
    const Finished run = runToEnd({"--port", QString::number(ntohs(address.sin_port)),
                                   "--admin-port", "0", "--state-dir", dir.filePath("state")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.standardError.contains("cannot listen")) << run.standardError.toStdString();
    ::close(occupant);
}

}  // namespace
}  // namespace kivo::gateway::test
