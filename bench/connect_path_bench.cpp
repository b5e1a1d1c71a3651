// The whole path of a connect with the China bypass on, as the product runs it: the client builds
// the routing policy's host form (the shipped list read, hashed and checked), turns the connect
// arguments into a channel value, the codec writes and reads the call, and the host builds the
// lease document from the decoded value and checks it (the check the packet-tunnel controller
// runs before a start). Beside it, in the same run, the floor: read the list, hash it, and
// parse the lease document the host ends up with once; and the narrower floor of the list alone
// (read, hash, cut into lines). The goal: the path costs at most four floors.
//
// Run: <build>/bin/connect_path_bench --benchmark_repetitions=10
//      --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCryptographicHash>
#include <variant>
#include <vector>

#include "bench/bench_main.h"
#include "bench/china_list_floor.h"
#include "client/native_vpn.h"
#include "client/vpn_routing.h"
#include "embedding/asset_bundle.h"
#include "embedding/binary_messenger.h"
#include "embedding/method_channel.h"
#include "host/lease_document.h"

namespace {

using Json = nlohmann::ordered_json;

const QString kLeaseId = QStringLiteral("3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f");

kivo::VpnRoutingPolicy policyWith32Routes() {
    QStringList routes;
    // Some that the China list already holds, the rest of their own, both families.
    routes << "1.1.8.0/24"
           << "1.2.4.0/24";
    for (int i = 0; routes.size() < 24; ++i)
        routes << QStringLiteral("10.%1.0.0/16").arg(i);
    for (int i = 0; routes.size() < 32; ++i)
        routes << QStringLiteral("2001:db8:%1::/48").arg(i, 0, 16);
    return kivo::VpnRoutingPolicy({.routes = routes, .chinaBypass = true});
}

kivo::ProtocolConfig wireGuardConfig() {
    kivo::ProtocolConfig config;
    config.protocol = kivo::VpnProtocol::wireguard;
    config.enabled = true;
    config.configuration =
        Json{{"addresses", {"100.64.0.2/32", "fd00:64::2/128"}},
             {"dns", {"100.64.0.1"}},
             {"allowed_ips", {"0.0.0.0/0", "::/0"}},
             {"endpoint", "203.0.113.5:51820"},
             {"server_public_key", "ERERERERERERERERERERERERERERERERERERERERERE="}};
    return config;
}

// The host's side of the VPN channel as far as a connect goes before anything is touched: the
// routing capabilities the client asks for first, then the lease check of "connect". The
// checked document is kept for the floor.
class HostSide {
public:
    explicit HostSide(kivo::BinaryMessenger* messenger)
        : channel_(messenger, kivo::NativeVpn::channelName()) {
        channel_.setMethodCallHandler(
            [this](const kivo::MethodCall& call, const kivo::MethodResult& result) {
                answer(call, result);
            });
    }

    const Json& lastDocument() const { return lastDocument_; }
    bool failed() const { return failed_; }

private:
    void answer(const kivo::MethodCall& call, const kivo::MethodResult& result) {
        if (call.method == QLatin1String("routing_capabilities")) {
            kivo::Value::Map cidr;
            cidr.emplace_back(kivo::Value("apps"), kivo::Value(false));
            cidr.emplace_back(kivo::Value("cidr"), kivo::Value(true));
            kivo::Value::Map capabilities;
            capabilities.emplace_back(kivo::Value("wireguard"), kivo::Value(std::move(cidr)));
            result.success(kivo::Value(std::move(capabilities)));
            return;
        }
        auto checked = kivo::host::checkLeaseArguments(call.arguments, QStringLiteral("wireguard"));
        if (auto* lease = std::get_if<kivo::host::CheckedLease>(&checked)) {
            lastDocument_ = std::move(lease->document);
            result.success();
        } else {
            failed_ = true;
            result.error(std::get<QString>(checked));
        }
    }

    kivo::MethodChannel channel_;
    Json lastDocument_;
    bool failed_ = false;
};

QCoro::Task<bool> connectOnce(const kivo::NativeVpn& vpn, const kivo::ProtocolConfig& config,
                              const kivo::VpnRoutingPolicy& policy) {
    const kivo::Credentials credentials{
        {QStringLiteral("private_key"),
         QStringLiteral("IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=")}};
    try {
        co_await vpn.connect(config, credentials, kLeaseId, std::chrono::seconds(120), policy);
    } catch (const std::exception&) {
        co_return false;  // QCoro::waitFor must not see the exception
    }
    co_return true;
}

// The document the host checks, as JSON text: what the floor parses.
std::string checkedDocumentText() {
    kivo::BinaryMessenger messenger;
    HostSide host(&messenger);
    const kivo::NativeVpn vpn(&messenger);
    if (!QCoro::waitFor(connectOnce(vpn, wireGuardConfig(), policyWith32Routes())) || host.failed())
        return {};
    return host.lastDocument().dump();
}

void BM_ConnectPathWithChinaBypass(benchmark::State& state) {
    kivo::BinaryMessenger messenger;
    HostSide host(&messenger);
    const kivo::NativeVpn vpn(&messenger);
    const kivo::ProtocolConfig config = wireGuardConfig();
    const kivo::VpnRoutingPolicy policy = policyWith32Routes();
    for (auto _ : state) {
        if (!QCoro::waitFor(connectOnce(vpn, config, policy)) || host.failed()) {
            state.SkipWithError("the host refused the connect");
            return;
        }
    }
    state.counters["routes"] =
        static_cast<double>(host.lastDocument().at("routing_policy").at("excluded_routes").size());
}
BENCHMARK(BM_ConnectPathWithChinaBypass)->Unit(benchmark::kMillisecond);

// Read the list, hash it, read the checked document once: nothing can do the path with less.
void BM_FloorReadHashParse(benchmark::State& state) {
    const std::string document = checkedDocumentText();
    if (document.empty()) {
        state.SkipWithError("the host refused the connect");
        return;
    }
    for (auto _ : state) {
        const QByteArray bytes =
            *kivo::AssetBundle::load(QString::fromLatin1(kivo::kChinaListAsset));
        QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        Json parsed = Json::parse(document);
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_FloorReadHashParse)->Unit(benchmark::kMillisecond);

// The narrower floor: read the list, hash it and cut it into lines, which any check of the list
// needs, and nothing of the host's side.
void BM_FloorReadHashSplit(benchmark::State& state) {
    kivo::bench::readHashAndSplitChinaList(state);
}
BENCHMARK(BM_FloorReadHashSplit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::runBenchmarks(argc, argv);
}
