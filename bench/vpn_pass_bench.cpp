// The VPN pass editor with the China bypass on: opening the page (built, laid out and painted
// once) and saving through the routing store, beside the floor of building the same policy and
// storing it with no page at all. The difference is what the editor itself costs a user.
//
// Run: QT_QPA_PLATFORM=offscreen <build>/bin/vpn_pass_bench --benchmark_repetitions=10
//      --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QPixmap>
#include <QUrl>
#include <memory>

#include "bench/bench_main.h"
#include "client/app_theme.h"
#include "client/vpn_pass_screen.h"
#include "client/vpn_routing.h"

namespace {

const QString kAccount = QStringLiteral("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

// `count` routes of their own, three quarters IPv4 and the rest IPv6.
QStringList ownRoutes(int count) {
    QStringList routes;
    for (int i = 0; routes.size() < count * 3 / 4; ++i)
        routes << QStringLiteral("10.%1.0.0/16").arg(i);
    for (int i = 0; routes.size() < count; ++i)
        routes << QStringLiteral("2001:db8:%1::/48").arg(i, 0, 16);
    return routes;
}

// The store over a map in memory: what is measured is ours, not the keyring's.
struct MemoryStore {
    std::shared_ptr<QMap<QString, QString>> map = std::make_shared<QMap<QString, QString>>();
    kivo::VpnRoutingStore store{QUrl(QStringLiteral("https://127.0.0.1:8443")),
                                [map = map](QString key) -> QCoro::Task<std::optional<QString>> {
                                    return [](std::shared_ptr<QMap<QString, QString>> m,
                                              QString k) -> QCoro::Task<std::optional<QString>> {
                                        if (!m->contains(k))
                                            co_return std::nullopt;
                                        co_return m->value(k);
                                    }(map, key);
                                },
                                [map = map](QString key, QString value) -> QCoro::Task<void> {
                                    return [](std::shared_ptr<QMap<QString, QString>> m, QString k,
                                              QString v) -> QCoro::Task<void> {
                                        m->insert(k, v);
                                        co_return;
                                    }(map, key, value);
                                }};
};

void BM_OpenEditorAndSaveWithChinaBypass(benchmark::State& state) {
    MemoryStore memory;
    const kivo::VpnRoutingPolicy stored({.routes = ownRoutes(int(state.range(0)))});
    for (auto _ : state) {
        kivo::VpnPassScreen::Inputs inputs;
        inputs.policy = stored;
        inputs.support = kivo::RoutingSupport{.apps = false, .cidr = true, .appPicker = false};
        inputs.protocolName = QStringLiteral("WireGuard");
        const kivo::VpnRoutingStore* store = &memory.store;
        inputs.save = [store](kivo::VpnRoutingPolicy policy) {
            return store->save(kAccount, std::move(policy));
        };
        auto screen = std::make_unique<kivo::VpnPassScreen>(std::move(inputs));
        screen->resize(420, 760);
        screen->show();
        QPixmap painted = screen->grab();
        benchmark::DoNotOptimize(painted);
        screen->setChinaBypass(true);
        QCoro::waitFor(screen->save());
        if (screen->errorMessage())
            state.SkipWithError("the save failed");
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
// 0 routes, a typical handful, and the most a policy may hold.
BENCHMARK(BM_OpenEditorAndSaveWithChinaBypass)
    ->Arg(0)
    ->Arg(4)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond);

// The same policy built and stored with no page.
void BM_FloorBuildAndStorePolicy(benchmark::State& state) {
    MemoryStore memory;
    const QStringList routes = ownRoutes(int(state.range(0)));
    for (auto _ : state) {
        kivo::VpnRoutingPolicy policy({.routes = routes, .chinaBypass = true});
        QCoro::waitFor(memory.store.save(kAccount, std::move(policy)));
    }
}
BENCHMARK(BM_FloorBuildAndStorePolicy)->Arg(0)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::runWidgetBenchmarks(argc, argv);
}
