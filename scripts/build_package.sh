#!/usr/bin/env bash
# Builds the Debian package of the program from the normal build:
#   build/package/sonaris_<version>_amd64.deb
# Install it with: sudo apt-get install ./build/package/sonaris_<version>_amd64.deb
# Set SONARIS_BUILD_DIR to use another build folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SONARIS_BUILD_DIR:-$here/build}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  bash "$here/scripts/setup.sh" --deps
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${SONARIS_CMAKE_ARGS:-}
fi
targets=(sonaris-cli)
grep -q '^SONARIS_BUILD_GUI:BOOL=ON' "$build/CMakeCache.txt" && targets+=(sonaris)
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

out="$build/package"
rm -rf "$out/_CPack_Packages"
rm -f "$out"/sonaris_*.deb
(cd "$build" && cpack --config "$build/CPackConfig.cmake" -B "$out")
deb="$(ls "$out"/sonaris_*_amd64.deb)"
echo "Package: $deb ($(du -k "$deb" | cut -f1) kB)"
