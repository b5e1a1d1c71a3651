// kivo-render-icons: writes the application icon as PNG files of the usual sizes, drawn by the
// same code as the tray icon, for installation under hicolor/<size>x<size>/apps.
//   kivo-render-icons <output folder> <size>...
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "host/app_icon.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output folder> <size>...\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        char* end = nullptr;
        const long size = std::strtol(argv[i], &end, 10);
        if (*end != '\0' || size < 16 || size > 1024) {
            std::fprintf(stderr, "not an icon size: %s\n", argv[i]);
            return 2;
        }
        const QString file = out.filePath(QStringLiteral("kr.kivo.vpn-%1.png").arg(size));
        if (!kivo::host::renderAppIcon(int(size), true).save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
