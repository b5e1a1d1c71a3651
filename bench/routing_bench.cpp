// The host form of a routing policy with the China bypass on: every connect reads, hashes, checks
// and normalises the whole shipped list and builds the JSON list of its routes. The floor beside
// it does only the unavoidable part (read the asset, hash it, cut it into lines) in the same run,
// so the two figures compare on one machine state.
//
// Run: <build>/bin/routing_bench --benchmark_repetitions=20 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCryptographicHash>

#include <vector>

#include "bench/bench_main.h"
#include "bench/china_list_floor.h"
#include "client/vpn_routing.h"
#include "embedding/asset_bundle.h"

namespace {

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

void BM_ToNativeJsonWithChinaBypass(benchmark::State& state) {
    const kivo::VpnRoutingPolicy policy = policyWith32Routes();
    for (auto _ : state) {
        nlohmann::ordered_json native = QCoro::waitFor(policy.toNativeJson());
        benchmark::DoNotOptimize(native);
    }
}
BENCHMARK(BM_ToNativeJsonWithChinaBypass)->Unit(benchmark::kMillisecond);

// Read the bytes, hash them and cut them into line views: nothing can check the list with less.
void BM_FloorReadHashSplit(benchmark::State& state) {
    kivo::bench::readHashAndSplitChinaList(state);
}
BENCHMARK(BM_FloorReadHashSplit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::runBenchmarks(argc, argv);
}
