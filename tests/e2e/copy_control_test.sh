#!/usr/bin/env bash
# Stopping a running copy: 'q' and '?' under a pseudo-terminal (terminal
# settings restored), SIGINT (status 255, valid file), four signals (123).
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
cd "$tmp" || exit 1
sox -n -r 8000 -c 1 -b 16 long.wav synth 30 sine 300 || fail "sox could not make the sample"

python3 - "$bin" <<'PY' || fail "pseudo-terminal checks failed"
import os, pty, select, subprocess, sys, termios
binary = sys.argv[1]

def run_with_keys(keys, out):
    """Types each key once the text before it has appeared: the first once
    the run listens for keys, the next once the previous key's answer is
    there. The input is long enough that only the keys end the run."""
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen([binary, "-hide_banner", "-y", "-re", "-i", "long.wav", "-c", "copy", out],
                         stdin=slave, stdout=slave, stderr=slave)
    text = b""
    while p.poll() is None:
        if select.select([master], [], [], 0.1)[0]:
            text += os.read(master, 4096)
        if keys and keys[0][0] in text:
            os.write(master, keys.pop(0)[1])
    after = termios.tcgetattr(slave)
    # With the last slave descriptor closed the master reads what is left,
    # then fails.
    os.close(slave)
    try:
        while chunk := os.read(master, 4096):
            text += chunk
    except OSError:
        pass
    os.close(master)
    return p.returncode, text.decode(errors="replace"), before, after

rc, text, before, after = run_with_keys([(b"Press [q]", b"?"), (b"s      Show QP histogram", b"q")], "q.wav")
assert rc == 0, (rc, text)
assert "key    function" in text and "q      quit" in text, text
assert "[q] command received. Exiting." in text, text
assert before == after, "terminal settings changed"
PY
# The file stopped by 'q' is complete and readable.
soxi -s q.wav >/dev/null 2>&1 || fail "the file stopped by 'q' is not valid"

# One SIGINT once some of the input is written: clean stop, status 255, a
# valid file.
"$bin" -hide_banner -nostdin -y -re -i long.wav -c copy -progress int.progress int.wav 2>err.txt </dev/null &
pid=$!
wait_for_text int.progress '^out_time_us=[1-9]' $pid
signal_taken 2 $pid
wait $pid
rc=$?
[ $rc -eq 255 ] || fail "SIGINT gave status $rc: $(cat err.txt)"
grep -q "Exiting normally, received signal 2." err.txt || fail "no exit note: $(cat err.txt)"
n=$(soxi -s int.wav) || fail "the file stopped by SIGINT is not valid"
[ "$n" -gt 0 ] && [ "$n" -lt 240000 ] || fail "SIGINT file has $n samples"

# Four signals end at once with 123, here while the output (a FIFO
# nobody reads) is still being opened.
mkfifo four.wav
"$bin" -hide_banner -nostdin -y -i long.wav -c copy four.wav 2>err.txt </dev/null &
pid=$!
wait_in_kernel $pid wait_for_partner
for _ in 1 2 3 4; do signal_taken 2 $pid; done
wait $pid
rc=$?
[ $rc -eq 123 ] || fail "four signals gave status $rc"
grep -q "Received > 3 system signals, hard exiting" err.txt || fail "no hard-exit message"
exit 0
