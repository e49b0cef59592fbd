#!/usr/bin/env bash
# Installs the Debian package on this machine as a user would, uses it as an ordinary
# user with a fresh home folder, removes it again, and checks what is left:
#   - apt-get installs the package with its dependencies;
#   - as a new user: `sonaris-cli --version`, a short Demucs separation with a model in
#     ~/.local/share/Sonaris, and (with xvfb-run) the window's start;
#   - the installed files are unchanged and the user wrote nothing outside the home
#     folder, the output folder and the session's runtime folder;
#   - after `apt-get remove --purge` no file of the package is left.
# Prints the package size and the install time. Needs root; refuses to run when the
# package is already installed (it would remove someone's installation).
#
#   scripts/test_package.sh [PACKAGE.deb]    (default: builds it with build_package.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SONARIS_BUILD_DIR:-$here/build}"

fail() { echo "test_package: FAIL: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' sonaris 2>/dev/null | grep -q "install ok installed"; }

[ "$(id -u)" -eq 0 ] || { echo "test_package: must run as root (it installs the package)" >&2; exit 2; }
if installed; then
  echo "test_package: sonaris is already installed on this machine; remove it first" >&2
  exit 2
fi
deb="${1:-}"
if [ -z "$deb" ]; then
  bash "$here/scripts/build_package.sh"
  deb="$(ls "$build"/package/sonaris_*_amd64.deb)"
fi
deb="$(realpath "$deb")"

work="$(mktemp -d /tmp/sonaris-package-test.XXXXXX)"
chmod 755 "$work"
user="snxpkg$$"
home="$work/home"
out="$work/out"
runtime="$work/runtime"  # what a desktop session provides as XDG_RUNTIME_DIR
we_installed=0
# ends what the throw-away user still runs (only processes this test started)
end_user_processes() {
  local pids
  pids="$(pgrep -u "$user" 2>/dev/null || true)"
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
}
cleanup() {
  set +e
  end_user_processes
  userdel -r "$user" >/dev/null 2>&1
  if [ "$we_installed" -eq 1 ] && installed; then
    apt-get remove --purge -y -q -o DPkg::Lock::Timeout=300 sonaris >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- install --------------------------------------------------------------------------------
echo "test_package: package $(basename "$deb"), $(du -k "$deb" | cut -f1) kB"
t0=$(date +%s%N)
we_installed=1
# Recommended packages (xdg-utils) are left out: on a shared build machine the test must
# not upgrade what others use. SONARIS_PACKAGE_TEST_RECOMMENDS=1 installs them too.
recommends=(--no-install-recommends)
[ "${SONARIS_PACKAGE_TEST_RECOMMENDS:-0}" = "1" ] && recommends=()
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "${recommends[@]}" "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
t1=$(date +%s%N)
installed || fail "the package is not installed after apt-get install"
echo "test_package: installed in $(( (t1 - t0) / 1000000 )) ms; installed size $(dpkg-query -W -f='${Installed-Size}' sonaris) kB"
for p in /usr/bin/sonaris-cli /usr/lib/sonaris/libonnxruntime.so.1 /usr/share/sonaris/gui_data/model_catalogue.json \
         /usr/share/sonaris/lib_v5/tarn_network/modelparams/4band_v3.json /usr/share/man/man1/sonaris-cli.1.gz; do
  [ -e "$p" ] || fail "$p is not installed"
done
if [ -e /usr/bin/sonaris ]; then
  [ -e /usr/share/applications/sonaris.desktop ] || fail "the desktop entry is not installed"
  if command -v desktop-file-validate >/dev/null; then desktop-file-validate /usr/share/applications/sonaris.desktop || fail "desktop entry"; fi
fi

# ---- use it as a new user -------------------------------------------------------------------
useradd --create-home --home-dir "$home" --shell /bin/sh "$user"
# what the user writes from here on is newer than this (a recycled user id may own older files)
marker="$work/marker"
touch "$marker"
sleep 1
install -d -o "$user" -m 755 "$out"
install -d -o "$user" -m 700 "$runtime"
stage="$work/stage"
mkdir "$stage"
cp "$here/tests/fixtures/demucs/v3_v4_repo/snx_ht_small.yaml" "$here"/tests/fixtures/demucs/v3_v4_repo/aa11bb22-*.th "$stage/"
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=2:sample_rate=44100" -ac 2 "$stage/song.wav"
chmod -R a+rX "$stage"
as_user() {
  runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime" "$@"
}
# from a folder the user may not write to, as from a menu
cd /

version="$(as_user sonaris-cli --version)"
[[ "$version" == "Sonaris v"* ]] || fail "sonaris-cli --version printed '$version'"
echo "test_package: $version"

data="$home/.local/share/Sonaris"
repo="$data/models/Demucs_Models/v3_v4_repo"
as_user mkdir -p "$repo"
as_user cp "$stage"/snx_ht_small.yaml "$stage"/aa11bb22-*.th "$repo/"
as_user sonaris-cli separate --method Demucs --model snx_ht_small --shifts 0 --threads 1 --out "$out" "$stage/song.wav" \
  >"$work/separate.log" 2>&1 || { cat "$work/separate.log"; fail "the separation"; }
stems=$(find "$out" -name '*.wav' | wc -l)
[ "$stems" -ge 2 ] || { cat "$work/separate.log"; fail "the separation wrote $stems files"; }
echo "test_package: separation wrote $stems stems"

if [ -e /usr/bin/sonaris ] && command -v xvfb-run >/dev/null; then
  as_user xvfb-run -a sonaris --first-frame >"$work/window.log" 2>&1 || { cat "$work/window.log"; fail "the window's start"; }
  for d in models/MDX_Net_Models models/Tarn_Models gui_data/saved_settings; do
    [ -d "$data/$d" ] || fail "the window did not make $data/$d"
  done
  grep -q 'first frame after' "$work/window.log" || fail "the window showed no frame"
  echo "test_package: window $(grep 'first frame after' "$work/window.log")"
fi

# ---- what was written -----------------------------------------------------------------------
changed="$(dpkg --verify sonaris || true)"
[ -z "$changed" ] || fail "installed files changed: $changed"
stray="$(find / \( -path /proc -o -path /sys -o -path "$home" -o -path "$out" -o -path "$runtime" \) -prune \
         -o -user "$user" -newer "$marker" -print 2>/dev/null || true)"
[ -z "$stray" ] || fail "files written outside the home and output folders: $stray"

# ---- remove ---------------------------------------------------------------------------------
dpkg-query -L sonaris >"$work/files"
end_user_processes
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q -o DPkg::Lock::Timeout=300 sonaris >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove"; }
we_installed=0
left=""
while IFS= read -r p; do
  [ -e "$p" ] || [ -L "$p" ] || continue
  # shared folders (/usr/bin, ...) stay with their other owners
  if [ -d "$p" ] && [ ! -L "$p" ] && dpkg-query -S "$p" >/dev/null 2>&1; then continue; fi
  left+=" $p"
done <"$work/files"
[ -z "$left" ] || fail "left behind after removal:$left"
echo "test_package: removed, nothing left behind"
echo "test_package: PASS"
