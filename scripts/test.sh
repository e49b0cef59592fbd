#!/usr/bin/env bash
# Sets up what is missing (packages, third-party files, build) and runs every test.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
# everything else: the tests, the benchmarks (built so that they keep compiling) and fuzz targets
cmake --build "$here/build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" --timeout 900
# In CI (as root): the Debian package is built, installed with apt-get, used by a new user
# with a fresh home folder, and removed again (scripts/test_package.sh).
if [ "${CI:-}" = "true" ] && [ "$(id -u)" -eq 0 ]; then
  bash "$here/scripts/test_package.sh"
fi
