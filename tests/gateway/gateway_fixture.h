// Starts kivo-gateway as a separate process on free ports (found through its ready file) and
// talks to it: HTTPS to the client API, trusting only the CA the process printed, and plain
// HTTP to its admin port.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Client;
}

namespace kivo::gateway::test {

using Json = nlohmann::ordered_json;

inline constexpr const char* kDemoEmail = "demo@kivo.test";
inline constexpr const char* kDemoPassword = "kivo-demo-pass";

struct Answer {
    bool delivered = false;  // false: no HTTP answer arrived (connection failed or was cut)
    int status = 0;
    std::string body;
    Json json;  // the parsed body, or a discarded value when it is not JSON
    std::string location;

    bool isObject() const { return json.is_object(); }
    std::string error() const;  // the "error" member, or empty
};

struct Tokens {
    std::string access;
    std::string refresh;
};

class GatewayProcess {
public:
    // Starts with --port 0 --admin-port 0, a state folder and a ready file in a fresh temporary
    // folder, and short lease delays; `extraArguments` come last, so they override.
    explicit GatewayProcess(const QStringList& extraArguments = {});
    ~GatewayProcess();

    int port() const { return port_; }
    int adminPort() const { return adminPort_; }
    const std::string& caFile() const { return caFile_; }
    QString stateDir() const;
    qint64 processId() const { return process_.processId(); }
    QString output();  // everything the process printed so far

    Answer get(const std::string& path, const std::string& bearer = {});
    Answer post(const std::string& path, const Json& body, const std::string& bearer = {});
    Answer postRaw(const std::string& path, const std::string& body,
                   const std::string& bearer = {});
    Answer adminGet(const std::string& path);
    Answer adminPost(const std::string& path, const Json& body);

    // Signs in through the client API; fails the test when it does not succeed.
    Tokens login(const std::string& email = kDemoEmail,
                 const std::string& password = kDemoPassword);
    // Creates an account through the admin port and answers its id.
    std::string createAccount(const Json& spec);
    std::string accountIdOf(const Tokens& tokens);

    // Writes raw bytes over a TLS connection to the client API and answers what comes back: one
    // whole answer, or less when the service closes first (for requests no HTTP client sends).
    std::string rawExchange(const std::string& bytes);

    // Stops the process with SIGTERM and answers its exit code.
    int terminate();

private:
    Answer send(httplib::Client& client, const std::string& method, const std::string& path,
                const std::optional<std::string>& body, const std::string& bearer);

    QTemporaryDir dir_;
    QProcess process_;
    QString output_;
    int port_ = 0;
    int adminPort_ = 0;
    std::string caFile_;
    std::unique_ptr<httplib::Client> api_;
    std::unique_ptr<httplib::Client> admin_;
};

// The absolute path of the kivo-gateway binary under test.
QString gatewayBinary();

// Runs kivo-gateway with the arguments to its end (for --help and refused command lines).
struct Finished {
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};
Finished runToEnd(const QStringList& arguments, int timeoutMs = 10'000);

}  // namespace kivo::gateway::test
