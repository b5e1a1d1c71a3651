#!/usr/bin/env bash
# The sanitizer stage of CI: builds the "asan" preset (AddressSanitizer with leak checks and
# UndefinedBehaviorSanitizer) and runs the suite under it inside the private keyring session of
# with-keyring.sh. Extra arguments go to ctest (for example -R Codec).
#
# A sanitized build runs several times slower, so the tests' waits stretch by
# KIVO_TEST_TIME_SCALE (default 4) instead of timing-sensitive tests being left out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh asan
here="$PWD"
export KIVO_TEST_KEYRING=1 QT_QPA_PLATFORM=offscreen
export KIVO_TEST_TIME_SCALE="${KIVO_TEST_TIME_SCALE:-4}"
# Any finding ends the program that made it with an error, and with it the test.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/scripts/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
jobs="$(nproc)"
# The installed layout is the package's business and is checked by the plain build. A test may
# take five times the plain run's 300 s.
scripts/with-keyring.sh ctest --test-dir build/asan --output-on-failure -j "$jobs" \
  --timeout 1500 -LE install "$@"
