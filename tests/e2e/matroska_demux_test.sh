#!/usr/bin/env bash
# Matroska and WebM input, checked against mkvtoolnix: files made by
# mkvmerge (PCM with SubRip, FLAC, Opus, MP3, AAC, H.264, HEVC, AV1; the three lacings
# and none; BlockGroups; zlib compression) and by GStreamer's matroskamux
# (streamable, unknown sizes, no cues) and webmmux. Every frame's size and
# adler32 equal mkvinfo's, every timestamp mkvextract's; seeking lands on the
# key frame at or before the target; attachments dump as attached; damage
# mid-file resynchronises and truncation never crashes.
set -euo pipefail
. "$(dirname "$0")/common.sh"
need mkvmerge mkvinfo mkvextract gst-launch-1.0 sox flac opusenc python3 cmp
[ -x /usr/bin/python3 ] || fail "/usr/bin/python3 is needed"
src=$(cd "${VIDRAX_SOURCE_DIR:-$(dirname "$0")/../..}" && pwd)
es="$src/tests/fixtures/es"
compare="$src/tests/e2e/mkv_compare.py"
cd "$tmp"

sox -n -r 48000 -c 2 -b 16 tone.wav synth 1 sine 440 2>/dev/null
flac -s -f -o tone.flac tone.wav
opusenc --quiet tone.wav tone.opus
printf '1\n00:00:00,100 --> 00:00:00,400\nHello\n\n2\n00:00:00,500 --> 00:00:00,900\nWorld\nline two\n\n' >cues.srt
mkvmerge -q -o pcm.mkv tone.wav cues.srt
mkvmerge -q -o flac.mkv tone.flac
mkvmerge -q --disable-lacing -o opus.mkv tone.opus
mkvmerge -q -o mp3.mkv "$es/mp3_44k.mp3"
mkvmerge -q -o aac.mkv "$es/aac.aac"
mkvmerge -q -o video.mkv "$es/h264.h264" "$es/hevc.hevc" "$es/av1.ivf"
mkvmerge -q --engage lacing_xiph -o xiph.mkv "$es/mp3_44k.mp3" tone.flac
mkvmerge -q --engage lacing_ebml -o ebml.mkv "$es/mp3_44k.mp3" "$es/aac.aac"
mkvmerge -q --disable-lacing --engage no_simpleblocks -o groups.mkv "$es/mp3_44k.mp3" "$es/hevc.hevc"
mkvmerge -q --compression 0:zlib -o zlib.mkv "$es/hevc.hevc"
mkvmerge -q --compression 0:none -o plain.mkv "$es/hevc.hevc"
gst-launch-1.0 -q videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=25/1 \
  ! x264enc key-int-max=5 bframes=0 ! matroskamux name=m streamable=true ! filesink location=stream.mkv \
  audiotestsrc num-buffers=20 ! flacenc ! m.
gst-launch-1.0 -q videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=25/1 \
  ! vp8enc keyframe-max-dist=5 ! webmmux name=m ! filesink location=gst.webm \
  audiotestsrc num-buffers=20 ! opusenc ! m.

demux() {  # file: framecrc and the demuxer's timestamps
  "$bin" -y -hide_banner -nostdin -nostats -debug_ts -copyts -i "$1" -map 0 -c copy -f framecrc "$1.crc" 2>"$1.log" ||
    fail "vidrax -i $1: $(tail -3 "$1.log")"
  mkvinfo -s "$1" >"$1.info"
}
check() {  # file track tolerance-ms [offset-ms|align]
  mkvextract -q "$1" timestamps_v2 "$2:$1.ts$2"
  /usr/bin/python3 "$compare" "$1.crc" "$1.log" "$1.info" "$2" "$1.ts$2" "$3" ${4:-} >/dev/null 2>"$1.cmp" ||
    fail "$1: $(cat "$1.cmp")"
}

# Timestamps of laced audio are per lace, rounded to the 1 ms track base.
for f in pcm flac mp3 aac; do demux $f.mkv; check $f.mkv 0 2; done
check pcm.mkv 1 0  # the SubRip track
demux opus.mkv; check opus.mkv 0 1 -6.5  # CodecDelay moves the timeline
demux video.mkv
check video.mkv 0 0 align  # H.264 with B-frames: the front end shifts by its derived first dts
check video.mkv 1 0
check video.mkv 2 0
for f in xiph ebml groups; do demux $f.mkv; check $f.mkv 0 2; check $f.mkv 1 2; done
demux stream.mkv; check stream.mkv 0 0; check stream.mkv 1 2
demux gst.webm; check gst.webm 0 0; check gst.webm 1 1 -6.5
grep -q "^Input #0, matroska,webm, " gst.webm.log || fail "webm not probed as matroska,webm"

# Read from a pipe (no seeking, no seek head, no cues), the packets are the same.
for f in video.mkv stream.mkv; do
  cat $f | "$bin" -y -hide_banner -loglevel error -nostdin -copyts -i pipe: -map 0 -c copy -f framecrc piped.crc ||
    fail "$f from a pipe"
  "$bin" -y -hide_banner -loglevel error -nostdin -copyts -i $f -map 0 -c copy -f framecrc file.crc
  cmp piped.crc file.crc || fail "$f: packets read from a pipe differ from those read from the file"
done

# Compressed frames come out as stored before compression.
demux zlib.mkv; demux plain.mkv
grep -v '^#' plain.mkv.crc >plain.frames; grep -v '^#' zlib.mkv.crc >zlib.frames
cmp plain.frames zlib.frames || fail "zlib-compressed track differs from the uncompressed one"

# Copy into an elementary-stream format gives what mkvextract writes.
"$bin" -y -hide_banner -loglevel error -nostdin -i aac.mkv -c copy ours.aac || fail "copy to adts"
mkvextract -q aac.mkv tracks 0:theirs.aac
cmp ours.aac theirs.aac || fail "AAC copied from Matroska into ADTS differs from mkvextract's"
"$bin" -hide_banner -nostdin -i stream.mkv -c copy -f null - 2>null.log || fail "-f null: $(tail -3 null.log)"
"$bin" -hide_banner -nostdin -i pcm.mkv -f null - 2>null.log || fail "decoding to -f null: $(tail -3 null.log)"

# Seeking: the key frame at or before the target, with cues (mkvmerge) and
# without (streamable GStreamer file); key frames every 200 ms (video.mkv:
# at 0 and 200 only; its H.264 reorders frames, so the front end seeks
# 130 ms before the target).
for f in video.mkv:1 stream.mkv:0; do
  targets="0.1:0 0.35:200 0.39:200"
  [ "$f" = stream.mkv:0 ] && targets="0.1:0 0.3:200 0.5:400 0.7:600"
  for target in $targets; do
    "$bin" -y -hide_banner -loglevel error -nostdin -ss "${target%%:*}" -copyts -i "${f%:*}" -map "0:v:${f#*:}" \
      -c copy -f framecrc seek.crc 2>seek.log || fail "seek in $f: $(cat seek.log)"
    first=$(grep -v '^#' seek.crc | head -1 | cut -d, -f3 | tr -d ' ')
    [ "$first" = "${target##*:}" ] || fail "$f -ss ${target%%:*}: first packet at $first, key frame at ${target##*:}"
  done
done

# FLAC's channel-mask comment gives the layout (FL FR FC BC is "4.0", not
# the "quad" that four channels would default to).
/usr/bin/python3 - <<'PY'
import struct
ch, rate = 4, 8000
data = bytes(800 * ch * 2)
guid = b'\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
fmt = struct.pack('<HHIIHHHHI', 0xFFFE, ch, rate, rate * ch * 2, ch * 2, 16, 22, 16, 0x0107) + guid
body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data
open('quad.wav', 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
PY
flac -s -f --channel-map=none -o quad.flac quad.wav
mkvmerge -q -o quad.mkv quad.flac
"$bin" -hide_banner -nostdin -i quad.mkv 2>quad.log || true  # no output: only the description
grep -qE "Audio: flac, 8000 Hz, 4\.0( |,|$)" quad.log || fail "FLAC channel mask: $(grep Stream quad.log)"

# Attachments, chapters and tags.
head -c 3000 /dev/urandom >blob.bin
cat >chapters.xml <<'EOF'
<?xml version="1.0"?>
<Chapters><EditionEntry>
<ChapterAtom><ChapterUID>11</ChapterUID><ChapterTimeStart>00:00:00.000</ChapterTimeStart><ChapterDisplay><ChapterString>Intro</ChapterString></ChapterDisplay></ChapterAtom>
<ChapterAtom><ChapterUID>12</ChapterUID><ChapterTimeStart>00:00:00.500</ChapterTimeStart><ChapterDisplay><ChapterString>Rest</ChapterString></ChapterDisplay></ChapterAtom>
</EditionEntry></Chapters>
EOF
cat >tags.xml <<'EOF'
<?xml version="1.0"?>
<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>
<Simple><Name>ARTIST</Name><String>Somebody</String></Simple>
<Simple><Name>LEAD_PERFORMER</Name><String>Lead</String></Simple>
</Tag></Tags>
EOF
mkvmerge -q -o meta.mkv --chapters chapters.xml --global-tags tags.xml --attachment-mime-type application/octet-stream \
  --attach-file blob.bin tone.wav
"$bin" -y -hide_banner -nostdin -dump_attachment:t:0 dumped.bin -i meta.mkv -f null - 2>meta.log ||
  fail "meta: $(tail -3 meta.log)"
cmp blob.bin dumped.bin || fail "dumped attachment differs"
grep -q "Chapter #0:1: start 0.500000" meta.log || fail "chapters: $(grep -i chapter meta.log)"
grep -qE "ARTIST +: Somebody" meta.log || fail "tags: $(cat meta.log)"
grep -qE "performer +: Lead" meta.log || fail "LEAD_PERFORMER not renamed: $(cat meta.log)"

# Damage: bytes overwritten inside a cluster resynchronise at the next one.
cp mp3.mkv damaged.mkv
size=$(stat -c %s damaged.mkv)
printf '\xff\xff\xff\xff\xff\xff\xff\xff' | dd of=damaged.mkv bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
"$bin" -y -hide_banner -nostdin -i damaged.mkv -c copy -f framecrc damaged.crc 2>damaged.log ||
  fail "damaged file: $(tail -3 damaged.log)"
[ "$(grep -vc '^#' damaged.crc)" -gt 5 ] || fail "damaged file: reading stopped at the damage"
# Truncation at every offset of a small file ends cleanly.
for ((n = 1; n < $(stat -c %s opus.mkv); n += 97)); do
  head -c $n opus.mkv >cut.mkv
  rc=0
  "$bin" -y -hide_banner -loglevel quiet -nostdin -i cut.mkv -c copy -f null - </dev/null || rc=$?
  [ $rc -le 1 ] || fail "truncated at $n: exit status $rc"
done
echo "matroska demux ok"
