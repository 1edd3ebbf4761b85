#!/bin/bash
# TCP loopback throughput: socat serves the same raw PCM bytes twice, once
# to a socat client and once to vidrax (-i tcp://... -c copy -f null -), in
# the same run; prints both rates and the time ratio.
# Usage: tcp_vs_socat.sh PATH_TO_VIDRAX [SIZE_MB]
set -eu
VIDRAX=$1
SIZE_MB=${2:-256}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_tcp_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/in"
cat "$WORK/in" >/dev/null  # warm the page cache

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() {  # port: until a socket listens on it
  local hex
  hex=$(printf ':%04X' "$1")
  until awk -v p="$hex" 'index($2, p) == length($2) - 4 && $4 == "0A" { f = 1 } END { exit !f }' /proc/net/tcp; do
    sleep 0.01
  done
}
serve() {  # port: socat sends the file to one client
  socat -u FILE:"$WORK/in" TCP-LISTEN:"$1",bind=127.0.0.1,reuseaddr &
  listening "$1"
}
now() { date +%s.%N; }

port=$(free_port); serve "$port"
t0=$(now); socat -u TCP:127.0.0.1:"$port" OPEN:/dev/null; t1=$(now)
wait
port=$(free_port); serve "$port"
t2=$(now)
"$VIDRAX" -hide_banner -nostdin -v error -f s16le -ar 48000 -ac 2 -i "tcp://127.0.0.1:$port" -c copy -f null -
t3=$(now)
wait
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v mb="$SIZE_MB" 'BEGIN {
  so = b - a; vx = d - c;
  printf "socat:  %8.3f s  %8.1f MB/s\n", so, mb / so;
  printf "vidrax: %8.3f s  %8.1f MB/s\n", vx, mb / vx;
  printf "ratio vidrax/socat: %.2f\n", vx / so;
}'
