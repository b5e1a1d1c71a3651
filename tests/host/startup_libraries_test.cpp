// What the application loads before its first view: the libraries that only a connect, a
// sign-in or the keyring need are opened at their first use, so neither the host nor the client
// library may name them (directly or through a dependency) for the dynamic loader. Qt Network
// (with the GSSAPI, Kerberos and proxy libraries it pulls in) is not used by either at all.
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace {

// The libraries the dynamic loader maps for `file` before any of its code runs.
QStringList loadTimeLibraries(const QString& file) {
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {file});
    if (!ldd.waitForFinished(30000) || ldd.exitStatus() != QProcess::NormalExit ||
        ldd.exitCode() != 0)
        return {QStringLiteral("<ldd failed: %1>")
                    .arg(QString::fromLocal8Bit(ldd.readAllStandardError()))};
    QStringList names;
    static const QRegularExpression name(QStringLiteral("^\\s*(\\S+)"));
    for (const QString& line : QString::fromLocal8Bit(ldd.readAllStandardOutput()).split('\n'))
        if (const auto match = name.match(line); match.hasMatch())
            names << match.captured(1);
    return names;
}

TEST(StartupLibraries, HostAndClientLoadNoneOfTheLibrariesOpenedAtFirstUse) {
    const QString bin = QStringLiteral(KIVO_BIN_DIR);
    const QStringList opened = {
        QStringLiteral("libcrypto.so"),      QStringLiteral("libssl.so"),
        QStringLiteral("libsecret-1.so"),    QStringLiteral("libgio-2.0.so"),
        QStringLiteral("libgobject-2.0.so"), QStringLiteral("libcurl.so"),
        QStringLiteral("libQt6Network.so")};
    for (const QString& file :
         {bin + QStringLiteral("/kivo_vpn"), bin + QStringLiteral("/libApp.so")}) {
        const QStringList loaded = loadTimeLibraries(file);
        ASSERT_FALSE(loaded.isEmpty()) << file.toStdString();
        for (const QString& library : loaded) {
            EXPECT_FALSE(library.startsWith('<')) << library.toStdString();
            for (const QString& later : opened)
                EXPECT_FALSE(library.startsWith(later))
                    << file.toStdString() << " loads " << library.toStdString() << " at start";
        }
    }
}

}  // namespace
