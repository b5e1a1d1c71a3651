#include "gateway_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::gateway::test {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

Json readJsonFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Json();
    return Json::parse(file.readAll().toStdString(), nullptr, false);
}

}  // namespace

std::string Answer::error() const {
    if (json.is_object() && json.contains("error") && json["error"].is_string()) {
        return json["error"].get<std::string>();
    }
    return {};
}

QString gatewayBinary() {
    return QStringLiteral(KIVO_BIN_DIR "/kivo-gateway");
}

Finished runToEnd(const QStringList& arguments, int timeoutMs) {
    QProcess process;
    process.start(gatewayBinary(), arguments);
    Finished finished;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return finished;
    }
    finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    finished.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
    finished.standardError = QString::fromUtf8(process.readAllStandardError());
    return finished;
}

GatewayProcess::GatewayProcess(const QStringList& extraArguments) {
    const QString readyFile = dir_.filePath("ready.json");
    QStringList arguments = {"--port",
                             "0",
                             "--admin-port",
                             "0",
                             "--state-dir",
                             dir_.filePath("state"),
                             "--ready-file",
                             readyFile,
                             "--lease-activation-delay-ms",
                             "20",
                             "--lease-revoke-delay-ms",
                             "20"};
    arguments += extraArguments;
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(gatewayBinary(), arguments);
    if (!process_.waitForStarted(10'000)) {
        ADD_FAILURE() << "kivo-gateway did not start";
        return;
    }
    QElapsedTimer clock;
    clock.start();
    Json ready;
    while (clock.elapsed() < 10'000 && process_.state() == QProcess::Running) {
        if (QFile::exists(readyFile)) {
            ready = readJsonFile(readyFile);
            if (ready.is_object())
                break;
        }
        QThread::msleep(5);
    }
    if (!ready.is_object()) {
        ADD_FAILURE() << "kivo-gateway wrote no ready file: " << output().toStdString();
        return;
    }
    port_ = ready["port"].get<int>();
    adminPort_ = ready["admin_port"].get<int>();
    caFile_ = ready["ca_file"].get<std::string>();

    api_ = std::make_unique<httplib::Client>("https://127.0.0.1:" + std::to_string(port_));
    api_->set_ca_cert_path(caFile_.c_str());
    api_->enable_server_certificate_verification(true);
    admin_ = std::make_unique<httplib::Client>("http://127.0.0.1:" + std::to_string(adminPort_));
    for (httplib::Client* client : {api_.get(), admin_.get()}) {
        client->set_connection_timeout(5, 0);
        client->set_read_timeout(15, 0);
        client->set_follow_location(false);
    }
}

GatewayProcess::~GatewayProcess() {
    if (process_.state() != QProcess::NotRunning)
        terminate();
}

QString GatewayProcess::stateDir() const {
    return dir_.filePath("state");
}

QString GatewayProcess::output() {
    // Without an event loop, QProcess only takes in what arrived when asked to wait for it.
    while (process_.state() == QProcess::Running && process_.waitForReadyRead(20)) {
    }
    output_ += QString::fromUtf8(process_.readAll());
    return output_;
}

int GatewayProcess::terminate() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(10'000)) {
        ADD_FAILURE() << "kivo-gateway did not stop on SIGTERM";
        process_.kill();
        process_.waitForFinished();
        return -1;
    }
    output();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

std::string GatewayProcess::rawExchange(const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return received;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, caFile_.c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
        char buffer[4096];
        int count = 0;
        // Until the service closes, or one whole answer arrived (it may keep the connection).
        while ((count = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
            received.append(buffer, count);
            const auto headerEnd = received.find("\r\n\r\n");
            const auto lengthAt = received.find("Content-Length: ");
            if (headerEnd == std::string::npos || lengthAt == std::string::npos)
                continue;
            const auto length = std::stoul(received.substr(lengthAt + 16));
            if (received.size() >= headerEnd + 4 + length)
                break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    return received;
}

Answer GatewayProcess::send(httplib::Client& client, const std::string& method,
                            const std::string& path, const std::optional<std::string>& body,
                            const std::string& bearer) {
    httplib::Headers headers = {{"Accept", "application/json"}};
    if (!bearer.empty())
        headers.emplace("Authorization", "Bearer " + bearer);
    httplib::Result result = method == "GET"
                                 ? client.Get(path, headers)
                                 : client.Post(path, headers, body.value_or(""), kJsonType);
    Answer answer;
    if (!result)
        return answer;
    answer.delivered = true;
    answer.status = result->status;
    answer.body = result->body;
    answer.json = Json::parse(result->body, nullptr, false);
    answer.location = result->get_header_value("Location");
    return answer;
}

Answer GatewayProcess::get(const std::string& path, const std::string& bearer) {
    return send(*api_, "GET", "/api/v1/users/" + path, std::nullopt, bearer);
}

Answer GatewayProcess::post(const std::string& path, const Json& body, const std::string& bearer) {
    return send(*api_, "POST", "/api/v1/users/" + path, body.dump(), bearer);
}

Answer GatewayProcess::postRaw(const std::string& path, const std::string& body,
                               const std::string& bearer) {
    return send(*api_, "POST", path, body, bearer);
}

Answer GatewayProcess::adminGet(const std::string& path) {
    return send(*admin_, "GET", path, std::nullopt, {});
}

Answer GatewayProcess::adminPost(const std::string& path, const Json& body) {
    return send(*admin_, "POST", path, body.dump(), {});
}

Tokens GatewayProcess::login(const std::string& email, const std::string& password) {
    const Answer answer = post("login", {{"username", email},
                                         {"password", password},
                                         {"device_platform", "macos"},
                                         {"device_label", "KIVO macos"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200)
        return {};
    return {answer.json["access_token"].get<std::string>(),
            answer.json["refresh_token"].get<std::string>()};
}

std::string GatewayProcess::createAccount(const Json& spec) {
    const Answer answer = adminPost("/admin/accounts", spec);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? answer.json["account_id"].get<std::string>() : std::string();
}

std::string GatewayProcess::accountIdOf(const Tokens& tokens) {
    const Answer config = get("client-config", tokens.access);
    EXPECT_EQ(config.status, 200) << config.body;
    return config.status == 200 ? config.json["account_id"].get<std::string>() : std::string();
}

}  // namespace kivo::gateway::test
