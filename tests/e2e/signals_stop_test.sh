#!/usr/bin/env bash
# Termination signals during a run: one or two signals stop it with status
# 255 and one closing line, keeping every byte already produced (the
# buffered tail is written, a local file's header is patched). Each run is signalled only once its progress line
# shows it is transcoding, so nothing here depends on timing.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3 cmp
cd "$tmp" || exit 1
sox -n -r 8000 -c 1 -b 16 long.wav synth 30 sine 300 || fail "sox could not make the sample"

# signalled SIGNALS OUTPUT [ARGS...]: runs a real-time copy of long.wav into
# OUTPUT, sends the signals (comma-separated) once the first progress line
# is out, and leaves the status in $rc and standard error in err.txt.
signalled() {
  python3 - "$bin" "$@" <<'PY'
import signal, subprocess, sys
binary, sigs, out, extra = sys.argv[1], sys.argv[2].split(","), sys.argv[3], sys.argv[4:]
p = subprocess.Popen([binary, "-hide_banner", "-nostdin", "-y", "-re", "-i", "long.wav", "-c", "copy", *extra, out],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
err = b""
while b"size=" not in err:
    chunk = p.stderr.read1(4096)
    if not chunk:
        break
    err += chunk
if b"size=" in err:
    for name in sigs:
        p.send_signal(getattr(signal, name))
err += p.stderr.read()
open("err.txt", "wb").write(err)
sys.exit(p.wait())
PY
  rc=$?
}
samples() { soxi -s "$1" 2>/dev/null || echo 0; }

# A second signal (of another kind, so that neither is lost) while the
# first is handled: the 256 KiB write buffer still reaches the file and
# the header is patched.
signalled SIGINT,SIGTERM two.wav
[ $rc -eq 255 ] || fail "two signals gave status $rc: $(cat err.txt)"
# Either may be handled last (threads take them in any order).
grep -Eqx "Exiting normally, received signal (2|15)." err.txt || fail "no exit note: $(cat err.txt)"
grep -q "Conversion failed!" err.txt && fail "a stopped run also reported a failure: $(cat err.txt)"
n=$(samples two.wav)
[ "$n" -gt 0 ] && [ "$n" -lt 240000 ] || fail "file stopped by two signals has $n samples: $(ls -l two.wav)"
riff=$(od -An -tu4 -j4 -N4 two.wav | tr -d ' ')
[ $((riff + 8)) -eq "$(stat -c %s two.wav)" ] || fail "RIFF size $riff not patched: $(ls -l two.wav)"

# The second signal still stops what waits: a read from a FIFO whose
# writer has gone quiet gives up, and what was read is in the file.
mkfifo in.fifo
python3 - "$bin" <<'PY'
import os, signal, subprocess, sys
p = subprocess.Popen([sys.argv[1], "-hide_banner", "-nostdin", "-y", "-i", "in.fifo", "-c", "copy", "fifo.wav"],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
writer = os.open("in.fifo", os.O_WRONLY)
os.write(writer, open("long.wav", "rb").read()[:300000])  # then silence, the FIFO kept open
err = b""
while b"size=" not in err:
    chunk = p.stderr.read1(4096)
    if not chunk:
        break
    err += chunk
p.send_signal(signal.SIGINT)
p.send_signal(signal.SIGTERM)
err += p.stderr.read()
open("err.txt", "wb").write(err)
rc = p.wait()
os.close(writer)
sys.exit(rc)
PY
rc=$?
[ $rc -eq 255 ] || fail "two signals with a quiet FIFO gave status $rc: $(cat err.txt)"
n=$(samples fifo.wav)
[ "$n" -gt 100000 ] || fail "the file read from the quiet FIFO holds $n samples"

# The closing line is one or the other, and the report file gets it too.
VXREPORT="file=$tmp/one.log" signalled SIGINT one.wav
[ $rc -eq 255 ] || fail "one signal gave status $rc: $(cat err.txt)"
[ "$(samples one.wav)" -gt 0 ] || fail "file stopped by one signal is not valid"
for log in err.txt one.log; do
  grep -qx "Exiting normally, received signal 2." $log || fail "no exit note in $log: $(tail -3 $log)"
  grep -q "Conversion failed!" $log && fail "$log reports a failure too"
done
VXREPORT="file=$tmp/failed.log" "$bin" -hide_banner -nostdin -y -i long.wav -af "pan=mono|c0=c5" bad.wav 2>err.txt </dev/null
[ $? -eq 1 ] || fail "a failing run did not exit 1"
for log in err.txt failed.log; do
  grep -qx "Conversion failed!" $log || fail "no failure note in $log: $(tail -3 $log)"
  grep -q "Exiting normally" $log && fail "$log reports a signal"
done
# A file-size limit: no death by SIGXFSZ; the write fails with "File too
# large" and the header is patched to describe exactly what the file holds.
(ulimit -f 100 && exec "$bin" -hide_banner -nostdin -y -i long.wav -c copy big.wav 2>err.txt </dev/null)
rc=$?
[ $rc -eq 1 ] || fail "a file-size limit gave status $rc: $(tail -3 err.txt)"
grep -q "File too large" err.txt || fail "no 'File too large': $(tail -5 err.txt)"
[ "$(stat -c %s big.wav)" -eq 102400 ] || fail "size-limited file: $(ls -l big.wav)"
riff=$(od -An -tu4 -j4 -N4 big.wav | tr -d ' ')
[ $((riff + 8)) -eq 102400 ] || fail "RIFF size $riff not patched"
n=$(samples big.wav)
sox big.wav -t raw got.raw && sox long.wav -t raw want.raw trim 0 "${n}s" || fail "sox"
[ "$n" -gt 50000 ] && cmp -s got.raw want.raw || fail "the size-limited file holds $n samples, not those of the input"
exit 0
