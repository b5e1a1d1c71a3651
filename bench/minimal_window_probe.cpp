// kivo-minimal-window-probe: the start-up benchmark's floor. A Qt Widgets program that shows one
// Korean label and nothing else, linked to Qt Widgets alone, so that its start costs what any Qt
// Widgets window costs on this machine and none of the product's own libraries.
#include <QApplication>
#include <QLabel>

#include "first_paint_watch.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("KIVO VPN 로그인"));
    window.resize(420, 760);
    const kivo::bench::FirstPaintWatch watch(&window, [] {});
    window.show();
    return app.exec();
}
