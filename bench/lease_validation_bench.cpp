// The host's WireGuard lease check on a document with 8192 excluded routes (the most a routing
// policy may carry), beside the floor of parsing the same document alone. The goal: the check
// costs at most four times the floor (it adds at most three floors).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/lease_validation.h"

namespace {

using Json = nlohmann::ordered_json;

// Half IPv4 routes of China-list size, half IPv6 routes, none covering the tunnel's addresses.
std::vector<std::string> excludedRoutes() {
    std::vector<std::string> routes;
    for (int i = 0; i < 4096; ++i) {
        routes.push_back(std::to_string(36 + i / 256) + "." + std::to_string(i % 256) + ".0.0/16");
    }
    for (int i = 0; i < 4096; ++i) {
        char group[8];
        std::snprintf(group, sizeof group, "%x", i + 1);
        routes.push_back("2001:db8:" + std::string(group) + "::/48");
    }
    return routes;
}

std::string leaseDocument() {
    const Json document = {
        {"lease_id", "3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f"},
        {"remaining_access_ms", 120000},
        {"configuration",
         {{"addresses", {"10.64.0.2/32", "fd00:64::2/128"}},
          {"dns", {"10.64.0.1"}},
          {"allowed_ips", {"0.0.0.0/0", "::/0"}},
          {"endpoint", "203.0.113.5:51820"},
          {"server_public_key", "ERERERERERERERERERERERERERERERERERERERERERE="}}},
        {"credentials", {{"private_key", "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI="}}},
        {"routing_policy",
         {{"schema_version", 1},
          {"excluded_applications", Json::array()},
          {"excluded_routes", excludedRoutes()}}}};
    return document.dump();
}

void BM_ParseDocumentFloor(benchmark::State& state) {
    const std::string document = leaseDocument();
    for (auto _ : state) {
        Json parsed = Json::parse(document);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_ParseDocumentFloor)->Unit(benchmark::kMicrosecond);

void BM_WireGuardLeaseCheck(benchmark::State& state) {
    const std::string document = leaseDocument();
    if (!kivo::host::checkWireGuardLease(document).ok()) {
        state.SkipWithError("the benchmark document must pass the check");
        return;
    }
    for (auto _ : state) {
        auto lease = kivo::host::checkWireGuardLease(document);
        benchmark::DoNotOptimize(lease);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_WireGuardLeaseCheck)->Unit(benchmark::kMicrosecond);

void BM_WireGuardLeaseCheckTransportFirst(benchmark::State& state) {
    const std::string document = leaseDocument();
    for (auto _ : state) {
        auto lease = kivo::host::checkWireGuardLeaseTransportFirst(document);
        benchmark::DoNotOptimize(lease);
    }
}
BENCHMARK(BM_WireGuardLeaseCheckTransportFirst)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
