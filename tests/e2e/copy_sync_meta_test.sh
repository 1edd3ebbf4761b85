#!/usr/bin/env bash
# Stream copy with -shortest and -frames (the lock-step queue), metadata,
# chapter, program and disposition maps, unused-option warnings, and the
# -benchmark memory line.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3 cmp
cd "$tmp" || exit 1

# 8 kHz mono: 2048-sample packets, so the expected counts are exact.
sox -n -r 8000 -c 1 -b 16 long.wav synth 3 sine 440 || fail "sox could not make the sample"
sox -n -r 8000 -c 1 -b 16 short.wav synth 1 sine 660 || fail "sox could not make the sample"

run() {
  local want=$1
  shift
  "$bin" -hide_banner -nostdin -y "$@" >out.txt 2>err.txt </dev/null
  local rc=$?
  [ $rc -eq "$want" ] || fail "vidrax $* exited with $rc, not $want: $(cat err.txt)"
}
has() { grep -qF -- "$1" err.txt || fail "missing '$1' in: $(cat err.txt)"; }
hasnt() { ! grep -qF -- "$1" err.txt || fail "unexpected '$1' in: $(cat err.txt)"; }

# -frames on a copied audio stream: exactly that many packets.
run 0 -i long.wav -c copy -frames:a 3 f3.wav
[ "$(soxi -s f3.wav)" = 6144 ] || fail "-frames:a 3 gave $(soxi -s f3.wav) samples"
sox long.wav -t raw ref.raw trim 0 6144s
sox f3.wav -t raw got.raw
cmp -s ref.raw got.raw || fail "-frames:a 3: sample data differs"
# Unspecific -frames on audio warns about -vframes.
run 0 -i long.wav -c copy -frames 2 f2.wav
has "Applying unspecific -frames to non video streams, maybe you meant -vframes ?"
[ "$(soxi -s f2.wav)" = 4096 ] || fail "-frames 2 gave $(soxi -s f2.wav) samples"

# -shortest: the longer stream stops where the shorter one ends; packets
# of the longer stream that reach past that end are not written.
run 0 -i long.wav -i short.wav -map 0 -map 1 -c copy -shortest -f framecrc sh.txt
[ "$(grep -c '^0,' sh.txt)" = 3 ] || fail "-shortest kept $(grep -c '^0,' sh.txt) packets of the long stream"
[ "$(grep -c '^1,' sh.txt)" = 4 ] || fail "-shortest kept $(grep -c '^1,' sh.txt) packets of the short stream"
run 0 -i long.wav -i short.wav -map 0 -map 1 -c copy -f framecrc all.txt
[ "$(grep -c '^0,' all.txt)" = 12 ] || fail "without -shortest the long stream has $(grep -c '^0,' all.txt) packets"
# The streams still interleave in time order under the queue.
awk -F, '/^[01],/ { gsub(/ /, "", $2); if ($2 + 0 < last[$1]) bad = 1; last[$1] = $2 + 0 } END { exit bad }' sh.txt ||
  fail "timestamps go backwards under -shortest"

# Global metadata goes into the WAV LIST INFO chunk and is read back.
run 0 -i long.wav -metadata title=Tone -metadata artist=Bob -c copy tagged.wav
grep -q 'INAMTone\|INAM' tagged.wav || fail "no INAM in the LIST INFO chunk"
python3 - tagged.wav <<'PY' || fail "LIST INFO lacks the tags"
import struct, sys
d = open(sys.argv[1], 'rb').read()
i = d.find(b'LIST')
assert i > 0 and d[i + 8:i + 12] == b'INFO'
end = i + 8 + struct.unpack('<I', d[i + 4:i + 8])[0]
p, tags = i + 12, {}
while p + 8 <= end:
    k, n = d[p:p + 4], struct.unpack('<I', d[p + 4:p + 8])[0]
    tags[k] = d[p + 8:p + 8 + n].rstrip(b'\0')
    p += 8 + n + (n & 1)
assert tags[b'INAM'] == b'Tone' and tags[b'IART'] == b'Bob', tags
PY
# Default copying keeps the input's global tags; -map_metadata -1 drops them.
run 0 -i tagged.wav -c copy -f framecrc d.txt
grep -A3 '^Output #0' err.txt | grep -q 'title *: Tone' || fail "global metadata not copied by default"
run 0 -i tagged.wav -map_metadata -1 -c copy -f framecrc d.txt
grep -A3 '^Output #0' err.txt | grep -q 'title' && fail "-map_metadata -1 still copied the title"
# From a second input, to the global and to the stream side.
run 0 -i long.wav -i tagged.wav -map 0 -map_metadata 1 -c copy -f framecrc d.txt
grep -A3 '^Output #0' err.txt | grep -q 'artist *: Bob' || fail "-map_metadata 1 did not copy the tags"
run 0 -i long.wav -i tagged.wav -map 0 -map_metadata:s:a 1:g -c copy -f framecrc d.txt
sed -n '/^Output #0/,$p' err.txt | grep -A3 'Stream #0:0' | grep -q 'title *: Tone' ||
  fail "-map_metadata:s:a 1:g did not reach the stream"
# Errors in the specifiers.
run 1 -i long.wav -map_metadata 5 -c copy -f framecrc d.txt
has "Invalid input file index 5 while processing metadata maps"
run 1 -i long.wav -map_metadata:x 0 -c copy -f framecrc d.txt
has "Invalid metadata type x."
run 1 -i long.wav -map_metadata 0:s:v -c copy -f framecrc d.txt
has "Stream specifier v does not match  any streams."
run 1 -i long.wav -metadata title -c copy -f framecrc d.txt
has "No '=' character in metadata string title."
run 1 -i long.wav -metadata:c:0 title=x -c copy -f framecrc d.txt
has "Invalid chapter index 0 in metadata specifier."

# Programs and dispositions.
run 0 -i long.wav -program title=Main:st=0 -metadata:p:0 service=Svc -disposition:a dub+forced -c copy -f framecrc p.txt
has "Program 1"
has "title           : Main"
has "service         : Svc"
has "(dub) (forced)"
run 1 -i long.wav -program title=Main:bogus=1 -c copy -f framecrc p.txt
has "Unknown program key bogus."
run 1 -i long.wav -program nothing -c copy -f framecrc p.txt
has "No '=' character in program string nothing."
run 1 -i long.wav -disposition:a nonsense -c copy -f framecrc p.txt
has "Error setting output stream dispositions"

# Chapters: a WAV with two cue points and labels, written here.
python3 - <<'PY' || fail "could not write the cue sample"
import struct
rate, n = 8000, 16000
data = b'\0\0' * n
fmt = struct.pack('<HHIIHH', 1, 1, rate, rate * 2, 2, 16)
cue = struct.pack('<I', 2) + b''.join(struct.pack('<II4sIII', i + 1, 0, b'data', 0, 0, off)
                                      for i, off in enumerate((0, 8000)))
def labl(i, t):
    t = t + b'\0'
    body = struct.pack('<I', i) + t + (b'\0' if len(t) & 1 else b'')
    return b'labl' + struct.pack('<I', 4 + len(t)) + body
adtl = b'adtl' + labl(1, b'One') + labl(2, b'Two')
chunks = (b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'cue ' + struct.pack('<I', len(cue)) + cue +
          b'LIST' + struct.pack('<I', len(adtl)) + adtl + b'data' + struct.pack('<I', len(data)) + data)
open('cue.wav', 'wb').write(b'RIFF' + struct.pack('<I', 4 + len(chunks)) + b'WAVE' + chunks)
PY
run 0 -i cue.wav -c copy -f framecrc c.txt
sed -n '/^Output #0/,$p' err.txt | grep -q 'Chapter #0:1' || fail "chapters not copied: $(cat err.txt)"
sed -n '/^Output #0/,$p' err.txt | grep -q 'title *: Two' || fail "chapter titles not copied"
run 0 -i cue.wav -map_chapters -1 -c copy -f framecrc c.txt
sed -n '/^Output #0/,$p' err.txt | grep -q 'Chapter #' && fail "-map_chapters -1 still copied chapters"
run 0 -i cue.wav -map_metadata:c:1 0:g -metadata:c:0 title=First -c copy -f framecrc c.txt
sed -n '/^Output #0/,$p' err.txt | grep -q 'title *: First' || fail "-metadata:c:0 did not reach the chapter"
run 1 -i cue.wav -map_chapters 3 -c copy -f framecrc c.txt
has "Invalid input file index 3 in chapter mapping."
run 0 -i cue.wav -t 0.5 -c copy -f framecrc c.txt
sed -n '/^Output #0/,$p' err.txt | grep -q 'Chapter #0:1' && fail "-t 0.5 kept the chapter that starts at 1 s"

# Codec options no stream took: a warning, and the run goes on.
run 0 -i long.wav -b:v 1000 -c copy w.wav
has "Codec AVOption b (set bitrate (in bits/s)) has not been used for any stream."
run 0 -i long.wav -b:a 1000 -c copy w.wav
hasnt "has not been used for any stream"
run 0 -flags:v +bitexact -i long.wav -c copy w.wav
has "Codec AVOption flags () specified for input file #0 (long.wav) has not been used for any stream."

# -benchmark reports the peak memory at the end.
run 0 -benchmark -i long.wav -c copy b.wav
grep -qE '^bench: maxrss=[0-9]+kB$' err.txt || fail "no maxrss line: $(cat err.txt)"
exit 0
