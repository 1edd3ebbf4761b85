#!/usr/bin/env bash
# The audio file formats through the program: a FLAC file from the flac
# tool decodes to the samples flac -d gives; a WAV encodes to FLAC (file and
# pipe) and to Ogg FLAC that the flac tool verifies; MP3 and Ogg copies read
# back in the tools.
set -u
. "$(dirname "$0")/common.sh"
need sox flac cmp lame mediainfo ogginfo oggenc
cd "$tmp" || fail "no scratch folder"
sox -n -r 44100 -c 2 -b 16 in.wav synth 1 sine 440 pinknoise gain -6 || fail "sox"
sox in.wav -t raw in.raw || fail "sox raw"

flac -s -f -5 in.wav -o tool.flac || fail "flac"
"$bin" -v error -i tool.flac -f s16le -y dec.raw || fail "decoding tool.flac"
cmp -s dec.raw in.raw || fail "decoded FLAC differs from the input"

"$bin" -v error -i in.wav -c:a flac -compression_level 8 -y ours.flac || fail "encoding FLAC"
flac -t -s ours.flac || fail "flac -t refuses our file"
"$bin" -v error -i in.wav -c:a flac -f flac - >pipe.flac || fail "encoding FLAC to a pipe"
flac -t -s pipe.flac 2>/dev/null || fail "flac -t refuses our piped file"
"$bin" -v error -i in.wav -c:a flac -y ours.oga || fail "encoding Ogg FLAC"
flac -t -s --ogg ours.oga 2>/dev/null || fail "flac -t refuses our Ogg FLAC"
info=$(ogginfo ours.oga 2>&1)
grep -qiE "warning|error" <<<"$info" && fail "ogginfo: $info"

lame --quiet -V 4 in.wav in.mp3 || fail "lame"
"$bin" -v error -i in.mp3 -c copy -y copy.mp3 || fail "copying MP3"
[ "$(mediainfo --Inform='Audio;%Duration% %FrameCount%' copy.mp3)" = \
  "$(mediainfo --Inform='Audio;%Duration% %FrameCount%' in.mp3)" ] || fail "MP3 copy: mediainfo disagrees"

oggenc -Q in.wav -o in.ogg || fail "oggenc"
"$bin" -v error -i in.ogg -c copy -y copy.ogg || fail "copying Ogg Vorbis"
info=$(ogginfo copy.ogg 2>&1)
grep -qiE "warning|error" <<<"$info" && fail "ogginfo on our copy: $info"
exit 0
