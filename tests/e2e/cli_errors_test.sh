#!/usr/bin/env bash
# Parse errors, warnings and exit statuses of the command line.
set -u
. "$(dirname "$0")/common.sh"
need sox

# Inputs are really opened, so the cases run next to a real one.
cd "$tmp" || exit 1
sox -n -r 8000 -c 1 -b 16 in.wav synth 0.2 sine 440 || fail "sox could not make the input"

# run STATUS ARGS...: runs with the banner hidden, checks the status and
# leaves standard error in $tmp/err.
run() {
  local want=$1
  shift
  "$bin" -hide_banner "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  local rc=$?
  [ $rc -eq "$want" ] || fail "vidrax $* exited with $rc, not $want: $(cat "$tmp/err")"
}
has() { grep -qxF -- "$1" "$tmp/err" || fail "missing line '$1' in: $(cat "$tmp/err")"; }
lacks() { grep -qF -- "$1" "$tmp/err" && fail "unexpected '$1' in: $(cat "$tmp/err")"; return 0; }

run 1 -bogus x
has "Unrecognized option 'bogus'."
has "Error splitting the argument list: Option not found"

run 1 -ss
has "Missing argument for option 'ss'."

# An input option placed before an output URL.
run 1 -i in.wav -re out.wav
has "Option re (read input at native frame rate; equivalent to -readrate 1) cannot be applied to output url out.wav -- you are trying to apply an input option to an output file or vice versa. Move this option before the file it belongs to."
has "Error parsing options for output file out.wav."
has "Error opening output files: Invalid argument"

# Options after the last URL are dropped with a warning; the run goes on.
run 0 -i in.wav -c copy out.wav -c:v copy
has "Trailing option(s) found in the command: may be ignored."
rm -f out.wav

# Nothing at all: usage and the hint; inputs only: the missing output.
run 1
[ "$(cat "$tmp/err")" = "Hyper fast Audio and Video encoder
usage: vidrax [options] [[infile options] -i infile]... {[outfile options] outfile}...

Use -h to get full help or, even better, run 'man vidrax'" ] || fail "usage text: $(cat "$tmp/err")"
run 1 -i in.wav
has "At least one output file must be specified"

# A missing input ends the run before any output is made.
run 1 -i missing.wav -c:a copy out.wav
has "missing.wav: No such file or directory"
[ -e out.wav ] && fail "output written for a missing input"

# Booleans: the plain name sets 1, the "no" form 0; the "no" form of a
# non-boolean option is unknown.
run 1 -nostdin -loglevel debug
has "Reading option '-nostdin' ... matched as option 'stdin' (enable or disable interaction on standard input) with argument 0."
has "Applying option nostdin (enable or disable interaction on standard input) with argument 0."
run 1 -stdin -loglevel debug
has "Applying option stdin (enable or disable interaction on standard input) with argument 1."
run 1 -nostdin
lacks "Unrecognized"
run 1 -nossx 1
has "Unrecognized option 'nossx'."

# Number and time parsers end the program with status 1.
run 1 -i in.wav -ar 44k1 out.wav
has "Expected number for ar but found: 44k1"
run 1 -i in.wav -t forever out.wav
has "Invalid duration value for t: forever"
# -itsoffset is added to every input timestamp: beyond half the 64-bit
# range of microseconds it is refused like an unparsable time.
run 1 -itsoffset 4611686018428 -i in.wav out.wav
has "Invalid duration value for itsoffset: 4611686018428"
run 1 -itsoffset -4611686018428 -i in.wav out.wav
has "Invalid duration value for itsoffset: -4611686018428"
run 0 -itsoffset 4611686018427 -i in.wav -c copy out.wav
rm -f out.wav
run 1 -i in.wav -streamid 1024:5 out.wav
has "The value for streamid was 1024 which is not within 0.000000 - 1023.000000"

# Codec names: an unknown one, and a known codec this build cannot encode
# or decode, give the fatal line and no warning per codec id.
for name in nosuchcodec alac; do
  run 1 -i in.wav -c:a $name out.wav
  has "Unknown encoder '$name'"
  lacks "Codec 0x"
  run 1 -c:a $name -i in.wav out.wav
  has "Unknown decoder '$name'"
  lacks "Codec 0x"
done

# Log levels: names, numbers, flags; anything else is fatal.
run 1 -loglevel bogus
has 'Invalid loglevel "bogus". Possible levels are numbers or:'
has '"trace"'
run 1 -loglevel repeat+level+verbose -i in.wav
lacks "Invalid loglevel"
run 1 -v quiet -bogus x
[ -s "$tmp/err" ] && fail "-v quiet still logged: $(cat "$tmp/err")"

# Information options exit 0 even after other options.
run 0 -y -dispositions
grep -qx attached_pic "$tmp/out" || fail "-dispositions output: $(cat "$tmp/out")"
run 0 -sources
grep -qx "Device name is not provided." "$tmp/out" || fail "-sources output"
run 0 -init_hw_device list
[ "$(cat "$tmp/out")" = "Supported hardware device types:" ] || fail "-init_hw_device list: $(cat "$tmp/out")"

# Passwords in URLs never reach the log.
run 1 -loglevel debug -i "http://user:hunter2@example.com/a.wav" out.wav
lacks hunter2
grep -qF "http://user:***@example.com/a.wav" "$tmp/err" || fail "masked URL missing"
echo PASS
