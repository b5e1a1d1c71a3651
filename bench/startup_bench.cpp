// Start-up: process start to the first real view (the sign-in view after the session restore)
// and peak memory, beside a minimal Qt Widgets window measured the same way in the same run.
// Run inside a keyring session: scripts/with-keyring.sh build/release/bin/startup_bench
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kivo_settings.h"

extern char** environ;

namespace {

std::string probePath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "kivo-startup-probe";
}

// Runs the probe once with `flag` (or none); answers false when it failed.
bool runProbe(const char* flag, double* seconds, long* peakKiB) {
    const std::string path = probePath();
    std::string argument = flag ? flag : "";
    char* argv[] = {const_cast<char*>(path.c_str()), flag ? argument.data() : nullptr, nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void startup(benchmark::State& state, bool minimal) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    long peak = 0;
    double unused = 0;
    long unusedKiB = 0;
    // A returning user's start: the introduction was seen before.
    if (!minimal && !runProbe("--prepare", &unused, &unusedKiB)) {
        state.SkipWithError(
            "the probe could not prepare the secure storage (is a Secret Service running?)");
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        long kib = 0;
        if (!runProbe(minimal ? "--minimal" : nullptr, &seconds, &kib)) {
            state.SkipWithError("the probe failed (is a Secret Service running?)");
            return;
        }
        state.SetIterationTime(seconds);
        peak = std::max(peak, kib);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_MinimalQtWindow(benchmark::State& state) {
    startup(state, true);
}
void BM_ProductFirstView(benchmark::State& state) {
    startup(state, false);
}

}  // namespace

BENCHMARK(BM_MinimalQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ProductFirstView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
