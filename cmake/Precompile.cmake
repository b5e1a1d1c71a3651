# Build-time economies: the "release" and "asan" presets turn them on (together they take about
# 40 % off a clean build of the product and its tests); a plain configure compiles one header at
# a time and the test drivers like the product.
#
# KIVO_PRECOMPILE_HEADERS: the Qt, QCoro, JSON and GoogleTest headers that nearly every file
# includes are parsed once per target (once per test folder for the tests) instead of once per
# file. Files that include GLib-based headers are left out: Qt's `signals` keyword would clash
# with GLib's structure members once Qt is included first.
option(KIVO_PRECOMPILE_HEADERS "Precompile the common headers of the product and test targets" OFF)
# Extra compile flags for code that only drives the tests (tests/, the fuzz replays): the
# sanitizer build keeps the product's code at its own optimisation level and sanitizers but
# need not spend optimisation and debug information on test drivers, nor the undefined-behaviour
# checks (they double a compile; the address checks stay, for what the tests hand the product).
set(KIVO_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags for test-only code, e.g. -O0 -g0")

set(KIVO_PCH_QT_WIDGETS <QApplication> <QWidget> <QLabel> <QPushButton> <QLineEdit>
    <QVBoxLayout> <QString> <QList> <QPointer> <QTimer> <QUrl> <QDateTime>
    <QCoro/QCoroTask> <nlohmann/json.hpp> <chrono> <functional> <memory> <optional> <string>
    <vector>)
set(KIVO_PCH_TESTS <gtest/gtest.h> <QTest> <QSignalSpy> <QEventLoop> <QTemporaryDir>
    ${KIVO_PCH_QT_WIDGETS})

# Precompiles HEADERS for target, or reuses the precompiled headers of REUSE_FROM (a target with
# the same compile flags).
function(kivo_precompile target)
  if(NOT KIVO_PRECOMPILE_HEADERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "REUSE_FROM" "HEADERS" ${ARGN})
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  foreach(_source ${_sources})
    if(NOT _source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _path)
    if(NOT EXISTS ${_path})
      continue()
    endif()
    file(STRINGS ${_path} _glib REGEX "#include [<\"](libsecret|glib|gio|atspi|gobject)")
    if(_glib)
      set_source_files_properties(${_path} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
  endif()
endfunction()
