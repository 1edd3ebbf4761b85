#!/usr/bin/env bash
# The configuration text of -buildconf and the banner names exactly what the
# program is built with: a library entry whenever, and only when, the binary
# links that library (as readelf shows it), a hardware codec entry whenever
# the registry holds codecs of that kind.
set -u
. "$(dirname "$0")/common.sh"
need readelf

"$bin" -hide_banner -buildconf >"$tmp/conf" 2>&1 || fail "-buildconf: $(cat "$tmp/conf")"
sed -n 's/^    \(--enable-.*\)$/\1/p' "$tmp/conf" >"$tmp/enabled"
elf=$(program_file)
readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' >"$tmp/needed" || fail "readelf $elf"
[ -s "$tmp/needed" ] || fail "readelf lists no libraries for $elf"
"$bin" -hide_banner -decoders >"$tmp/codecs" 2>/dev/null
"$bin" -hide_banner -encoders >>"$tmp/codecs" 2>/dev/null

# entry, and the pattern that shows it in the build (a needed library, or
# "codec:" and a registry name pattern).
while read -r entry evidence; do
  case $evidence in
    codec:*) grep -Eq "^ [VAS][.A-Z]{5} \S*${evidence#codec:}" "$tmp/codecs" && built=1 || built=0 ;;
    *) grep -Eq "^$evidence" "$tmp/needed" && built=1 || built=0 ;;
  esac
  grep -qxF -- "$entry" "$tmp/enabled" && listed=1 || listed=0
  [ $built = $listed ] || fail "$entry: in the build $built, in the configuration $listed: $(cat "$tmp/conf")"
  sed -i "/^$entry\$/d" "$tmp/enabled"
done <<'EOF'
--enable-zlib libz\.so
--enable-bzlib libbz2\.so
--enable-lzma liblzma\.so
--enable-gnutls libgnutls\.so
--enable-libdav1d libdav1d\.so
--enable-libspeex libspeex\.so
--enable-libdrm libdrm\.so
--enable-libudev libudev\.so
--enable-v4l2-m2m codec:_v4l2m2m
--enable-v4l2-request codec:_v4l2request
EOF
[ -s "$tmp/enabled" ] && fail "entries nothing in the build accounts for: $(cat "$tmp/enabled")"

# The banner shows the same text on one line.
"$bin" -version >"$tmp/version" 2>&1
line=$(sed -n 's/^configuration: //p' "$tmp/version")
[ "$line" = "$(sed -n 's/^    //p' "$tmp/conf" | paste -sd' ')" ] || fail "banner configuration: $line"
exit 0
