// One connect as a person feels it, each figure beside its floor in the same run:
// - BM_ConnectTunnelUp (floor) and BM_ConnectShown: from pressing "연결" to the tunnel's session
//   reporting connected, and to "연결됨" on screen (the counter median_shown_after_tunnel_up_ms
//   is the gap, run by run);
// - BM_ConnectIdleFloorCpu and BM_ConnectNetworkFloorCpu (floors) and BM_ConnectCpu: the product
//   process's CPU time across the connect, across as long a time of doing nothing right after
//   it, and across as many HTTPS requests as the connect sent (its network round trips);
// - BM_IdleFloor (floor) and BM_IdleConnected: the CPU share of one core over 60 s, of a plain
//   window and of the product connected with its window shown.
// Each iteration runs kivo-connect-probe (built beside this program) against one kivo-gateway
// started with no lease delays. Run inside a keyring session, pinned to one core so the shares
// are of one core:
//   taskset -c 5 scripts/with-keyring.sh build/release/bin/connect_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string binDir() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    const std::string self(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1);
}

std::string makeTempDir() {
    std::string pattern = "/tmp/kivo-connect-bench-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

struct Child {
    pid_t pid = 0;
    int out = -1;
};

Child spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    Child child;
    const int spawned = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return {};
    }
    child.out = fds[0];
    return child;
}

// Reads "name=value" lines until EOF or until the line named `until` arrived.
std::map<std::string, double> readFigures(int fd, const std::string& until = {}) {
    std::map<std::string, double> figures;
    std::string pending;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return figures;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string name = line.substr(0, eq);
            figures[name] = std::strtod(line.c_str() + eq + 1, nullptr);
            if (name == until)
                return figures;
        }
    }
}

bool reap(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The local gateway every iteration connects through.
class Gateway {
public:
    Gateway() {
        dir_ = makeTempDir();
        const std::string ready = dir_ + "/ready.json";
        child_ = spawn({binDir() + "kivo-gateway", "--port", "0", "--admin-port", "0",
                        "--state-dir", dir_ + "/state", "--ready-file", ready,
                        "--lease-activation-delay-ms", "0", "--lease-revoke-delay-ms", "0"});
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(ready);
            std::stringstream text;
            text << in.rdbuf();
            const std::string json = text.str();
            const size_t at = json.find("\"port\":");
            const size_t admin = json.find("\"admin_port\":");
            if (at != std::string::npos && admin != std::string::npos &&
                json.find('}') != std::string::npos) {
                port_ = std::atoi(json.c_str() + at + 7);
                adminPort_ = std::atoi(json.c_str() + admin + 13);
            }
        }
    }
    ~Gateway() {
        if (child_.pid > 0) {
            kill(child_.pid, SIGTERM);
            waitpid(child_.pid, nullptr, 0);
            close(child_.out);
        }
    }
    int port() const { return port_; }
    int adminPort() const { return adminPort_; }
    std::string caFile() const { return dir_ + "/state/tls/ca.pem"; }

private:
    std::string dir_;
    Child child_;
    int port_ = 0;
    int adminPort_ = 0;
};

Gateway& gateway() {
    static Gateway instance;
    return instance;
}

std::vector<std::string> probeArguments(bool stay) {
    std::vector<std::string> args = {binDir() + "kivo-connect-probe",
                                     "--base-url",
                                     "https://127.0.0.1:" + std::to_string(gateway().port()),
                                     "--ca-file",
                                     gateway().caFile(),
                                     "--state-dir",
                                     makeTempDir(),
                                     "--tunnel",
                                     binDir() + "kivo-tunnel",
                                     "--admin-port",
                                     std::to_string(gateway().adminPort())};
    if (stay)
        args.push_back("--stay");
    return args;
}

// One connect; false when the probe failed.
bool connectOnce(std::map<std::string, double>* figures) {
    const Child child = spawn(probeArguments(false));
    if (child.pid <= 0)
        return false;
    *figures = readFigures(child.out);
    close(child.out);
    return reap(child.pid) && figures->count("shown_s");
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times `figure` of a connect as the iteration's time; the other figures as medians.
void connectFigure(benchmark::State& state, const char* figure) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (gateway().port() == 0) {
        state.SkipWithError("kivo-gateway did not start");
        return;
    }
    std::map<std::string, std::vector<double>> all;
    for (auto _ : state) {
        std::map<std::string, double> figures;
        if (!connectOnce(&figures)) {
            state.SkipWithError("the probe failed (is a Secret Service running?)");
            return;
        }
        state.SetIterationTime(figures[figure]);
        for (const auto& [name, value] : figures) {
            if (name.rfind("pressed_", 0) != 0)  // a moment, not a figure
                all[name].push_back(value);
        }
    }
    for (const auto& [name, values] : all) {
        const bool seconds = name.size() > 2 && name.compare(name.size() - 2, 2, "_s") == 0;
        if (seconds)
            state.counters["median_" + name.substr(0, name.size() - 2) + "_ms"] =
                median(values) * 1000.0;
        else
            state.counters["median_" + name] = median(values);
    }
}

void BM_ConnectTunnelUp(benchmark::State& state) {
    connectFigure(state, "tunnel_up_s");
}
void BM_ConnectShown(benchmark::State& state) {
    connectFigure(state, "shown_s");
}
void BM_ConnectIdleFloorCpu(benchmark::State& state) {
    connectFigure(state, "idle_cpu_s");
}
void BM_ConnectCpu(benchmark::State& state) {
    connectFigure(state, "connect_cpu_s");
}
// The CPU time of as many configuration reloads as the connect sent requests: its network part.
void BM_ConnectNetworkFloorCpu(benchmark::State& state) {
    connectFigure(state, "network_cpu_s");
}

// CPU time of a process, in seconds: the sum of its threads' run time as the scheduler counts it
// (nanoseconds; utime + stime in /proc/<pid>/stat count 10 ms ticks, too coarse for an idle
// process over a minute).
double processCpu(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder)
        return 0;
    unsigned long long nanoseconds = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long running = 0;
        if (in >> running)
            nanoseconds += running;
    }
    closedir(folder);
    return static_cast<double>(nanoseconds) / 1e9;
}

// The CPU share of one core of a probe left running for state.range(0) seconds.
void idleShare(benchmark::State& state, bool floor) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!floor && gateway().port() == 0) {
        state.SkipWithError("kivo-gateway did not start");
        return;
    }
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> args =
            floor ? std::vector<std::string>{binDir() + "kivo-connect-probe", "--floor"}
                  : probeArguments(true);
        const Child child = spawn(args);
        if (child.pid <= 0 || !readFigures(child.out, "idle_ready").count("idle_ready")) {
            state.SkipWithError("the probe did not reach its idle state");
            return;
        }
        // What the connect left behind (the poll's first ticks) settles first.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double before = processCpu(child.pid);
        std::this_thread::sleep_for(seconds);
        const double after = processCpu(child.pid);
        kill(child.pid, SIGTERM);
        readFigures(child.out);
        close(child.out);
        reap(child.pid);
        state.SetIterationTime(after - before);
        state.counters["core_percent"] =
            100.0 * (after - before) / static_cast<double>(seconds.count());
    }
}

void BM_IdleFloor(benchmark::State& state) {
    idleShare(state, true);
}
void BM_IdleConnected(benchmark::State& state) {
    idleShare(state, false);
}

}  // namespace

BENCHMARK(BM_ConnectTunnelUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConnectShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConnectIdleFloorCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConnectNetworkFloorCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConnectCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IdleFloor)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_IdleConnected)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
