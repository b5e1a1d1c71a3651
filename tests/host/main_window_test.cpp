#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QSignalSpy>

#include "embedding/channel_errors.h"
#include "host/main_window.h"
#include "support/run_task.h"

using namespace kivo;
using kivo::test::runTask;

namespace {

TEST(MainWindow, LoadsTheClientLibraryAndShowsItsView) {
    host::MainWindow window;
    const auto failure =
        window.viewController()->loadApp(QStringLiteral(KIVO_BIN_DIR "/libApp.so"));
    ASSERT_FALSE(failure) << failure->toStdString();
    // The client's screen says when its start (host query, session restore) has ended.
    QObject* screen = nullptr;
    for (QObject* child : window.findChildren<QObject*>()) {
        if (qstrcmp(child->metaObject()->className(), "kivo::ConnectionScreen") == 0)
            screen = child;
    }
    ASSERT_NE(screen, nullptr);
    QSignalSpy started(screen, SIGNAL(ready()));
    window.show();
    ASSERT_TRUE(started.wait(20000));
    kivo::test::drainEvents();
    const QImage shot = window.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // Something was drawn: the picture is not one flat colour.
    const QRgb first = shot.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < shot.height() && !varied; y += 3)
        for (int x = 0; x < shot.width() && !varied; x += 3)
            varied = shot.pixel(x, y) != first;
    EXPECT_TRUE(varied);
    EXPECT_NE(window.viewController()->engine()->navigator()->root(), nullptr);
}

TEST(MainWindow, MissingLibraryIsReportedNotCrashed) {
    host::MainWindow window;
    EXPECT_TRUE(window.viewController()->loadApp(QStringLiteral(KIVO_BIN_DIR "/libNothing.so")));
}

TEST(MainWindow, AppChannelIsNotServedWithoutDesktopFeatures) {
    host::HostEnvironment environment;
    environment.desktopFeatures = false;
    host::MainWindow window(environment);
    EXPECT_EQ(window.desktopFeatures(), nullptr);
    MethodChannel app(window.viewController()->messenger(), QStringLiteral("kr.kivo.vpn/app"));
    EXPECT_THROW(runTask(app.invokeMethod("capabilities")), NotImplementedException);
    EXPECT_THROW(runTask(app.invokeMethod("desktopSettings")), NotImplementedException);
}

}  // namespace
