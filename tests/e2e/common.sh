# Sourced by every end-to-end script: the binary under test ($bin, the
# script's first argument), a scratch folder ($tmp) removed on exit, fail,
# which reports and ends the script, and need, which fails the script when
# an external tool it checks against is missing (scripts/setup.sh installs
# them all, so a missing one is a broken machine, never a reason to pass).
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The program file itself, also when $bin is a wrapper that runs it under an
# emulator (the armhf stage).
program_file() {
  if [ "$(head -c 4 "$bin" | od -An -c | tr -d ' ')" = '177ELF' ]; then
    echo "$bin"
  else
    grep -oE '/[^ "]*/vidrax' "$bin" | tail -1
  fi
}
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is needed (scripts/setup.sh installs it)"
  done
}

# Event waits for scripts that drive a running vidrax: each polls for what it
# waits for, so no step guesses how long the one before takes on a loaded
# machine. A process that ends first fails the script; a hang is left to the
# test's time-out.

# Waits until file $1 has a line matching the extended regex $2, written by
# process $3.
wait_for_text() {
  until grep -qE -- "$2" "$1" 2>/dev/null; do
    if ! kill -0 "$3" 2>/dev/null; then
      grep -qE -- "$2" "$1" 2>/dev/null && return 0
      fail "process $3 ended before '$2' appeared in $1: $(cat "$1" 2>/dev/null)"
    fi
    sleep 0.05
  done
}

# Waits until a thread of process $1 sleeps in the kernel function $2 (as
# /proc shows it), e.g. wait_for_partner: blocked opening a FIFO.
wait_in_kernel() {
  until grep -qx -- "$2" /proc/"$1"/task/*/wchan 2>/dev/null; do
    kill -0 "$1" 2>/dev/null || fail "process $1 ended before it waited in $2"
    sleep 0.05
  done
}

# Sends signal $1 (a number) to process $2 and waits until the process has
# taken it, so that signals sent in a row are never merged into one.
signal_taken() {
  kill -"$1" "$2" || fail "could not signal process $2"
  local pending
  while pending=$(sed -n 's/^ShdPnd:\s*//p' /proc/"$2"/status 2>/dev/null) && [ -n "$pending" ] &&
    (((0x$pending >> ($1 - 1)) & 1)); do
    sleep 0.01
  done
}

# A TCP port of 127.0.0.1 that is free now.
free_tcp_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until a local TCP socket on port $1 is in state $2 as /proc/net/tcp
# and tcp6 show it (0A listening, 01 established), checking that process $3
# is still running.
wait_for_tcp_state() {
  local hex
  hex=$(printf '%04X' "$1")
  until cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p=":$hex" -v s="$2" '
      index($2, p) == length($2) - 4 && $4 == s { found = 1 } END { exit !found }'; do
    kill -0 "$3" 2>/dev/null || fail "process $3 ended before port $1 reached state $2"
    sleep 0.05
  done
}

# Waits until a local UDP socket is bound to port $1 (/proc/net/udp, udp6),
# checking that process $2 is still running.
wait_for_udp_bound() {
  local hex
  hex=$(printf '%04X' "$1")
  until cat /proc/net/udp /proc/net/udp6 2>/dev/null | awk -v p=":$hex" '
      index($2, p) == length($2) - 4 { found = 1 } END { exit !found }'; do
    kill -0 "$2" 2>/dev/null || fail "process $2 ended before it bound UDP port $1"
    sleep 0.05
  done
}
