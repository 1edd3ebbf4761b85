#!/usr/bin/env bash
# Raw PCM over UDP: vidrax sends a file as datagrams of at most pkt_size
# bytes to another vidrax, which writes what it receives; the copy must
# equal the source byte for byte. Then, inside a network namespace of its
# own (so that multicast stays on this test's loopback), a multicast
# receiver: an any-source join, a source-specific join that admits the
# sender, and a block list that shuts it out. The receivers end through
# their read time-out, since UDP has no end of stream.
set -u
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
. "$(dirname "$0")/common.sh"
need sox python3 cmp unshare ip
cd "$tmp" || exit 1
sox -n -r 16000 -c 2 -b 16 -e signed src.raw synth 2 sine 440 sine 660 || fail "sox could not make the sample"
pcm=(-f s16le -ar 16000 -ac 2)
run=(-hide_banner -nostdin -y -v error)

# receive PORT URL-HOST QUERY OUTPUT: a receiver in the background ($receiver).
receive() {
  "$bin" "${run[@]}" "${pcm[@]}" -i "udp://$2:$1?timeout=1000000$3" -c copy -f s16le "$4" 2>"$4.err" &
  receiver=$!
  wait_for_udp_bound "$1" "$receiver"
}
send() {
  "$bin" "${run[@]}" "${pcm[@]}" -i src.raw -c copy -f s16le "udp://$1:$2?pkt_size=1316$3" ||
    fail "sending to udp://$1:$2 failed"
}

if [ -z "${VIDRAX_IN_NETNS:-}" ]; then
  port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  receive "$port" 127.0.0.1 "" unicast.raw
  send 127.0.0.1 "$port" ""
  wait "$receiver" || fail "the UDP receiver failed: $(cat unicast.raw.err)"
  cmp src.raw unicast.raw || fail "raw PCM received over UDP differs from the source"

  # The same again inside a namespace, by multicast.
  VIDRAX_IN_NETNS=1 unshare -rn bash "$script" "$bin" || exit 1
  echo "net_udp_test: ok"
  exit 0
fi
ip link set lo up && ip route add 224.0.0.0/4 dev lo || fail "cannot set up the namespace's loopback"
group=239.255.7.1
port=5000
for case in "any-source||same" "source-specific|&sources=127.0.0.1|same" "blocked|&block=127.0.0.1|empty"; do
  IFS='|' read -r name query want <<<"$case"
  port=$((port + 1))
  receive "$port" "$group" "$query" "$name.raw"
  send "$group" "$port" "&localaddr=127.0.0.1&ttl=1"
  wait "$receiver"
  if [ "$want" = same ]; then
    cmp src.raw "$name.raw" || fail "multicast ($name) copy differs from the source: $(cat "$name.raw.err")"
  else
    [ ! -s "$name.raw" ] || fail "multicast ($name) received data from a blocked source"
  fi
done
