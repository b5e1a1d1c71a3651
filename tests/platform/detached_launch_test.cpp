// A detached start hands the program its arguments as they are, in a session of its own with
// nothing of the caller's but the environment, and leaves no zombie behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "platform/detached_launch.h"
#include "support/run_task.h"

namespace kivo::platform {
namespace {

// What the launched shell found about itself, once it has written it all.
QByteArray reportOf(const QString& path) {
    QByteArray text;
    test::waitUntil([&] {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            text = file.readAll();
        return text.endsWith("end\n");
    });
    return text;
}

bool ended(pid_t pid) {
    return ::kill(pid, 0) != 0;
}

TEST(DetachedLaunch, ArgumentsArriveAsTheyAreInASessionOfItsOwn) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString report = dir.filePath(QStringLiteral("report"));
    // A descriptor the caller forgot to close on exec is not the program's.
    const int opened = ::open("/dev/null", O_RDONLY);
    const int stray = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(stray, 50);
    auto owner = std::make_unique<QObject>();
    const QString tricky = QStringLiteral("a b; $(touch %1/ran) `id` \"'\\ 연결").arg(dir.path());
    const std::optional<pid_t> pid =
        launchDetached(QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"),
                        // The mask is read by the shell itself: while it waits for a child
                        // (grep, say) it may block SIGCHLD for a moment of its own.
                        QStringLiteral("{ printf '%s\\n' \"$1\"; ps -o sid= -p $$; ls /proc/$$/fd; "
                                       "while read -r line; do case $line in SigBlk*) "
                                       "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status; "
                                       "echo end; } > \"$2\""),
                        QStringLiteral("sh"), tricky, report},
                       owner.get());
    ::close(stray);
    ASSERT_TRUE(pid.has_value());
    const QList<QByteArray> lines = reportOf(report).split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(QString::fromUtf8(lines[0]), tricky);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("ran"))));
    EXPECT_EQ(lines[1].trimmed().toLongLong(), *pid) << "not the leader of a new session";
    QList<QByteArray> descriptors;
    for (qsizetype i = 2; i < lines.size() && !lines[i].startsWith("SigBlk"); ++i)
        descriptors << lines[i];
    EXPECT_FALSE(descriptors.contains(QByteArray::number(stray)))
        << descriptors.join(' ').toStdString();
    EXPECT_TRUE(reportOf(report).contains("SigBlk:\t0000000000000000"));
    // Once it ended it is collected, also after whoever started it is gone: no zombie keeps
    // its id.
    owner.reset();
    EXPECT_TRUE(test::waitUntil([&] { return ended(*pid); }));
}

TEST(DetachedLaunch, AProgramThatCannotRunIsReportedAtOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QObject owner;
    errno = 0;
    EXPECT_FALSE(launchDetached(dir.filePath(QStringLiteral("missing")), {}, &owner));
    EXPECT_EQ(errno, ENOENT);
    QFile plain(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_FALSE(launchDetached(plain.fileName(), {}, &owner));
    EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace kivo::platform
