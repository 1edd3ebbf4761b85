#!/bin/bash
# Copies one file with the urlcopy test tool (AVIOContext over the file
# protocol) and with cat, in the same run, and prints the time ratio.
# Usage: ioctx_vs_cat.sh PATH_TO_URLCOPY [SIZE_MB]
set -eu
COPY=$1
SIZE_MB=${2:-512}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_ioctx_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/in"
cat "$WORK/in" >/dev/null  # warm the page cache

now() { date +%s.%N; }
t0=$(now); cat "$WORK/in" >"$WORK/out_cat"; t1=$(now)
"$COPY" "$WORK/in" "$WORK/out_vx"; t2=$(now)
cmp -s "$WORK/out_cat" "$WORK/out_vx" || { echo "outputs differ" >&2; exit 1; }
awk -v a="$t0" -v b="$t1" -v c="$t2" -v mb="$SIZE_MB" 'BEGIN {
  cat = b - a; vx = c - b;
  printf "cat:     %8.3f s  %8.1f MB/s\n", cat, mb / cat;
  printf "urlcopy: %8.3f s  %8.1f MB/s\n", vx, mb / vx;
  printf "ratio urlcopy/cat: %.2f\n", vx / cat;
}'
