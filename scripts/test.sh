#!/usr/bin/env bash
# Installs what is needed, builds Quenlow with its tests and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUENLOW_BUILD_TESTS=ON
# The tool's unit tests once under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a minute of fuzzing its engine (a separate clang build).
"$root/scripts/sanitize.sh"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure --timeout 900 -j2
