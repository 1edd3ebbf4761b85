#!/usr/bin/env bash
# WAV over TCP: socat serves a file that vidrax copies as a client, socat
# sends a file to vidrax listening with -listen 1, and SIGINT stops an
# input open stalled on a silent server. The copies must equal the source byte
# for byte; each step waits for the socket state it needs, never a guessed
# time.
set -u
. "$(dirname "$0")/common.sh"
need sox socat python3 cmp
cd "$tmp" || exit 1
sox -n -r 16000 -c 2 -b 16 src.wav synth 2 sine 440 sine 660 || fail "sox could not make the sample"
copy=(-hide_banner -nostdin -y -v error)
exact=(-c copy -fflags +bitexact -map_metadata -1)

port=$(free_tcp_port)
socat -u FILE:src.wav TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr &
server=$!
wait_for_tcp_state "$port" 0A "$server"
"$bin" "${copy[@]}" -i "tcp://127.0.0.1:$port" "${exact[@]}" client.wav || fail "copy from a TCP server failed"
wait "$server"
cmp src.wav client.wav || fail "the copy from a TCP server differs from the source"

port=$(free_tcp_port)
"$bin" "${copy[@]}" -listen 1 -i "tcp://127.0.0.1:$port" "${exact[@]}" listened.wav &
listener=$!
wait_for_tcp_state "$port" 0A "$listener"
socat -u FILE:src.wav TCP:127.0.0.1:"$port" || fail "socat could not send to the listener"
wait "$listener" || fail "the listening copy failed"
cmp src.wav listened.wav || fail "the copy received with -listen 1 differs from the source"

# Servers that send the first $2 bytes of src.wav and then nothing, until
# killed: a read waiting on them is stopped by signals alone.
stall_server() {
  python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
c, _ = s.accept(); c.sendall(open("src.wav", "rb").read()[:int(sys.argv[2])]); c.recv(1)' "$1" "$2" &
}

# While the input is being opened, one SIGINT ends the wait.
port=$(free_tcp_port)
stall_server "$port" 0
silent=$!
wait_for_tcp_state "$port" 0A "$silent"
"$bin" -hide_banner -nostdin -y -i "tcp://127.0.0.1:$port" -c copy stalled.wav 2>stalled.err &
reader=$!
wait_for_tcp_state "$port" 01 "$reader"
signal_taken 2 "$reader"
wait "$reader"
rc=$?
kill "$silent" 2>/dev/null
[ "$rc" -eq 1 ] && grep -q "Immediate exit requested" stalled.err ||
  fail "a TCP open stalled and stopped by SIGINT gave status $rc: $(cat stalled.err)"

echo "net_tcp_test: ok"
