#!/bin/bash
# Copies real files and pipes between protocols with the urlcopy tool and
# checks the results with coreutils (cmp, md5sum, base64, head, tail).
# Usage: urlcopy_test.sh PATH_TO_URLCOPY
set -u
COPY=$1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_urlcopy.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FAILS=0

fail() {
  echo "FAIL: $*" >&2
  FAILS=$((FAILS + 1))
}

same() {  # same EXPECTED ACTUAL DESCRIPTION
  cmp -s "$1" "$2" || fail "$3"
}

head -c 3000000 /dev/urandom >"$WORK/big"
printf 'first part\n' >"$WORK/a"
head -c 70001 /dev/urandom >"$WORK/b"

# file, with and without the scheme
"$COPY" "$WORK/big" "file:$WORK/out1" || fail "file copy exits non-zero"
same "$WORK/big" "$WORK/out1" "file to file:"

# pipe: "-" is standard input and output; pipe:N a numbered descriptor
cat "$WORK/big" | "$COPY" - "$WORK/out2" || fail "stdin copy exits non-zero"
same "$WORK/big" "$WORK/out2" "standard input"
"$COPY" "$WORK/big" - >"$WORK/out3" || fail "stdout copy exits non-zero"
same "$WORK/big" "$WORK/out3" "standard output"
"$COPY" pipe:5 "pipe:6" 5<"$WORK/big" 6>"$WORK/out4" || fail "numbered pipes exit non-zero"
same "$WORK/big" "$WORK/out4" "numbered pipes"

# fd: the descriptor comes from the option, on a file and on a pipe
"$COPY" -i fd=7 fd: "$WORK/out5" 7<"$WORK/big" || fail "fd copy exits non-zero"
same "$WORK/big" "$WORK/out5" "fd: on a file"
cat "$WORK/big" | "$COPY" -i fd=0 fd: -o fd=8 fd: 8>"$WORK/out6" || fail "fd pipe copy exits non-zero"
same "$WORK/big" "$WORK/out6" "fd: on pipes"
"$COPY" fd:3 "$WORK/none" 2>"$WORK/err" && fail "fd:3 must be refused"
grep -q "Doesn't support pass file descriptor via URL, please set it via -fd {num}" "$WORK/err" ||
  fail "fd:3 message"

# concat and concatf
cat "$WORK/a" "$WORK/b" "$WORK/a" >"$WORK/ab"
"$COPY" "concat:$WORK/a|$WORK/b|$WORK/a" "$WORK/out7" || fail "concat exits non-zero"
same "$WORK/ab" "$WORK/out7" "concat"
printf '%s\n%s\n%s\n' "$WORK/a" "$WORK/b" "$WORK/a" >"$WORK/list"
"$COPY" "concatf:$WORK/list" "$WORK/out8" || fail "concatf exits non-zero"
same "$WORK/ab" "$WORK/out8" "concatf"

# subfile: bytes [start, end) of the inner URL
tail -c +1001 "$WORK/big" | head -c 499000 >"$WORK/range"
"$COPY" "subfile,,start,1000,end,500000,,:$WORK/big" "$WORK/out9" || fail "subfile exits non-zero"
same "$WORK/range" "$WORK/out9" "subfile"

# data: URLs, base64 and plain
"$COPY" "data:application/octet-stream;base64,$(base64 -w0 "$WORK/b")" "$WORK/out10" || fail "data exits non-zero"
same "$WORK/b" "$WORK/out10" "data: base64"
printf 'a b,c' >"$WORK/plain"
"$COPY" "data:,a%20b,c" "$WORK/out11" || fail "plain data exits non-zero"
same "$WORK/plain" "$WORK/out11" "data: percent-encoded"

# md5: the digest of what is written, against md5sum
"$COPY" "$WORK/big" "md5:$WORK/sum" || fail "md5 exits non-zero"
want=$(md5sum <"$WORK/big" | cut -d' ' -f1)
[ "$(cat "$WORK/sum")" = "$want" ] || fail "md5 digest $(cat "$WORK/sum") != $want"
[ "$("$COPY" "$WORK/a" md5:)" = "$(md5sum <"$WORK/a" | cut -d' ' -f1)" ] || fail "md5 to standard output"

# tee, async and cache
"$COPY" "$WORK/big" "tee:$WORK/t1|$WORK/t2" || fail "tee exits non-zero"
same "$WORK/big" "$WORK/t1" "tee first"
same "$WORK/big" "$WORK/t2" "tee second"
"$COPY" "async:$WORK/big" "$WORK/out12" || fail "async exits non-zero"
same "$WORK/big" "$WORK/out12" "async"
cat "$WORK/big" | "$COPY" cache:pipe:0 "$WORK/out13" || fail "cache exits non-zero"
same "$WORK/big" "$WORK/out13" "cache over a pipe"

# White and black lists
"$COPY" -w file "concat:$WORK/a|$WORK/b" "$WORK/none" 2>"$WORK/err" && fail "whitelist must refuse concat"
grep -q "Protocol 'concat' not on whitelist 'file'!" "$WORK/err" || fail "whitelist message"
"$COPY" "concat:$WORK/a|pipe:0" "$WORK/none" 2>"$WORK/err" </dev/null && fail "concat must refuse pipe"
grep -q "Protocol 'pipe' not on whitelist 'concat,file,subfile'!" "$WORK/err" || fail "default whitelist message"
"$COPY" -b file "$WORK/a" "$WORK/none" 2>"$WORK/err" && fail "blacklist must refuse file"
grep -q "Protocol 'file' on blacklist 'file'!" "$WORK/err" || fail "blacklist message"
"$COPY" "subfile,,start,1,size,2,,:$WORK/a" "$WORK/none" 2>"$WORK/err" && fail "bad subfile key"
grep -q "Key 'size' not found." "$WORK/err" || fail "subfile key message"
"$COPY" "nosuch:x" "$WORK/none" 2>"$WORK/err" && fail "unknown protocol"
grep -q "Protocol not found" "$WORK/err" || fail "unknown protocol message: $(cat "$WORK/err")"

if [ "$FAILS" -ne 0 ]; then
  echo "$FAILS check(s) failed" >&2
  exit 1
fi
echo "urlcopy: all checks passed"
