// The busy bar's cost: the process's CPU time across one second of a shown window holding the
// bar, beside the floor of the same window with no bar, and beside the style's own busy
// animation (a styled progress bar with no range, as the bar was drawn before).
//
// Run: taskset -c 5 <build>/bin/busy_bar_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "bench/bench_main.h"
#include "client/app_theme.h"

namespace {

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

enum class Bar { none, busyBar, styledProgressBar };

// A card-like window the size of the product's, with the bar (if any) in it.
void secondOfBar(benchmark::State& state, Bar kind) {
    for (auto _ : state) {
        QWidget window;
        window.resize(420, 760);
        auto* column = new QVBoxLayout(&window);
        column->addWidget(
            kivo::theme::bodyLabel(QStringLiteral("서버 설정을 확인하는 중입니다"), &window));
        if (kind == Bar::busyBar) {
            column->addWidget(kivo::theme::busyBar(&window));
        } else if (kind == Bar::styledProgressBar) {
            auto* bar = new QProgressBar(&window);
            bar->setRange(0, 0);
            bar->setTextVisible(false);
            column->addWidget(bar);
        }
        column->addStretch(1);
        window.show();
        QEventLoop settle;
        QTimer::singleShot(200, &settle, &QEventLoop::quit);
        settle.exec();

        const double before = processCpuSeconds();
        QEventLoop second;
        QTimer::singleShot(1000, &second, &QEventLoop::quit);
        second.exec();
        state.SetIterationTime(processCpuSeconds() - before);
    }
}

void BM_FloorWindowWithoutBar(benchmark::State& state) {
    secondOfBar(state, Bar::none);
}
void BM_BusyBar(benchmark::State& state) {
    secondOfBar(state, Bar::busyBar);
}
void BM_StyleBusyAnimation(benchmark::State& state) {
    secondOfBar(state, Bar::styledProgressBar);
}

BENCHMARK(BM_FloorWindowWithoutBar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BusyBar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StyleBusyAnimation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::runWidgetBenchmarks(argc, argv);
}
