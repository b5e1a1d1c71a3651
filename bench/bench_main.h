// The main of a benchmark program: Google Benchmark's own, run inside a Qt application object
// (events, timers and widgets need one).
#pragma once

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include "client/app_theme.h"

namespace kivo::bench {

// Runs what the command line selects; an option it does not know fails the run instead of
// being ignored.
inline int runSelectedBenchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// For benchmarks without widgets.
inline int runBenchmarks(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return runSelectedBenchmarks(argc, argv);
}

// For benchmarks of widgets: drawn off screen unless a platform is chosen, in the product's theme.
inline int runWidgetBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    theme::install(&app);
    return runSelectedBenchmarks(argc, argv);
}

}  // namespace kivo::bench
