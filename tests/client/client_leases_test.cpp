// The lease store against an in-memory secure storage and a scripted lease service on a local
// HTTPS server: intents written before the request, repeated reservations, releasing the other
// protocols first, reads, renewals, revocations, client keys and damaged intents.
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "client/client_leases.h"
#include "client/errors.h"
#include "client/storage_keys.h"
#include "https_server_fixture.h"
#include "leases_support_fixture.h"
#include "support/run_task.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;
using test::runTask;

// Exercises ClientLeases through its reserve, read, renew, revoke and activeClientKeyFor
// coroutines, run with runTask against a MemoryStorage and a ScriptedLeaseService routed on a
// local HTTPS server. Each test then checks the stored intent records, the request log and the
// ApiException codes. SetUp pings once, clears the server's request record, and builds
// ClientLeases with a pause function that records each requested pause but sleeps zero
// milliseconds, so polling loops finish at once yet can still be counted. Tests script the service
// through its setters, or replace one route with server_.reply and take the lease routes back with
// install.
const QString kAccount = QStringLiteral("0b7a5f64-3c2e-4d1a-9f00-5e6d7c8b9a01");
const QString kDevice = QStringLiteral("1c8b6e75-4d3f-4e2b-a011-6f7e8d9cab12");
const QString kOtherDevice = QStringLiteral("5fcfa2b9-8173-4c6f-a455-a3b2c1d0ef56");
// requestLog strips this prefix by its length, so every lease path used here must begin with it.
const std::string kPrefix = "/api/v1/users/";
const std::string kReserve = kPrefix + "client-leases/reserve";
const std::string kLeases = kPrefix + "client-leases";
const std::string kRenew = kPrefix + "client-leases/renew";
const std::string kRevoke = kPrefix + "client-leases/revoke";

// A small lease service: reservations are idempotent per request key; a lease turns active after
// a number of reads and closes a number of reads after it was revoked. Handlers run on the
// server's threads, hence the lock.
class ScriptedLeaseService {
public:
    // Routes are installed at construction, so the fixture's service_ answers before any test body
    // runs; it is declared after server_, so the reference binds to a server that is already
    // constructed.
    explicit ScriptedLeaseService(test::HttpsServer& server) : server_(server) { install(); }

    // (Re)takes the lease paths of the server, keeping the leases made so far.
    void install() {
        // Each handler captures this, and install may be called again after server_.reply has
        // replaced a route; the maps of leases and request keys are left untouched, so earlier
        // leases survive the swap.
        server_.route("POST", kReserve, [this](const auto& req, auto& res) { reserve(req, res); });
        server_.route("GET", kLeases, [this](const auto& req, auto& res) { read(req, res); });
        server_.route("POST", kRenew, [this](const auto& req, auto& res) { renew(req, res); });
        server_.route("POST", kRevoke, [this](const auto& req, auto& res) { revoke(req, res); });
    }

    // A lease's read count is compared with this value: 0 makes new reservations active at once,
    // while 2 leaves a new lease reserved until its second GET.
    void activateAfterReads(int reads) {
        with([&] { activateAfter_ = reads; });
    }
    // With 0, revoke closes the lease at once; with n, revoke sets revoking and zeroes the read
    // count, so the nth GET after it closes the lease, e.g. 3 means three reads.
    void closeAfterReads(int reads) {
        with([&] { closeAfter_ = reads; });
    }
    // Processes the next `count` reservations but drops their answers.
    void loseReservationAnswers(int count) {
        // The count drops once per reservation request, new or repeated, and the lease is stored
        // before its answer is dropped.
        with([&] { lostAnswers_ = count; });
    }
    // Changes every answer of the path before it is sent.
    void tamper(const std::string& path, std::function<void(Json&)> change) {
        // Keyed by path, a later tamper on the same path replaces the earlier change and nothing
        // removes it, so it holds for the rest of the test and for every answer of that path.
        with([&] { tampering_[path] = std::move(change); });
    }
    std::size_t leaseCount() const {
        std::lock_guard lock(mutex_);
        return leases_.size();
    }
    // Returns an empty string for an unknown lease id.
    std::string stateOf(const std::string& leaseId) const {
        std::lock_guard lock(mutex_);
        const auto it = leases_.find(leaseId);
        return it == leases_.end() ? "" : it->second.state;
    }

private:
    // One lease as the service keeps it; reads counts GETs since it was created or last revoked,
    // and transport is only meaningful for WireGuard.
    struct Lease {
        std::string id;
        std::string device;
        std::string protocol;
        std::string transport;
        std::string state;
        int reads = 0;
    };

    // Every setter goes through this lock because the handlers read the same fields on the
    // server's threads.
    template <typename F>
    void with(F f) {
        std::lock_guard lock(mutex_);
        f();
    }

    // The optional from vpnProtocolFromApiId is dereferenced without a check, so a lease's
    // protocol must be a known API id. Configuration stays null unless the state is active, and
    // wireguard_transport appears only for WireGuard leases. Tampering runs last, so a change can
    // override any member, including ones just set here.
    Json answerFor(const Lease& lease, const std::string& path) const {
        const auto protocol = *vpnProtocolFromApiId(QString::fromStdString(lease.protocol));
        Json answer = {{"schema_version", 1},
                       {"lease_id", lease.id},
                       {"account_id", kAccount.toStdString()},
                       {"device_id", lease.device},
                       {"protocol", lease.protocol},
                       {"state", lease.state},
                       {"expires_at", "2030-01-01T12:01:30Z"},
                       {"server_time", "2030-01-01T12:00:00Z"},
                       {"configuration", nullptr}};
        if (lease.state == "active") {
            // The second argument is true only for the amneziawg_3_1 transport; any other stored
            // transport yields the plain configuration.
            answer["configuration"] =
                test::leaseConfiguration(protocol, lease.transport == "amneziawg_3_1");
        }
        if (protocol == VpnProtocol::wireguard)
            answer["wireguard_transport"] = lease.transport;
        // Callers already hold mutex_, so the change runs under the lock and must not call back
        // into the setters.
        if (const auto it = tampering_.find(path); it != tampering_.end())
            it->second(answer);
        return answer;
    }

    static void send(httplib::Response& res, const Json& answer) {
        res.set_content(answer.dump(), "application/json");
    }

    // Used when a lease id is unknown; the body carries the lease_not_found error code.
    static void notFound(httplib::Response& res) {
        res.status = 404;
        res.set_content(R"({"error":"lease_not_found"})", "application/json");
    }

    // Reservations are idempotent per request_key. The first request for a key makes a lease with
    // a fresh UUID, the body's device and protocol, the transport "wireguard" when none is sent,
    // and an active or reserved state by activateAfter_. A repeated key returns the existing lease
    // in its current state and ignores the rest of the new body, so after a lost answer and a
    // retry leaseCount stays 1.
    void reserve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const Json body = Json::parse(req.body);
        const std::string key = body["request_key"];
        auto known = byRequestKey_.find(key);
        if (known == byRequestKey_.end()) {
            Lease lease{newUuid4().toStdString(), body["device_id"], body["protocol"],
                        body.value("wireguard_transport", "wireguard"),
                        activateAfter_ == 0 ? "active" : "reserved"};
            known = byRequestKey_.emplace(key, lease.id).first;
            leases_[lease.id] = lease;
        }
        // The lease is already recorded here, so the service holds a lease whose id the client
        // never learns, which is the situation the lost-answer tests build.
        if (lostAnswers_ > 0) {
            --lostAnswers_;
            dropConnection(req, res);
            return;
        }
        send(res, answerFor(leases_.at(known->second), kReserve));
    }

    // The lease id comes from the query string. Example with activateAfter_ 2: the first GET makes
    // reads 1 and the lease stays reserved, the second makes reads 2 and activates it. A lease
    // that was just activated cannot also be revoking, so only one of the two checks can change
    // the state.
    void read(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const auto it = leases_.find(req.get_param_value("lease_id"));
        if (it == leases_.end())
            return notFound(res);
        Lease& lease = it->second;
        ++lease.reads;
        if (lease.state == "reserved" && lease.reads >= activateAfter_)
            lease.state = "active";
        if (lease.state == "revoking" && lease.reads >= closeAfter_)
            lease.state = "closed";
        send(res, answerFor(lease, kLeases));
    }

    // Renewal changes neither state nor expiry; the answer differs from a read only through a
    // tamper on kRenew.
    void renew(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const auto it = leases_.find(Json::parse(req.body).value("lease_id", ""));
        if (it == leases_.end())
            return notFound(res);
        send(res, answerFor(it->second, kRenew));
    }

    // A closed lease stays closed; any other becomes closed at once when closeAfter_ is 0,
    // otherwise revoking. Zeroing reads makes closeAfter_ count from this revoke, so revoking an
    // already revoking lease starts the count again.
    void revoke(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const auto it = leases_.find(Json::parse(req.body).value("lease_id", ""));
        if (it == leases_.end())
            return notFound(res);
        Lease& lease = it->second;
        if (lease.state != "closed")
            lease.state = closeAfter_ == 0 ? "closed" : "revoking";
        lease.reads = 0;
        send(res, answerFor(lease, kRevoke));
    }

    // The request was processed; the connection closes before the promised body is sent.
    static void dropConnection(const httplib::Request&, httplib::Response& res) {
        // The provider announces 1024 bytes and fails on its first call, so the client gets the
        // response start without the promised body; the tests expect network_unavailable from
        // this.
        res.set_content_provider(
            1024, "application/json",
            [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }

    test::HttpsServer& server_;
    // Mutable so the const readers leaseCount and stateOf can lock it.
    mutable std::mutex mutex_;
    // Maps each request_key to its lease id; neither this map nor leases_ is ever cleared, so
    // leases persist across install calls and test cases within one test.
    std::map<std::string, std::string> byRequestKey_;
    std::map<std::string, Lease> leases_;
    std::map<std::string, std::function<void(Json&)>> tampering_;
    int activateAfter_ = 0;
    int closeAfter_ = 0;
    int lostAnswers_ = 0;
};

// Turns an action into "succeeded" or the ApiException code; any other exception type propagates
// and fails the test.
std::string code(const std::function<void()>& action) {
    try {
        action();
        return "succeeded";
    } catch (const ApiException& error) {
        return error.code().toStdString();
    }
}

class ClientLeasesTest : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = test::signedInApi(server_.origin(), server_.caPem());
        // The test server cannot be stopped before its accept loop runs, so every test first
        // sees one answer from it.
        try {
            // Only an answer from the server is needed, so the ping's result and any ApiException
            // it raises are ignored.
            runTask(api_->authorized(QStringLiteral("GET"), QStringLiteral("ping")));
        } catch (const ApiException&) {
        }
        // Drops the ping from the record, so requests(), requestLog and bodiesOf see only the
        // test's own traffic.
        server_.clearRequests();
        // The pause function records each requested duration, then sleeps zero milliseconds; tests
        // compare pauses_ to count polling rounds, for example three 1000 ms pauses for three
        // polling reads.
        leases_ = std::make_unique<ClientLeases>(
            *api_, storage_.reader(), storage_.writer(), [this](std::chrono::milliseconds pause) {
                pauses_.push_back(pause);
                return QCoro::sleepFor(std::chrono::milliseconds(0));
            });
    }

    // Has the form "kivo.lease.<encoded origin>.<account>.<device>.<protocol api id>"; it must
    // match the key ClientLeases writes, since tests read and plant intents under it directly.
    QString intentKey(VpnProtocol protocol, const QString& device = kDevice) const {
        return QStringLiteral("kivo.lease.") + encodedOrigin(server_.origin()) + u'.' + kAccount +
               u'.' + device + u'.' + apiId(protocol);
    }

    // Yields nullopt when nothing is stored; a damaged value makes Json::parse throw, so tests
    // that plant damaged text compare storage_.value instead.
    std::optional<Json> intent(VpnProtocol protocol) const {
        const auto text = storage_.value(intentKey(protocol));
        if (!text)
            return std::nullopt;
        return Json::parse(text->toStdString());
    }

    void storeIntent(VpnProtocol protocol, const Json& stored) {
        storage_.set(intentKey(protocol), QString::fromStdString(stored.dump()));
    }

    // Always reserves for kAccount and kDevice, with the plain "wireguard" transport unless one is
    // given.
    ClientLease reserve(VpnProtocol protocol, const char* transport = "wireguard") {
        return runTask(
            leases_->reserve(kAccount, kDevice, protocol, QString::fromLatin1(transport)));
    }

    std::string reserveCode(VpnProtocol protocol, const char* transport = "wireguard") {
        return code([&] { reserve(protocol, transport); });
    }

    // "METHOD path-after-prefix [protocol or lease]" of every request, in order.
    std::vector<std::string> requestLog() const {
        std::vector<std::string> log;
        for (const auto& request : server_.requests()) {
            // Uses path rather than target, so a GET's lease_id query does not appear in the log.
            std::string line = request.method + " " + request.path.substr(kPrefix.size());
            if (!request.body.empty()) {
                const Json body = Json::parse(request.body);
                if (body.contains("protocol"))
                    line += " " + body["protocol"].get<std::string>();
            }
            log.push_back(line);
        }
        return log;
    }

    // Compares the whole path and parses each body as JSON, so it suits only the POST paths.
    std::vector<Json> bodiesOf(const std::string& path) const {
        std::vector<Json> bodies;
        for (const auto& request : server_.requests()) {
            if (request.path == path)
                bodies.push_back(Json::parse(request.body));
        }
        return bodies;
    }

    test::HttpsServer server_;
    ScriptedLeaseService service_{server_};
    std::unique_ptr<GatewayApi> api_;
    test::MemoryStorage storage_;
    std::vector<std::chrono::milliseconds> pauses_;
    // Built last in SetUp; it holds the storage reader and writer and a lambda that appends to
    // pauses_, so both must outlive it.
    std::unique_ptr<ClientLeases> leases_;
};

// ---- reservations ----

TEST_F(ClientLeasesTest, IntentIsWrittenBeforeTheReservationIsSent) {
    // The fixed 503 replaces the service's reserve route until install is called again.
    server_.reply("POST", kReserve, 503, R"({"error":"capacity_exceeded"})");
    try {
        reserve(VpnProtocol::hysteria2);
        FAIL() << "reservation should fail";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), u"capacity_exceeded");
        EXPECT_EQ(error.status(), 503);
        EXPECT_EQ(error.category(), QStringLiteral("lease_reservation"));
    }
    const auto stored = intent(VpnProtocol::hysteria2);
    ASSERT_TRUE(stored.has_value());
    // Six members: account, device, protocol, request key, client key and a null lease id;
    // Hysteria 2 intents carry no wireguard_transport. The intent exists although the request
    // failed, so it was written before sending.
    EXPECT_EQ(stored->size(), 6U);
    EXPECT_EQ((*stored)["account_id"], kAccount.toStdString());
    EXPECT_EQ((*stored)["device_id"], kDevice.toStdString());
    EXPECT_EQ((*stored)["protocol"], "hysteria2");
    EXPECT_TRUE(isLowerUuidV4(QString::fromStdString((*stored)["request_key"].get<std::string>())));
    EXPECT_TRUE(
        _validClientKey(VpnProtocol::hysteria2,
                        QString::fromStdString((*stored)["client_key"].get<std::string>())));
    EXPECT_TRUE((*stored)["lease_id"].is_null());

    // The service recovers: the same key and client key are sent again, and the lease is named.
    service_.install();
    // The second attempt reuses the stored intent rather than making new keys.
    const ClientLease lease = reserve(VpnProtocol::hysteria2);
    const auto bodies = bodiesOf(kReserve);
    ASSERT_EQ(bodies.size(), 2U);
    // The body is exactly these five members; the lease id of the intent is never sent.
    EXPECT_EQ(bodies[1], (Json{{"account_id", kAccount.toStdString()},
                               {"device_id", kDevice.toStdString()},
                               {"protocol", "hysteria2"},
                               {"request_key", (*stored)["request_key"]},
                               {"client_key", (*stored)["client_key"]}}));
    // Success fills the lease id into the intent that had it as null.
    EXPECT_EQ((*intent(VpnProtocol::hysteria2))["lease_id"], lease.leaseId.toStdString());
}

TEST_F(ClientLeasesTest, ALostAnswerIsRepeatedWithTheSameKeyAndEndsOnTheSameLease) {
    // The first reservation is processed and stored by the service, but its answer is dropped.
    service_.loseReservationAnswers(1);
    EXPECT_EQ(reserveCode(VpnProtocol::shadowsocks), "network_unavailable");
    EXPECT_EQ(service_.leaseCount(), 1U);

    const ClientLease lease = reserve(VpnProtocol::shadowsocks);
    EXPECT_EQ(service_.leaseCount(), 1U);
    const auto bodies = bodiesOf(kReserve);
    ASSERT_EQ(bodies.size(), 2U);
    // Equal bodies mean the same request_key and client_key, which is why the service answers with
    // the lease it already made and leaseCount stays 1.
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ((*intent(VpnProtocol::shadowsocks))["lease_id"], lease.leaseId.toStdString());

    // A later answer naming another lease than the stored one is refused and changes nothing.
    const auto before = storage_.value(intentKey(VpnProtocol::shadowsocks));
    // This tamper stays for the rest of the test: every reserve answer now names a fresh lease id
    // that differs from the one stored in the intent.
    service_.tamper(kReserve, [](Json& a) { a["lease_id"] = newUuid4().toStdString(); });
    EXPECT_EQ(reserveCode(VpnProtocol::shadowsocks), "invalid_response");
    // The refused answer leaves the stored text exactly as it was.
    EXPECT_EQ(storage_.value(intentKey(VpnProtocol::shadowsocks)), before);
}

TEST_F(ClientLeasesTest, StoredIntentKeepsItsOwnTransport) {
    server_.reply("POST", kReserve, 503, R"({"error":"capacity_exceeded"})");
    // The failed attempt leaves a plain WireGuard intent without a transport member.
    EXPECT_EQ(reserveCode(VpnProtocol::wireguard, "wireguard"), "capacity_exceeded");
    service_.install();
    // The second call asks for amneziawg_3_1, but the stored intent decides, so the plain
    // transport is reserved and the configuration has no transport member.
    const ClientLease lease = reserve(VpnProtocol::wireguard, "amneziawg_3_1");
    EXPECT_FALSE(lease.configuration->contains("transport"));
    const auto bodies = bodiesOf(kReserve);
    EXPECT_FALSE(bodies.back().contains("wireguard_transport"));
    // WireGuard reservations send no client_key member in either case.
    EXPECT_FALSE(bodies.back().contains("client_key"));
    EXPECT_FALSE(intent(VpnProtocol::wireguard)->contains("wireguard_transport"));
}

TEST_F(ClientLeasesTest, AmneziaIntentAsksForItsTransport) {
    const ClientLease lease = reserve(VpnProtocol::wireguard, "amneziawg_3_1");
    ASSERT_TRUE(lease.isUsable());
    EXPECT_TRUE(validWireGuardTransport(lease.configuration->at("transport")));
    // A fresh Amnezia reservation sends its transport, and the service builds the Amnezia
    // configuration from it.
    EXPECT_EQ(bodiesOf(kReserve).at(0)["wireguard_transport"], "amneziawg_3_1");
    const auto stored = intent(VpnProtocol::wireguard);
    // Seven members: the six of every intent plus wireguard_transport.
    EXPECT_EQ(stored->size(), 7U);
    EXPECT_EQ((*stored)["wireguard_transport"], "amneziawg_3_1");
}

TEST_F(ClientLeasesTest, RequestsTheStoreMustRefuseTouchNothing) {
    using P = VpnProtocol;
    // The Amnezia transport is refused on any protocol but WireGuard, and "amneziawg" is not an
    // accepted transport; ikev2 cannot be leased at all.
    EXPECT_EQ(reserveCode(P::shadowsocks, "amneziawg_3_1"), "protocol_unavailable");
    EXPECT_EQ(reserveCode(P::wireguard, "amneziawg"), "protocol_unavailable");
    EXPECT_EQ(reserveCode(P::ikev2, "wireguard"), "invalid_lease_request");
    // Ids the store must refuse: an upper-case account, an altered device id, an account with a
    // suffix, and an empty device.
    const std::vector<std::pair<QString, QString>> ids = {
        {kAccount.toUpper(), kDevice},
        {kAccount, QStringLiteral("1c8b6e75-4d3f-1e2b-a011-6f7e8d9cab12")},
        {kAccount + QStringLiteral(".x"), kDevice},
        {kAccount, QString()}};
    for (const auto& [account, device] : ids) {
        EXPECT_EQ(
            code([&] { runTask(leases_->reserve(account, device, P::wireguard, "wireguard")); }),
            "invalid_lease_request");
        EXPECT_EQ(code([&] { runTask(leases_->read(account, device, P::wireguard)); }),
                  "invalid_lease_request");
        EXPECT_EQ(code([&] { runTask(leases_->revoke(account, device, P::hysteria2)); }),
                  "invalid_lease_request");
    }
    EXPECT_EQ(code([&] { runTask(leases_->read(kAccount, kDevice, P::ikev2)); }),
              "invalid_lease_request");
    // No storage read and no request happened, so these checks run before the store touches
    // storage or the network.
    EXPECT_EQ(storage_.reads, 0);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientLeasesTest, ReservingReleasesTheOtherProtocolsFirst) {
    // A WireGuard reservation whose answer was lost: the service holds a lease the intent does
    // not name yet.
    service_.loseReservationAnswers(1);
    // The answer is lost, so the service holds a WireGuard lease while the intent's lease id is
    // still null.
    EXPECT_EQ(reserveCode(VpnProtocol::wireguard), "network_unavailable");
    const std::string wireguardKey = (*intent(VpnProtocol::wireguard))["request_key"];
    // A Hysteria 2 intent of an earlier attempt: reused as it is.
    const Json hysteriaIntent = {
        {"account_id", kAccount.toStdString()},
        {"device_id", kDevice.toStdString()},
        {"protocol", "hysteria2"},
        {"request_key", newUuid4().toStdString()},
        {"client_key", _newClientKey(VpnProtocol::hysteria2).toStdString()},
        {"lease_id", nullptr}};
    storeIntent(VpnProtocol::hysteria2, hysteriaIntent);
    // The released lease needs three reads after its revoke before it reports closed.
    service_.closeAfterReads(3);
    server_.clearRequests();

    // The WireGuard reservation is repeated with its stored key to learn the lease id, then
    // revoked, then read until closed, and only then is Hysteria 2 reserved.
    const ClientLease hysteria = reserve(VpnProtocol::hysteria2);
    EXPECT_EQ(requestLog(),
              (std::vector<std::string>{
                  "POST client-leases/reserve wireguard",  // finds the lost lease
                  "POST client-leases/revoke", "GET client-leases", "GET client-leases",
                  "GET client-leases", "POST client-leases/reserve hysteria2"}));
    EXPECT_EQ(bodiesOf(kReserve).at(0)["request_key"], wireguardKey);
    // Two leases: the repeated WireGuard request returned the existing lease and made no new one.
    EXPECT_EQ(service_.leaseCount(), 2U);
    // One 1000 ms pause per polling read, three in all, matching closeAfterReads(3).
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
    EXPECT_FALSE(intent(VpnProtocol::wireguard).has_value());
    const Json sent = bodiesOf(kReserve).at(1);
    // The planted Hysteria 2 intent supplies both keys as it was stored.
    EXPECT_EQ(sent["request_key"], hysteriaIntent["request_key"]);
    EXPECT_EQ(sent["client_key"], hysteriaIntent["client_key"]);
    EXPECT_EQ((*intent(VpnProtocol::hysteria2))["lease_id"], hysteria.leaseId.toStdString());
}

TEST_F(ClientLeasesTest, KnownLeaseOfAnotherProtocolIsReadThenRevokedUntilClosed) {
    // With a known lease id, releasing this lease begins with a read instead of a repeated
    // reservation.
    const ClientLease vless = reserve(VpnProtocol::vlessReality);
    service_.closeAfterReads(2);
    server_.clearRequests();
    reserve(VpnProtocol::wireguard);
    // With closeAfterReads(2), the revoke is followed by two reads, the second of which closes the
    // lease.
    EXPECT_EQ(requestLog(),
              (std::vector<std::string>{"GET client-leases", "POST client-leases/revoke",
                                        "GET client-leases", "GET client-leases",
                                        "POST client-leases/reserve wireguard"}));
    EXPECT_EQ(service_.stateOf(vless.leaseId.toStdString()), "closed");
    EXPECT_FALSE(intent(VpnProtocol::vlessReality).has_value());
    // A revoke body carries only the account and lease id.
    EXPECT_EQ(bodiesOf(kRevoke).at(0), (Json{{"account_id", kAccount.toStdString()},
                                             {"lease_id", vless.leaseId.toStdString()}}));
}

TEST_F(ClientLeasesTest, AReleaseThatDoesNotCloseKeepsTheReservationFromBeingMade) {
    reserve(VpnProtocol::wireguard);
    // 100 reads are never reached within the client's polling, so this release does not finish.
    service_.closeAfterReads(100);
    server_.clearRequests();
    EXPECT_EQ(reserveCode(VpnProtocol::vlessReality), "device_release_pending");
    // 16 GETs: the first read, then 15 polling reads, one pause for each, before the store gives
    // up with device_release_pending.
    EXPECT_EQ(pauses_.size(), 15U);
    const auto log = requestLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "GET client-leases"), 16);
    EXPECT_EQ(std::count(log.begin(), log.end(), "POST client-leases/reserve vless_reality"), 0);
    // The WireGuard intent is kept because its lease never closed, and no vless_reality intent or
    // reservation was made.
    EXPECT_TRUE(intent(VpnProtocol::wireguard).has_value());
    EXPECT_FALSE(intent(VpnProtocol::vlessReality).has_value());
}

// The records of every protocol are read ahead of the releases, but each is taken in the
// releases' order: a damaged record stops the reservation only where its release comes, after
// the earlier releases ran, and a release that fails leaves the records read ahead of it unused
// (a damaged one among them included) without touching them.
TEST_F(ClientLeasesTest, RecordsReadAheadAreTakenInTheOrderOfTheReleases) {
    // Each case states whether the WireGuard release closes, the expected code, and the request
    // log after any revokes are removed.
    struct Case {
        const char* what;
        bool wireguardCloses;
        std::string code;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"the damaged record comes after a release that closes",
         true,
         "lease_key_unavailable",
         {"GET client-leases", "POST client-leases/revoke", "GET client-leases"}},
        {"a release that does not close comes before the damaged record", false,
         "device_release_pending", std::vector<std::string>(16, "GET client-leases")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ClientLease wireguard = reserve(VpnProtocol::wireguard);
        // Truncated JSON that cannot be parsed stands in as the damaged Hysteria 2 record.
        storage_.set(intentKey(VpnProtocol::hysteria2), QStringLiteral("{\"account_id\":"));
        const auto damaged = storage_.value(intentKey(VpnProtocol::hysteria2));
        // With 1 the first read after the revoke closes the lease; with 100 it never closes within
        // the client's polling.
        service_.closeAfterReads(c.wireguardCloses ? 1 : 100);
        server_.clearRequests();
        EXPECT_EQ(reserveCode(VpnProtocol::shadowsocks), c.code);
        auto log = requestLog();
        if (!c.wireguardCloses) {
            // Revoked once among the reads until the release is given up.
            EXPECT_EQ(std::count(log.begin(), log.end(), "POST client-leases/revoke"), 1);
            // Removing the single revoke lets both cases compare against a list of reads alone.
            log.erase(std::remove(log.begin(), log.end(), "POST client-leases/revoke"), log.end());
        }
        EXPECT_EQ(log, c.requests);
        // In both cases the damaged text stays exactly as planted.
        EXPECT_EQ(storage_.value(intentKey(VpnProtocol::hysteria2)), damaged);
        EXPECT_FALSE(intent(VpnProtocol::shadowsocks).has_value());
        // The WireGuard intent is deleted only when its lease closed.
        EXPECT_EQ(intent(VpnProtocol::wireguard).has_value(), !c.wireguardCloses);
        EXPECT_EQ(service_.stateOf(wireguard.leaseId.toStdString()),
                  c.wireguardCloses ? "closed" : "revoking");
        // The next case starts without records.
        for (VpnProtocol p : {VpnProtocol::wireguard, VpnProtocol::hysteria2})
            runTask(storage_.writer()(intentKey(p), std::nullopt));
    }
}

TEST_F(ClientLeasesTest, ClosedReservationDeletesTheIntent) {
    // The reservation comes back closed with no configuration.
    service_.tamper(kReserve, [](Json& a) {
        a["state"] = "closed";
        a["configuration"] = nullptr;
    });
    EXPECT_EQ(reserveCode(VpnProtocol::shadowsocks), "lease_closed");
    // A closed answer removes the intent instead of storing its lease id.
    EXPECT_FALSE(intent(VpnProtocol::shadowsocks).has_value());
}

TEST_F(ClientLeasesTest, ServiceErrorsPassOnAndTheIntentStays) {
    // A service error keeps its own code and HTTP status instead of being mapped to a generic one.
    server_.reply("POST", kReserve, 409, R"({"error":"address_or_device_in_use"})");
    try {
        reserve(VpnProtocol::vlessReality);
        FAIL() << "reservation should fail";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.code(), u"address_or_device_in_use");
        EXPECT_EQ(error.status(), 409);
    }
    const auto first = intent(VpnProtocol::vlessReality);
    EXPECT_EQ(reserveCode(VpnProtocol::vlessReality), "address_or_device_in_use");
    // The intent is unchanged by the failure, so the retry sends a byte-equal body.
    EXPECT_EQ(intent(VpnProtocol::vlessReality), first);
    const auto bodies = bodiesOf(kReserve);
    EXPECT_EQ(bodies.at(0), bodies.at(1));
}

// ---- read, renew, revoke ----

TEST_F(ClientLeasesTest, ReadRenewAndRevokeNeedANamedLease) {
    // Runs the three actions in order and collects each result code.
    const auto actions = [&](VpnProtocol protocol) {
        return std::vector<std::string>{
            code([&] { runTask(leases_->read(kAccount, kDevice, protocol)); }),
            code([&] { runTask(leases_->renew(kAccount, kDevice, protocol)); }),
            code([&] { runTask(leases_->revoke(kAccount, kDevice, protocol)); })};
    };
    const std::vector<std::string> notFound(3, "lease_not_found");
    // Without any intent, each action fails with lease_not_found.
    EXPECT_EQ(actions(VpnProtocol::wireguard), notFound);

    server_.reply("POST", kReserve, 503, R"({"error":"capacity_exceeded"})");
    EXPECT_EQ(reserveCode(VpnProtocol::wireguard), "capacity_exceeded");
    // An intent whose lease id is still null counts as no lease: all three fail again without
    // sending anything, which the single recorded request confirms.
    EXPECT_EQ(actions(VpnProtocol::wireguard), notFound);
    EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(ClientLeasesTest, LeaseFollowsItsStatesAndClosingForgetsIt) {
    // The lease needs two reads to activate, and closes on the first read after a revoke.
    service_.activateAfterReads(2);
    service_.closeAfterReads(1);
    const ClientLease reserved = reserve(VpnProtocol::wireguard);
    // The reservation answer is reserved with no configuration, because its read count is 0 and 2
    // is required.
    EXPECT_EQ(reserved.state, LeaseState::reserved);
    EXPECT_FALSE(reserved.configuration.has_value());

    ClientLease lease = runTask(leases_->read(kAccount, kDevice, VpnProtocol::wireguard));
    EXPECT_EQ(lease.state, LeaseState::reserved);
    lease = runTask(leases_->read(kAccount, kDevice, VpnProtocol::wireguard));
    EXPECT_TRUE(lease.isUsable());
    EXPECT_EQ(lease.leaseId, reserved.leaseId);
    // Request 0 was the reservation, so index 1 is the first read, with the lease id in its query.
    EXPECT_EQ(server_.requests().at(1).target,
              kLeases + "?lease_id=" + reserved.leaseId.toStdString());

    const ClientLease renewed = runTask(leases_->renew(kAccount, kDevice, VpnProtocol::wireguard));
    // The service answers renewal with the same record, so the configuration matches the running
    // one.
    EXPECT_TRUE(_sameWgConfiguration(*lease.configuration, *renewed.configuration));
    EXPECT_EQ(bodiesOf(kRenew).at(0), (Json{{"account_id", kAccount.toStdString()},
                                            {"lease_id", reserved.leaseId.toStdString()}}));

    const ClientLease revoking =
        runTask(leases_->revoke(kAccount, kDevice, VpnProtocol::wireguard));
    EXPECT_EQ(revoking.state, LeaseState::revoking);
    // A revoking lease keeps its intent; only closing deletes it.
    EXPECT_TRUE(intent(VpnProtocol::wireguard).has_value());
    const ClientLease closed = runTask(leases_->read(kAccount, kDevice, VpnProtocol::wireguard));
    EXPECT_EQ(closed.state, LeaseState::closed);
    EXPECT_FALSE(intent(VpnProtocol::wireguard).has_value());
    // Once the intent is gone, a read fails locally with lease_not_found.
    EXPECT_EQ(code([&] { runTask(leases_->read(kAccount, kDevice, VpnProtocol::wireguard)); }),
              "lease_not_found");
}

TEST_F(ClientLeasesTest, RenewedLeaseWithAnotherEndpointIsNotTheRunningTunnel) {
    const ClientLease lease = reserve(VpnProtocol::wireguard);
    // This renew answer moves the WireGuard endpoint, so the renewed configuration is usable but
    // no longer matches the running one.
    service_.tamper(kRenew, [](Json& a) { a["configuration"]["endpoint"] = "198.51.100.7:51820"; });
    const ClientLease renewed = runTask(leases_->renew(kAccount, kDevice, VpnProtocol::wireguard));
    ASSERT_TRUE(renewed.isUsable());
    EXPECT_FALSE(_sameWgConfiguration(*lease.configuration, *renewed.configuration));

    // Reserving Shadowsocks first releases the WireGuard lease, which closes at its revoke because
    // closeAfter_ is 0.
    const ClientLease proxy = reserve(VpnProtocol::shadowsocks);
    // Replaces the earlier kRenew tamper; only the port changes here.
    service_.tamper(kRenew, [](Json& a) { a["configuration"]["server_port"] = 8389; });
    const ClientLease moved = runTask(leases_->renew(kAccount, kDevice, VpnProtocol::shadowsocks));
    EXPECT_FALSE(_sameClientKeyConfiguration(*proxy.configuration, *moved.configuration));
}

TEST_F(ClientLeasesTest, ForeignAnswersAreRefusedAndLeaveTheIntent) {
    reserve(VpnProtocol::hysteria2);
    const auto before = intent(VpnProtocol::hysteria2);
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"other lease", [](Json& a) { a["lease_id"] = newUuid4().toStdString(); }},
        {"other device", [](Json& a) { a["device_id"] = kOtherDevice.toStdString(); }},
        {"other protocol", [](Json& a) { a["protocol"] = "shadowsocks"; }},
        {"closed with configuration", [](Json& a) { a["state"] = "closed"; }},
        {"extra configuration member", [](Json& a) { a["configuration"]["obfs"] = "salamander"; }},
    };
    // Each case's tamper replaces the previous one on the lease read path, so the cases do not add
    // up.
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        service_.tamper(kLeases, change);
        // Answers naming another lease, device or protocol, a closed lease that still carries a
        // configuration, or a configuration with an extra member are all refused.
        EXPECT_EQ(code([&] { runTask(leases_->read(kAccount, kDevice, VpnProtocol::hysteria2)); }),
                  "invalid_response");
        EXPECT_EQ(intent(VpnProtocol::hysteria2), before);
    }
}

// ---- damaged intents ----

TEST_F(ClientLeasesTest, DamagedOrForeignIntentsAreRefusedAndKept) {
    // A well-formed Shadowsocks intent; every case changes exactly one thing in it.
    const Json valid = {{"account_id", kAccount.toStdString()},
                        {"device_id", kDevice.toStdString()},
                        {"protocol", "shadowsocks"},
                        {"request_key", "4fbe91a8-7062-4b5e-9344-92a1b0cfde45"},
                        {"client_key", "AQEBAQEBAQEBAQEBAQEBAQ=="},
                        {"lease_id", nullptr}};
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"extra member", [](Json& i) { i["created_at"] = "2024-01-01"; }},
        {"member missing", [](Json& i) { i.erase("lease_id"); }},
        {"member swapped",
         [](Json& i) {
             i.erase("lease_id");
             i["lease"] = nullptr;
         }},
        {"other account",
         [](Json& i) { i["account_id"] = "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"; }},
        {"other device", [](Json& i) { i["device_id"] = kOtherDevice.toStdString(); }},
        {"other protocol",
         [](Json& i) {
             i["protocol"] = "hysteria2";
             i["client_key"] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
         }},
        {"unknown protocol", [](Json& i) { i["protocol"] = "openvpn"; }},
        {"amnezia on shadowsocks", [](Json& i) { i["wireguard_transport"] = "amneziawg_3_1"; }},
        {"unknown transport", [](Json& i) { i["wireguard_transport"] = "quic"; }},
        {"request key upper case",
         [](Json& i) { i["request_key"] = "4FBE91A8-7062-4B5E-9344-92A1B0CFDE45"; }},
        {"lease id not a uuid", [](Json& i) { i["lease_id"] = "lease-1"; }},
        {"client key missing", [](Json& i) { i["client_key"] = nullptr; }},
        {"client key unpadded", [](Json& i) { i["client_key"] = "AQEBAQEBAQEBAQEBAQEBAQ"; }},
        {"client key url-safe", [](Json& i) { i["client_key"] = "-_8BAQEBAQEBAQEBAQEBAQ=="; }},
        {"client key of 32 bytes",
         [](Json& i) { i["client_key"] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="; }},
        {"request key number", [](Json& i) { i["request_key"] = 4; }},
        {"not an object", [](Json& i) { i = Json::array({i}); }},
    };
    // Each case is stored through storeIntent, and the raw text is kept so the record can be
    // checked for untouched after the attempts.
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        Json stored = valid;
        change(stored);
        storeIntent(VpnProtocol::shadowsocks, stored);
        const auto text = storage_.value(intentKey(VpnProtocol::shadowsocks));
        // Two rounds check that a refusal leaves nothing behind that would change the next
        // attempt.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(reserveCode(VpnProtocol::shadowsocks), "lease_key_unavailable");
            EXPECT_EQ(
                code([&] { runTask(leases_->read(kAccount, kDevice, VpnProtocol::shadowsocks)); }),
                "lease_key_unavailable");
            // Another protocol's reservation must release it first, and cannot.
            EXPECT_EQ(reserveCode(VpnProtocol::wireguard), "lease_key_unavailable");
        }
        EXPECT_EQ(storage_.value(intentKey(VpnProtocol::shadowsocks)), text);
    }
    // Unparseable text is refused the same way as a well-formed but wrong record.
    storage_.set(intentKey(VpnProtocol::shadowsocks), QStringLiteral("{\"account_id\":"));
    EXPECT_EQ(reserveCode(VpnProtocol::shadowsocks), "lease_key_unavailable");
    // No change is recorded in storage and no request reaches the server across all the cases.
    EXPECT_TRUE(storage_.changes().isEmpty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientLeasesTest, WireGuardIntentRules) {
    // A plain WireGuard intent written with seven members: wireguard_transport is spelled out and
    // the client key is null.
    Json stored = {{"account_id", kAccount.toStdString()},
                   {"device_id", kDevice.toStdString()},
                   {"protocol", "wireguard"},
                   {"request_key", "4fbe91a8-7062-4b5e-9344-92a1b0cfde45"},
                   {"client_key", nullptr},
                   {"lease_id", nullptr},
                   {"wireguard_transport", "wireguard"}};
    // Seven members with the plain transport spelled out: accepted, and its key is reused.
    storeIntent(VpnProtocol::wireguard, stored);
    // The stored intent is accepted and decides the transport, so the Amnezia request sends no
    // transport and reuses the stored request key.
    reserve(VpnProtocol::wireguard, "amneziawg_3_1");
    EXPECT_EQ(bodiesOf(kReserve).at(0)["request_key"], stored["request_key"]);
    EXPECT_FALSE(bodiesOf(kReserve).at(0).contains("wireguard_transport"));

    // A client key on a WireGuard intent makes the record unusable.
    stored["client_key"] = "AQEBAQEBAQEBAQEBAQEBAQ==";
    storeIntent(VpnProtocol::wireguard, stored);
    EXPECT_EQ(reserveCode(VpnProtocol::wireguard), "lease_key_unavailable");
}

TEST_F(ClientLeasesTest, StorageFailuresBecomeOneCode) {
    storage_.failReads = true;
    // A failing read stops both reserve and read with the same code.
    EXPECT_EQ(reserveCode(VpnProtocol::wireguard), "secure_storage_unavailable");
    EXPECT_EQ(code([&] { runTask(leases_->read(kAccount, kDevice, VpnProtocol::wireguard)); }),
              "secure_storage_unavailable");
    storage_.failReads = false;
    storage_.failWrites = true;
    EXPECT_EQ(reserveCode(VpnProtocol::wireguard), "secure_storage_unavailable");
    // With writes failing nothing is sent, because the intent must be stored before the
    // reservation goes out.
    EXPECT_TRUE(server_.requests().empty());
    storage_.failWrites = false;
    // Once storage works again, the reservation goes through.
    EXPECT_EQ(reserveCode(VpnProtocol::wireguard), "succeeded");
}

// ---- serialisation ----

TEST_F(ClientLeasesTest, ActionsRunOneAtATimeAndAFailureDoesNotBlockTheNext) {
    // With 1, the lease stays reserved after the reservation and activates on its first read.
    service_.activateAfterReads(1);
    // All three coroutines are created before any runs, in the order early read, reservation, late
    // read.
    auto early = leases_->read(kAccount, kDevice, VpnProtocol::wireguard);
    auto reservation = leases_->reserve(kAccount, kDevice, VpnProtocol::wireguard, "wireguard");
    auto late = leases_->read(kAccount, kDevice, VpnProtocol::wireguard);
    // The early read finds no intent and fails, and that failure does not stop the reservation
    // after it.
    EXPECT_EQ(code([&] { runTask(std::move(early)); }), "lease_not_found");
    const ClientLease reserved = runTask(std::move(reservation));
    const ClientLease read = runTask(std::move(late));
    EXPECT_EQ(read.leaseId, reserved.leaseId);
    // The late read is the lease's first GET, so it sees the lease active with a configuration.
    EXPECT_TRUE(read.isUsable());
}

// ---- client keys ----

TEST_F(ClientLeasesTest, ClientKeyOnlyForTheActiveLeaseItWasMadeFor) {
    const ClientLease lease = reserve(VpnProtocol::hysteria2);
    // For the active lease it was reserved for, the store returns exactly the client key sent in
    // the reservation.
    const QString key = runTask(leases_->activeClientKeyFor(kAccount, kDevice, lease));
    EXPECT_EQ(key.toStdString(), bodiesOf(kReserve).at(0)["client_key"].get<std::string>());

    // Each case alters a copy of the lease; another device, a state other than active, no
    // configuration, or a WireGuard lease gives protocol_unavailable. Another lease id, or a
    // protocol with no stored intent, gives lease_key_unavailable.
    const std::vector<std::tuple<const char*, std::function<void(ClientLease&)>, const char*>>
        cases = {
            {"other device", [](ClientLease& l) { l.deviceId = kOtherDevice; },
             "protocol_unavailable"},
            {"reserved", [](ClientLease& l) { l.state = LeaseState::reserved; },
             "protocol_unavailable"},
            {"no configuration", [](ClientLease& l) { l.configuration.reset(); },
             "protocol_unavailable"},
            {"wireguard lease", [](ClientLease& l) { l.protocol = VpnProtocol::wireguard; },
             "protocol_unavailable"},
            {"other lease", [](ClientLease& l) { l.leaseId = newUuid4(); },
             "lease_key_unavailable"},
            {"protocol without intent",
             [](ClientLease& l) { l.protocol = VpnProtocol::shadowsocks; },
             "lease_key_unavailable"},
        };
    for (const auto& [name, change, expected] : cases) {
        SCOPED_TRACE(name);
        ClientLease other = lease;
        change(other);
        EXPECT_EQ(code([&] { runTask(leases_->activeClientKeyFor(kAccount, kDevice, other)); }),
                  expected);
    }
}

}  // namespace
}  // namespace kivo
