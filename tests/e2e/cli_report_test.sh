#!/usr/bin/env bash
# The report file: VXREPORT and -report, the file-name template, the level,
# the quoted command line, and no secrets.
set -u
. "$(dirname "$0")/common.sh"

# VXREPORT alone writes the report at the level it names.
VXREPORT="file=$tmp/named.log:level=32" "$bin" -hide_banner -i 'in file.wav' -i 'http://user:hunter2@example.com/x' \
  -metadata 'title=a"b$c`d\e' '' out.wav </dev/null 2>"$tmp/err"
[ $? -eq 1 ] || fail "status"
report="$tmp/named.log"
[ -f "$report" ] || fail "no report written"
grep -qx "Report written to \"$report\"" "$report" || fail "report name line: $(cat "$report")"
grep -qx "Log level: 32" "$report" || fail "level line"
grep -q '^vidrax started on [0-9]\{4\}-[0-9][0-9]-[0-9][0-9] at [0-9][0-9]:[0-9][0-9]:[0-9][0-9]$' "$report" \
  || fail "started line"
line=$(grep -A1 -x 'Command line:' "$report" | tail -1)
want="$bin -hide_banner -i \"in file.wav\" -i \"http://user:***@example.com/x\" -metadata \"title=a\\\"b\\\$c\\\`d\\\\e\" \"\" out.wav"
[ "$line" = "$want" ] || fail "command line
got:  $line
want: $want"
grep -q hunter2 "$report" && fail "password in the report"
grep -q "Splitting the commandline" "$report" && fail "debug line in a level-32 report"
grep -qx "in file.wav: No such file or directory" "$report" || fail "error line not copied"

# Control characters are written as \xNN.
VXREPORT="file=$tmp/ctl.log" "$bin" -hide_banner "$(printf 'a\tb')" </dev/null 2>/dev/null
grep -qxF "$bin -hide_banner \"a\\x09b\"" "$tmp/ctl.log" || fail "control characters: $(cat "$tmp/ctl.log")"

# -report with the default template "%p-%t.log" and level debug.
(cd "$tmp" && "$bin" -hide_banner -report -nostdin </dev/null 2>/dev/null)
found=$(cd "$tmp" && ls vidrax-*.log 2>/dev/null)
echo "$found" | grep -Eqx 'vidrax-[0-9]{8}-[0-9]{6}\.log' || fail "default report name: '$found'"
grep -qx "Log level: 48" "$tmp/$found" || fail "default level"
grep -q "Splitting the commandline." "$tmp/$found" || fail "debug lines missing"

# Template escapes: "%%" is '%', other letters vanish with their '%'.
VXREPORT="file=$tmp/a%%b%q.log" "$bin" -hide_banner </dev/null 2>/dev/null
[ -f "$tmp/a%b.log" ] || fail "template expansion: $(ls "$tmp")"

# Unknown keys are reported; a bad level is fatal.
VXREPORT="colour=red:file=$tmp/k.log" "$bin" -hide_banner </dev/null 2>"$tmp/err"
grep -qx "Unknown key 'colour' in VXREPORT" "$tmp/err" || fail "unknown key: $(cat "$tmp/err")"
VXREPORT="level=loud" "$bin" -hide_banner </dev/null 2>"$tmp/err"
[ $? -eq 1 ] || fail "bad level status"
grep -qx "Invalid report file level" "$tmp/err" || fail "bad level message: $(cat "$tmp/err")"

# An unwritable report is an error but not fatal.
VXREPORT="file=$tmp/missing/dir/r.log" "$bin" -hide_banner </dev/null 2>"$tmp/err"
grep -qx "Failed to open report \"$tmp/missing/dir/r.log\": No such file or directory" "$tmp/err" \
  || fail "open failure: $(cat "$tmp/err")"
echo PASS
