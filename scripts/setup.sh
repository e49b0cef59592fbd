#!/usr/bin/env bash
# One-command set-up on Debian 12: system packages, ONNX Runtime, fonts, build,
# and a runnable base folder in build/app. Safe to run again; works as root
# without a terminal.
#
#   scripts/setup.sh            packages + third-party + build
#   scripts/setup.sh --deps     packages + third-party only
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
only_deps=0
[ "${1:-}" = "--deps" ] && only_deps=1

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl
  libtorch-dev libopenblas0-pthread
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
  libsndfile1-dev libsamplerate0-dev libsoxr-dev librubberband-dev
  nlohmann-json3-dev libyaml-cpp-dev libssl-dev libzip-dev zlib1g-dev
  libprotobuf-dev protobuf-compiler
  qt6-base-dev qt6-multimedia-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  python3-torch python3-numpy python3-scipy python3-onnx
  xvfb xauth imagemagick fonts-urw-base35
  )

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm brings ONNX Runtime and a font; some machines carry it inside their own nodejs.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# OpenBLAS must back the system BLAS: the reference BLAS is 15x slower.
if [ -e /usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3 ]; then
  $SUDO update-alternatives --set libblas.so.3-x86_64-linux-gnu \
    /usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3 >/dev/null 2>&1 || true
  $SUDO update-alternatives --set liblapack.so.3-x86_64-linux-gnu \
    /usr/lib/x86_64-linux-gnu/openblas-pthread/liblapack.so.3 >/dev/null 2>&1 || true
fi

bash "$here/scripts/fetch_third_party.sh"

if [ "$only_deps" -eq 1 ]; then exit 0; fi

cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release ${SONARIS_CMAKE_ARGS:-}
# The program and its command line only; the tests and benchmarks are built by
# scripts/test.sh.
targets=(sonaris-cli)
grep -q '^SONARIS_BUILD_GUI:BOOL=ON' "$here/build/CMakeCache.txt" && targets+=(sonaris)
cmake --build "$here/build" --parallel "$(nproc)" --target "${targets[@]}"
echo "Base folder ready: $here/build/app"
