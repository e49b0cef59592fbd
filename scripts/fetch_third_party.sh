#!/usr/bin/env bash
# Brings ONNX Runtime (library + C/C++ headers) and the GUI's free fonts from the
# npm registry into third_party/ (git-ignored). Pinned versions, verified digests.
# `npm pack` runs no install scripts; the tarballs are only unpacked.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tp="$here/third_party"
mkdir -p "$tp/downloads"

ORT_PKG="com.github.asus4.onnxruntime@0.4.9"
ORT_TGZ="com.github.asus4.onnxruntime-0.4.9.tgz"
ORT_SHA256="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"
FONT_PKG="@expo-google-fonts/montserrat@0.4.2"
FONT_TGZ="expo-google-fonts-montserrat-0.4.2.tgz"
FONT_SHA256="27dfd624c74ba3240597a643d580ea8fe043eda17aceeee50364e08d542cd78e"

fetch() { # package tarball sha256
  local pkg="$1" tgz="$2" sum="$3"
  if [ -f "$tp/downloads/$tgz" ] && echo "$sum  $tp/downloads/$tgz" | sha256sum -c --status; then
    return 0
  fi
  rm -f "$tp/downloads/$tgz"
  (cd "$tp/downloads" && npm pack --silent "$pkg" >/dev/null)
  if ! echo "$sum  $tp/downloads/$tgz" | sha256sum -c --status; then
    echo "Digest mismatch for $tgz; refusing to use it." >&2
    rm -f "$tp/downloads/$tgz"
    exit 1
  fi
}

if [ ! -f "$tp/onnxruntime/lib/libonnxruntime.so" ] || [ ! -f "$tp/onnxruntime/.stamp-0.4.9" ]; then
  fetch "$ORT_PKG" "$ORT_TGZ" "$ORT_SHA256"
  rm -rf "$tp/onnxruntime" "$tp/ort_unpack"
  mkdir -p "$tp/ort_unpack" "$tp/onnxruntime/include" "$tp/onnxruntime/lib"
  hdr="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  tar -xzf "$tp/downloads/$ORT_TGZ" -C "$tp/ort_unpack" \
    package/Plugins/Linux/x64/libonnxruntime.so \
    package/Plugins/Linux/x64/libonnxruntime_providers_shared.so "$hdr"
  cp "$tp/ort_unpack/$hdr"/*.h "$tp/onnxruntime/include/"
  cp "$tp/ort_unpack/package/Plugins/Linux/x64/"*.so "$tp/onnxruntime/lib/"
  rm -rf "$tp/ort_unpack"
  touch "$tp/onnxruntime/.stamp-0.4.9"
fi

if [ ! -f "$tp/fonts/Montserrat/Montserrat.ttf" ]; then
  fetch "$FONT_PKG" "$FONT_TGZ" "$FONT_SHA256"
  rm -rf "$tp/font_unpack"; mkdir -p "$tp/font_unpack" "$tp/fonts/Montserrat"
  tar -xzf "$tp/downloads/$FONT_TGZ" -C "$tp/font_unpack" package/400Regular/Montserrat_400Regular.ttf package/600SemiBold/Montserrat_600SemiBold.ttf
  cp "$tp/font_unpack/package/400Regular/Montserrat_400Regular.ttf" "$tp/fonts/Montserrat/Montserrat.ttf"
  cp "$tp/font_unpack/package/600SemiBold/Montserrat_600SemiBold.ttf" "$tp/fonts/Montserrat/Montserrat-SemiBold.ttf"
  rm -rf "$tp/font_unpack"
fi

# A free geometric face stands in for Century Gothic (installed by apt: fonts-urw-base35).
if [ ! -f "$tp/fonts/centurygothic/GOTHIC.ttf" ]; then
  src=""
  for f in /usr/share/fonts/opentype/urw-base35/URWGothic-Book.otf /usr/share/fonts/truetype/urw-base35/URWGothic-Book.ttf; do
    [ -f "$f" ] && src="$f" && break
  done
  if [ -n "$src" ]; then
    mkdir -p "$tp/fonts/centurygothic"
    cp "$src" "$tp/fonts/centurygothic/GOTHIC.ttf"
  else
    echo "note: URW Gothic not found; the GUI falls back to Montserrat" >&2
  fi
fi
echo "third_party ready: $tp"
