// Start-up: process start to the window's first paint (the loading view) and to the first real
// view (the sign-in view after the session restore), with peak memory, beside a minimal Qt
// Widgets window measured the same way in the same run.
// The probe reports the moment its first view has been painted; the time runs from just before
// the probe is spawned to that moment, so the process's teardown is not counted.
// Run inside a keyring session: scripts/with-keyring.sh build/release/bin/startup_bench
// The first view waits for the simulated system's answers to the host's first state query (two
// loads of saved configurations, KIVO_STANDIN_DELAY_MS each, 30 ms by default); with
// KIVO_STANDIN_DELAY_MS=0 the figure is the product's own cost.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The probes are built beside the benchmark.
std::string probePath(const char* name) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + name;
}

constexpr const char* kProductProbe = "kivo-startup-probe";
constexpr const char* kMinimalProbe = "kivo-minimal-window-probe";

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct ProbeRun {
    double secondsToView = 0;
    long peakKiB = 0;
};

// Reads the child's whole standard output (the probe writes one short line).
std::string readAll(int fd) {
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

// Runs the probe `name` once with `flag` (or none); answers false when it failed or reported no
// view.
bool runProbe(const char* name, const char* flag, ProbeRun* run) {
    const std::string path = probePath(name);
    std::string argument = flag ? flag : "";
    char* argv[] = {const_cast<char*>(path.c_str()), flag ? argument.data() : nullptr, nullptr};
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const double start = monotonicSeconds();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return false;
    }
    const std::string output = readAll(pipeFds[0]);
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    run->peakKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    const std::string key = "first_view_monotonic=";
    const size_t at = output.find(key);
    if (at == std::string::npos)
        return true;  // a run that shows nothing (the preparation)
    run->secondsToView = std::strtod(output.c_str() + at + key.size(), nullptr) - start;
    return run->secondsToView > 0;
}

// What a run times: the floor's window, or the product up to its first paint or its first view.
enum class Probe { minimal, productFirstPaint, productFirstView };

void startup(benchmark::State& state, Probe probe) {
    const bool minimal = probe == Probe::minimal;
    const char* flag = probe == Probe::productFirstPaint ? "--first-paint" : nullptr;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    long peak = 0;
    ProbeRun preparation;
    // A returning user's start: the introduction was seen before.
    if (!minimal && !runProbe(kProductProbe, "--prepare", &preparation)) {
        state.SkipWithError(
            "the probe could not prepare the secure storage (is a Secret Service running?)");
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        // Each start begins on a quiet machine, as a user's does: the bus and the keyring have
        // finished with the previous run (without the pause, every other run paid for them).
        // (Only the time the probe reports counts: the pause is not measured.)
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ProbeRun run;
        if (!runProbe(minimal ? kMinimalProbe : kProductProbe, flag, &run)) {
            state.SkipWithError("the probe failed (is a Secret Service running?)");
            return;
        }
        state.SetIterationTime(run.secondsToView);
        times.push_back(run.secondsToView);
        peak = std::max(peak, run.peakKiB);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    // The mean is the benchmark's own figure; the median beside it is what a typical start
    // takes when a few runs meet a busy machine.
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        const size_t middle = times.size() / 2;
        const double median =
            times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
        state.counters["median_ms"] = median * 1000.0;
    }
}

void BM_MinimalQtWindow(benchmark::State& state) {
    startup(state, Probe::minimal);
}
void BM_ProductFirstPaint(benchmark::State& state) {
    startup(state, Probe::productFirstPaint);
}
void BM_ProductFirstView(benchmark::State& state) {
    startup(state, Probe::productFirstView);
}

}  // namespace

BENCHMARK(BM_MinimalQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProductFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProductFirstView)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
