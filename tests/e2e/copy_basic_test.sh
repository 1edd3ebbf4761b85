#!/usr/bin/env bash
# Stream copy of a sox-generated WAV: identical samples in every container,
# time limits, the mapping lines and the exit statuses.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi cmp
cd "$tmp" || exit 1

sox -n -r 44100 -c 2 -b 16 in.wav synth 3 sine 440 sine 660 || fail "sox could not make the sample"
sox in.wav -t raw ref.raw

run() {
  local want=$1
  shift
  "$bin" -hide_banner -nostdin "$@" >out.txt 2>err.txt </dev/null
  local rc=$?
  [ $rc -eq "$want" ] || fail "vidrax $* exited with $rc, not $want: $(cat err.txt)"
}
has() { grep -qF -- "$1" err.txt || fail "missing '$1' in: $(cat err.txt)"; }

# Same samples whatever the container.
for out in out.wav out.w64; do
  run 0 -i in.wav -c copy "$out"
  sox "$out" -t raw got.raw && cmp -s ref.raw got.raw || fail "$out: sample data differs"
done
has "Stream mapping:"
has "  Stream #0:0 -> #0:0 (copy)"
has "Input #0, wav, from 'in.wav':"
has "Output #0, w64, to 'out.w64':"
has "muxing overhead: "
run 0 -y -i in.wav -c copy -rf64 always rf.wav
head -c 4 rf.wav | grep -q RF64 || fail "-rf64 always did not write an RF64 header"
sox rf.wav -t raw got.raw && cmp -s ref.raw got.raw || fail "rf64: sample data differs"

# Time limits cut at packet boundaries: at least the asked samples, less
# than one packet more.
samples() { soxi -s "$1"; }
within() {  # FILE WANT
  local n
  n=$(samples "$1")
  [ "$n" -ge "$2" ] && [ "$n" -lt $(($2 + 4096)) ] || fail "$1 has $n samples, want about $2"
}
run 0 -y -i in.wav -t 1.5 -c copy t.wav
within t.wav 66150
run 0 -y -t 1.5 -i in.wav -c copy t.wav
within t.wav 66150
run 0 -y -i in.wav -to 2.5 -c copy t.wav
within t.wav 110250
run 0 -y -ss 2 -i in.wav -c copy t.wav
[ "$(samples t.wav)" -eq 44100 ] || fail "-ss 2 gave $(samples t.wav) samples"
# The samples after the seek are the input's last second.
sox in.wav -t raw tail.raw trim 2
sox t.wav -t raw got.raw && cmp -s tail.raw got.raw || fail "-ss 2: wrong samples"

# Looping forever ends with the output limit and does not hang.
timeout 60 "$bin" -hide_banner -nostdin -y -stream_loop -1 -i in.wav -t 7 -c copy loop.wav </dev/null 2>err.txt ||
  fail "-stream_loop -1 with -t failed or hung: $(cat err.txt)"
within loop.wav 308700
# The size limit is a normal end: a finished file and status 0.
run 0 -y -i in.wav -fs 100000 -c copy fs.wav
n=$(samples fs.wav) || fail "-fs file is not valid"
[ "$n" -gt 0 ] && [ "$n" -lt 132300 ] || fail "-fs file has $n samples"

# Exit statuses.
run 1 -i missing.wav -c copy x.wav
has "missing.wav: No such file or directory"
run 1 -i in.wav
has "At least one output file must be specified"
cp out.wav keep.wav
sum=$(cksum <keep.wav)
run 1 -n -i in.wav -c copy keep.wav
has "File 'keep.wav' already exists. Exiting."
[ "$(cksum <keep.wav)" = "$sum" ] || fail "-n touched the existing file"
run 1 -i in.wav -c copy keep.wav
[ "$(cksum <keep.wav)" = "$sum" ] || fail "-nostdin touched the existing file"
# Writing over the input itself is refused, however it is spelled.
run 1 -y -i in.wav -c copy ./in.wav
has "same as Input #0"
cmp -s ref.raw <(sox in.wav -t raw -) || fail "the input was overwritten"

# -map forms.
run 0 -y -i in.wav -map 0:a -c copy m.wav
run 1 -y -i in.wav -map 0 -map -0:a -c copy m.wav
has "Output file does not contain any stream"
run 1 -y -i in.wav -map 0:v -c copy m.wav
has "Stream map '0:v' matches no streams."
run 1 -y -i in.wav -map 0:v? -c copy m.wav
has "Output file does not contain any stream"

# Encoding is not available yet: the normal not-found message.
run 1 -y -i in.wav -c:a nosuchcodec m.wav
has "Unknown encoder 'nosuchcodec'"

# Machine-readable progress.
"$bin" -hide_banner -nostdin -y -i in.wav -c copy -progress pipe:1 p.w64 >prog.txt 2>/dev/null </dev/null ||
  fail "-progress run failed"
tail -n 1 prog.txt | grep -qx "progress=end" || fail "progress output does not end with progress=end"
grep -q "^out_time_us=" prog.txt || fail "no out_time_us in progress output"
exit 0
