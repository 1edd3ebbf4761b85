#!/usr/bin/env bash
# Stopping a running copy: 'q' and '?' under a pseudo-terminal (terminal
# settings restored), SIGINT (status 255, valid file), four signals (123).
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
cd "$tmp" || exit 1
sox -n -r 8000 -c 1 -b 16 long.wav synth 30 sine 300 || fail "sox could not make the sample"

python3 - "$bin" <<'PY' || fail "pseudo-terminal checks failed"
import os, pty, sys, time, termios, subprocess
binary = sys.argv[1]

def run_with_keys(keys, out):
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen([binary, "-hide_banner", "-y", "-re", "-i", "long.wav", "-c", "copy", out],
                         stdin=slave, stdout=slave, stderr=slave)
    text = b""
    deadline = time.time() + 20
    sent = False
    while p.poll() is None and time.time() < deadline:
        import select
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                text += os.read(master, 4096)
            except OSError:
                break
        if not sent and b"Press [q]" in text:
            time.sleep(0.5)
            for k in keys:
                os.write(master, k)
                time.sleep(0.3)
            sent = True
    rc = p.wait(timeout=10)
    time.sleep(0.1)
    try:
        while True:
            r, _, _ = select.select([master], [], [], 0.1)
            if not r:
                break
            text += os.read(master, 4096)
    except OSError:
        pass
    after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    return rc, text.decode(errors="replace"), before, after

rc, text, before, after = run_with_keys([b"?", b"q"], "q.wav")
assert rc == 0, (rc, text)
assert "key    function" in text and "q      quit" in text, text
assert "[q] command received. Exiting." in text, text
assert before == after, "terminal settings changed"
PY
# The file stopped by 'q' is complete and readable.
soxi -s q.wav >/dev/null 2>&1 || fail "the file stopped by 'q' is not valid"

# One SIGINT: clean stop, status 255, a valid file.
"$bin" -hide_banner -nostdin -y -re -i long.wav -c copy int.wav 2>err.txt </dev/null &
pid=$!
sleep 1.5
kill -INT $pid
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
sleep 1
for _ in 1 2 3 4; do
  kill -INT $pid
  sleep 0.2
done
wait $pid
rc=$?
[ $rc -eq 123 ] || fail "four signals gave status $rc"
grep -q "Received > 3 system signals, hard exiting" err.txt || fail "no hard-exit message"
exit 0
