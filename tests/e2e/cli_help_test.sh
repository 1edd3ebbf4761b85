#!/usr/bin/env bash
# Help, -version and -buildconf: exact standard output, status 0.
set -u
. "$(dirname "$0")/common.sh"
need cmp
here=$(cd "$(dirname "$0")" && pwd)

for topic in "" long; do
  expected="$here/cli_help_basic.expected"
  [ "$topic" = long ] && expected="$here/cli_help_long.expected"
  "$bin" -h $topic >"$tmp/out" 2>"$tmp/err"; rc=$?
  [ $rc -eq 0 ] || fail "-h $topic exited with $rc"
  diff -u "$expected" "$tmp/out" || fail "-h $topic output differs"
done

# The spellings of help, and help as the last argument after other options.
for spelling in '-?' -help --help; do
  "$bin" -hide_banner "$spelling" >"$tmp/out" 2>/dev/null || fail "$spelling failed"
  cmp -s "$here/cli_help_basic.expected" "$tmp/out" || fail "$spelling output differs"
done
"$bin" -y -h >"$tmp/out" 2>/dev/null || fail "-y -h failed"
cmp -s "$here/cli_help_basic.expected" "$tmp/out" || fail "-y -h output differs"

# An unknown topic: the message (on standard output, like all help), then the basic help.
"$bin" -hide_banner -h bogus >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "-h bogus exited with $rc"
{ echo "Unknown help option 'bogus'."; cat "$here/cli_help_basic.expected"; } >"$tmp/want"
diff -u "$tmp/want" "$tmp/out" || fail "-h bogus output differs"

# Named-component topics while no registry is built yet.
"$bin" -hide_banner -h decoder=nope >"$tmp/out" 2>&1 || fail "-h decoder= failed"
[ "$(cat "$tmp/out")" = "Codec 'nope' is not recognized by Vidrax." ] || fail "decoder topic: $(cat "$tmp/out")"
"$bin" -hide_banner -h filter >"$tmp/out" 2>&1 || fail "-h filter failed"
[ "$(cat "$tmp/out")" = "No filter name specified." ] || fail "filter topic: $(cat "$tmp/out")"

# -version: no banner on standard error, the version lines on standard output.
"$bin" -version >"$tmp/out" 2>"$tmp/err"; rc=$?
[ $rc -eq 0 ] || fail "-version exited with $rc"
[ -s "$tmp/err" ] && fail "-version wrote to standard error: $(cat "$tmp/err")"
head -1 "$tmp/out" | grep -Eq '^vidrax version 6\.0\.1-Tavo .*2000-2023' || fail "version line: $(head -1 "$tmp/out")"
sed -n 2p "$tmp/out" | grep -q '^built with ' || fail "built-with line"
sed -n 3p "$tmp/out" | grep -q '^configuration: --' || fail "configuration line"
cat >"$tmp/want" <<'LIBS'
libvxutil      58.  2.100 / 58.  2.100
libvxcodec     60.  3.100 / 60.  3.100
libvxformat    60.  3.100 / 60.  3.100
libvxdevice    60.  1.100 / 60.  1.100
libvxfilter     9.  3.100 /  9.  3.100
libvxscale      7.  1.100 /  7.  1.100
libvxresample   4. 10.100 /  4. 10.100
libvxpostproc  57.  1.100 / 57.  1.100
LIBS
tail -n 8 "$tmp/out" >"$tmp/libs"
diff -u "$tmp/want" "$tmp/libs" || fail "library lines differ"
[ "$(wc -l <"$tmp/out")" -eq 11 ] || fail "-version printed $(wc -l <"$tmp/out") lines"

# The banner (standard error) has the same lines indented; -hide_banner drops it.
"$bin" -buildconf >/dev/null 2>"$tmp/err" || fail "-buildconf failed"
grep -q '^  libvxutil      58.  2.100 / 58.  2.100$' "$tmp/err" || fail "banner library line"
"$bin" -hide_banner -buildconf >/dev/null 2>"$tmp/err" || fail "-buildconf failed"
[ -s "$tmp/err" ] && fail "-hide_banner still printed: $(cat "$tmp/err")"

# -buildconf: one configure option per line under "  configuration:".
"$bin" -hide_banner -buildconf >"$tmp/out" 2>/dev/null || fail "-buildconf failed"
[ "$(sed -n 1p "$tmp/out")" = "" ] || fail "-buildconf first line not empty"
[ "$(sed -n 2p "$tmp/out")" = "  configuration:" ] || fail "-buildconf heading"
tail -n +3 "$tmp/out" | grep -vq '^    --[a-z]' && fail "-buildconf option lines: $(cat "$tmp/out")"
"$bin" -buildconf 2>"$tmp/err" >/dev/null
conf=$(sed -n 's/^  configuration: //p' "$tmp/err")
joined=$(tail -n +3 "$tmp/out" | sed 's/^    //' | paste -sd' ')
[ "$joined" = "$conf" ] || fail "-buildconf lines do not rebuild the configuration: '$joined' vs '$conf'"
echo PASS
