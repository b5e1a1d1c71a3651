#include "platform/detached_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <vector>

extern char** environ;

namespace kivo::platform {

namespace {

// The spawn attributes and file actions of one start, released however the start ends.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0, or the error number of the step that failed.
    int prepare() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (int error = posix_spawnattr_setflags(&attributes_, flags))
            return error;
        if (int error = posix_spawnattr_setsigmask(&attributes_, &none))
            return error;
        if (int error = posix_spawnattr_setsigdefault(&attributes_, &all))
            return error;
        const int modes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
        for (int fd = 0; fd < 3; ++fd) {
            if (int error =
                    posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", modes[fd], 0))
                return error;
        }
        return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }

    const posix_spawnattr_t* attributes() const { return &attributes_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// Collects the started process once it ended, so that it does not stay behind as a zombie.
class Collector : public QObject {
public:
    Collector(pid_t pid, QObject* owner) : QObject(owner), pid_(pid) {
        // Called directly: glibc 2.36's header declares pidfd_open without C linkage.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) {
            auto* ended = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(ended, &QSocketNotifier::activated, this, &Collector::collect);
            fd_ = fd;
        } else {
            // No process descriptors (a kernel before 5.3): look now and then.
            auto* poll = new QTimer(this);
            connect(poll, &QTimer::timeout, this, &Collector::collect);
            poll->start(std::chrono::seconds(1));
        }
    }
    ~Collector() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    void collect() {
        const pid_t reaped = ::waitpid(pid_, nullptr, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno == ECHILD))
            deleteLater();
    }

    pid_t pid_;
    int fd_ = -1;
};

}  // namespace

std::optional<pid_t> launchDetached(const QString& program, const QStringList& arguments,
                                    QObject* owner) {
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> encoded{path};
    for (const QString& argument : arguments)
        encoded.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (const int error = setup.prepare()) {
        errno = error;
        return std::nullopt;
    }
    pid_t pid = 0;
    // The program replaces the new process at once, which shares the caller's memory until
    // then; a program that cannot be run is reported here, not by a process that ends at once.
    if (const int error = posix_spawn(&pid, path.constData(), setup.actions(), setup.attributes(),
                                      argv.data(), environ)) {
        errno = error;
        return std::nullopt;
    }
    QObject* application = QCoreApplication::instance();
    new Collector(pid, application ? application : owner);
    return pid;
}

}  // namespace kivo::platform
