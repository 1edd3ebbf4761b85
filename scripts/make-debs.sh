#!/usr/bin/env bash
# Builds the Debian packages for amd64 and armhf into packages/, checks them
# with lintian (no error allowed), and tries each one: unpacked into a
# scratch root, the program runs (the armhf one under qemu-arm) and the
# manual page opens. Install one with `sudo apt-get install ./packages/vidrax_*_amd64.deb`.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/packages"
mkdir -p "$out"

build_package() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVIDRAX_TESTS=OFF -DVIDRAX_BENCH=OFF "$@" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && cpack -G DEB -B "$dir/cpack" >/dev/null)
  cp "$dir"/cpack/vidrax_*.deb "$out/"
}
build_package "$root/build-deb-amd64"
build_package "$root/build-deb-armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake"

version=$(sed -n 's/^project(vidrax VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
lintian --fail-on error "$out/vidrax_${version}_amd64.deb" "$out/vidrax_${version}_armhf.deb"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for arch in amd64 armhf; do
  dpkg-deb -x "$out/vidrax_${version}_${arch}.deb" "$scratch/$arch"
  run=()
  [ "$arch" = armhf ] && run=(qemu-arm -L /)
  "${run[@]}" "$scratch/$arch/usr/bin/vidrax" -hide_banner -version | head -1
  man -l "$scratch/$arch/usr/share/man/man1/vidrax.1.gz" 2>/dev/null | grep -q "^SYNOPSIS" ||
    { echo "$arch: the manual page does not open" >&2; exit 1; }
done
ls -l "$out"/vidrax_"${version}"_*.deb
