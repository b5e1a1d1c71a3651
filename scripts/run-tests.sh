#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole suite with a real
# Secret Service. Extra arguments go to ctest (for example -L client or -R Codec).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
export KIVO_TEST_KEYRING=1 QT_QPA_PLATFORM=offscreen
jobs="$(nproc)"
scripts/with-keyring.sh ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300 "$@"
