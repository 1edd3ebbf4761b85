#!/usr/bin/env bash
# -pix_fmts and -colors print their tables on standard output and exit 0.
set -euo pipefail
vidrax=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$vidrax" -hide_banner -pix_fmts >"$tmp/pix" 2>"$tmp/err" || fail "-pix_fmts exited with $?"
[ "$(wc -l <"$tmp/pix")" -eq 235 ] || fail "-pix_fmts printed $(wc -l <"$tmp/pix") lines"
[ "$(sed -n 1p "$tmp/pix")" = "Pixel formats:" ] || fail "-pix_fmts header"
[ "$(sed -n 8p "$tmp/pix")" = "-----" ] || fail "-pix_fmts rule"
grep -qx 'IO\.\.\. nv12                   3             12      8-8-8' "$tmp/pix" || fail "nv12 line"
grep -qx '\.\.H\.\. drm_prime              0              0      0' "$tmp/pix" || fail "drm_prime line"

"$vidrax" -hide_banner -colors >"$tmp/colors" 2>"$tmp/err" || fail "-colors exited with $?"
[ "$(wc -l <"$tmp/colors")" -eq 141 ] || fail "-colors printed $(wc -l <"$tmp/colors") lines"
grep -qx 'Red                              #ff0000' "$tmp/colors" || fail "Red line"
echo ok
