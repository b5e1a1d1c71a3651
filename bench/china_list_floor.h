// The floor a check of the China list cannot go below: read the shipped list, hash it and cut it
// into lines. Benchmarks that time a path through the list time this beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <vector>

#include "client/vpn_routing.h"
#include "embedding/asset_bundle.h"

namespace kivo::bench {

inline void readHashAndSplitChinaList(benchmark::State& state) {
    std::vector<QByteArrayView> lines;
    for (auto _ : state) {
        const QByteArray bytes =
            *kivo::AssetBundle::load(QString::fromLatin1(kivo::kChinaListAsset));
        QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        lines.clear();
        qsizetype start = 0;
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n') {
                lines.emplace_back(bytes.constData() + start, i - start);
                start = i + 1;
            }
        }
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(lines.data());
    }
}

}  // namespace kivo::bench
