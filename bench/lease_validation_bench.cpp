// The host's check of a WireGuard "connect" with 8192 excluded routes (the most a routing policy
// may carry), as the packet-tunnel controller runs it: from the decoded channel value to the
// checked lease document. Beside it, in the same run, the floor of parsing the same document
// once from text. The goal: the check costs at most four times the floor.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "embedding/value.h"
#include "host/lease_document.h"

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

// The arguments as the host receives them: the channel's decoded value.
kivo::Value toValue(const Json& json) {
    switch (json.type()) {
        case Json::value_t::boolean:
            return kivo::Value(json.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return kivo::Value(json.get<qint64>());
        case Json::value_t::number_float:
            return kivo::Value(json.get<double>());
        case Json::value_t::string:
            return kivo::Value(QString::fromStdString(json.get<std::string>()));
        case Json::value_t::array: {
            kivo::Value::List list;
            for (const Json& item : json)
                list.push_back(toValue(item));
            return kivo::Value(std::move(list));
        }
        case Json::value_t::object: {
            kivo::Value::Map map;
            for (const auto& [key, item] : json.items())
                map.emplace_back(kivo::Value(QString::fromStdString(key)), toValue(item));
            return kivo::Value(std::move(map));
        }
        default:
            return kivo::Value();
    }
}

kivo::Value connectArguments() {
    Json arguments = Json::parse(leaseDocument());
    arguments["protocol"] = "wireguard";
    return toValue(arguments);
}

void BM_LeaseArgumentsCheck(benchmark::State& state) {
    const kivo::Value arguments = connectArguments();
    if (!std::holds_alternative<kivo::host::CheckedLease>(
            kivo::host::checkLeaseArguments(arguments, QStringLiteral("wireguard")))) {
        state.SkipWithError("the benchmark arguments must pass the check");
        return;
    }
    for (auto _ : state) {
        auto lease = kivo::host::checkLeaseArguments(arguments, QStringLiteral("wireguard"));
        benchmark::DoNotOptimize(lease);
    }
}
BENCHMARK(BM_LeaseArgumentsCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
