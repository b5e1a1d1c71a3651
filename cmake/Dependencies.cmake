find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Test)
find_package(QCoro6 REQUIRED COMPONENTS Core)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The client's HTTPS transport (multi interface on the Qt event loop); its headers here, the
# library loaded at run time.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
# GSettings (the desktop's reduced-motion setting); libsecret already depends on it.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# GLib alone (Qt's event loop loads it anyway): the units that open libsecret or GIO at their
# first use link only GLib and take the other libraries' headers.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
