// The desktop's reduced-motion setting as GSettings holds it. GSettings reads its backend and
// schemas once per process, so each desktop is a child run of this program with its own
// environment: a keyfile backend holding the GNOME key, or no schema at all.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cstdio>

#include "client/reduced_motion.h"

namespace kivo {
namespace {

// Run only as a child: prints what the reader answers under the environment it was given.
TEST(ReducedMotion, DISABLED_PrintAnswer) {
    if (qEnvironmentVariable("KIVO_TEST_MOTION_CHILD") != QLatin1String("1"))
        GTEST_SKIP() << "only run as a child of the tests below";
    std::printf("reduced=%d\n", desktopAsksForReducedMotion() ? 1 : 0);
}

class ReducedMotionDesktop : public ::testing::Test {
protected:
    // The answer of a child run with `variables` added to a clean GSettings environment.
    std::string answerWith(const QProcessEnvironment& variables) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_HOME"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.path());
        environment.insert(QStringLiteral("KIVO_TEST_MOTION_CHILD"), QStringLiteral("1"));
        for (const QString& name : variables.keys())
            environment.insert(name, variables.value(name));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--gtest_also_run_disabled_tests"),
                            QStringLiteral("--gtest_filter=ReducedMotion.DISABLED_PrintAnswer")});
        child.start();
        if (!child.waitForFinished(20000) || child.exitCode() != 0)
            return "child failed: " + child.readAllStandardError().toStdString();
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        const qsizetype at = output.indexOf(QStringLiteral("reduced="));
        return at < 0 ? "no answer" : output.mid(at, 9).toStdString();
    }

    // A keyfile backend whose GNOME interface section holds `value` for enable-animations.
    QProcessEnvironment gnomeWithAnimations(const char* value) {
        const QString folder = home_.filePath(QStringLiteral("glib-2.0/settings"));
        QDir().mkpath(folder);
        QFile keyfile(QDir(folder).filePath(QStringLiteral("keyfile")));
        EXPECT_TRUE(keyfile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        keyfile.write(QByteArray("[org/gnome/desktop/interface]\nenable-animations=") + value +
                      "\n");
        keyfile.close();
        QProcessEnvironment variables;
        variables.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        return variables;
    }

    QTemporaryDir home_;
};

TEST_F(ReducedMotionDesktop, FollowsGnomesAnimationSetting) {
    if (!QFile::exists(QStringLiteral("/usr/share/glib-2.0/schemas/"
                                      "org.gnome.desktop.interface.gschema.xml")))
        GTEST_SKIP() << "the GNOME desktop schemas are not installed";
    EXPECT_EQ(answerWith(gnomeWithAnimations("false")), "reduced=1");
    EXPECT_EQ(answerWith(gnomeWithAnimations("true")), "reduced=0");
}

TEST_F(ReducedMotionDesktop, WithoutTheSchemaAnimationsStayOn) {
    QTemporaryDir noSchemas;
    QProcessEnvironment variables = gnomeWithAnimations("false");
    variables.insert(QStringLiteral("XDG_DATA_DIRS"), noSchemas.path());
    variables.insert(QStringLiteral("XDG_DATA_HOME"), noSchemas.path());
    EXPECT_EQ(answerWith(variables), "reduced=0");
}

}  // namespace
}  // namespace kivo
