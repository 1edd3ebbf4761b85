#!/usr/bin/env bash
# Complex filter graphs: inputs bound by label or by kind, outputs mapped by
# label or bound automatically, and the set-up errors.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
pcm() { sox "$1" -t raw -e signed -b 16 -; }
# Expects status 1 and the exact message as the last line of stderr.
refused() {
  local want=$1; shift
  run "$@"
  local rc=$?
  [ "$rc" = 1 ] || fail "status $rc for $*"
  [ "$(tail -n 1 err)" = "$want" ] || fail "message for $*: $(cat err)"
}

sox -n -r 48000 -c 2 -b 16 st.wav synth 2 sine 440 sine 997 vol 0.5 2>/dev/null || fail "sox"
sox -n -r 44100 -c 1 -b 16 mono.wav synth 3 sine 660 2>/dev/null || fail "sox"

# One input split into two outputs: both equal the input.
run -i st.wav -filter_complex "[0:a]asplit[a][b]" -map "[a]" out1.wav -map "[b]" out2.wav || fail "asplit: $(cat err)"
cmp -s <(pcm out1.wav) <(pcm out2.wav) || fail "split outputs differ"
cmp -s <(pcm st.wav) <(pcm out1.wav) || fail "split output differs from the input"

# The same graph read from a script.
printf '[0:a]asplit[a][b]' >graph.txt
run -i st.wav -filter_complex_script graph.txt -map "[b]" s2.wav -map "[a]" s1.wav || fail "script: $(cat err)"
cmp -s <(pcm st.wav) <(pcm s2.wav) || fail "script output differs"

# Two inputs, each through its own chain, to two files with their own rates.
run -i st.wav -i mono.wav -filter_complex "[0:a]pan=mono|c0=0.5*FL+0.5*FR[m];[1:a]anull[n]" \
  -map "[m]" down.wav -map "[n]" copy.wav || fail "two inputs: $(cat err)"
[ "$(soxi -c down.wav)" = 1 ] && [ "$(soxi -r down.wav)" = 48000 ] || fail "down-mix format"
[ "$(soxi -s down.wav)" = 96000 ] || fail "down-mix has $(soxi -s down.wav) samples"
[ "$(soxi -r copy.wav)" = 44100 ] || fail "second chain rate $(soxi -r copy.wav)"
cmp -s <(pcm mono.wav) <(pcm copy.wav) || fail "second chain differs from its input"
pcm st.wav >st.raw && pcm down.wav >down.raw
python3 - <<'PY' || fail "down-mix values"
import struct
s = open("st.raw", "rb").read(); m = open("down.raw", "rb").read()
s = struct.unpack("<%dh" % (len(s) // 2), s); m = struct.unpack("<%dh" % (len(m) // 2), m)
assert len(m) * 2 == len(s)
assert all(abs(m[i] - (s[2 * i] + s[2 * i + 1]) / 2) <= 1 for i in range(len(m)))
PY

# Unlabelled inputs take the first idle audio streams in order; an
# unlabelled output goes to the first output file.
run -i mono.wav -i st.wav -filter_complex "anull[x];anull" -map "[x]" first.wav second.wav || fail "unlabelled: $(cat err)"
cmp -s <(pcm mono.wav) <(pcm first.wav) || fail "first unlabelled input is not file 0"
cmp -s <(pcm st.wav) <(pcm second.wav) || fail "second unlabelled input is not file 1"
run -i st.wav -filter_complex "anull" auto.wav || fail "automatic binding: $(cat err)"
[ "$(soxi -s auto.wav)" = 96000 ] || fail "automatic binding gave $(soxi -s auto.wav) samples"

# Video: a split feeds two files; a video and an audio chain feed one file.
head -c $((64 * 48 * 3 / 2 * 10)) /dev/urandom >v.yuv
run -f rawvideo -video_size 64x48 -pixel_format yuv420p -framerate 10 -i v.yuv \
  -filter_complex "[0:v]split[a][b]" -map "[a]" va.y4m -map "[b]" vb.y4m || fail "video split: $(cat err)"
cmp -s va.y4m vb.y4m || fail "video split outputs differ"
[ "$(grep -c FRAME va.y4m)" = 10 ] || fail "video split frame count"
run -f rawvideo -video_size 64x48 -pixel_format yuv420p -framerate 10 -i v.yuv -i st.wav \
  -filter_complex "[0:v]null[v];[1:a]anull[c]" -map "[v]" -map "[c]" -f framemd5 av.txt || fail "video+audio: $(cat err)"
[ "$(grep -c '^0,' av.txt)" = 10 ] && [ "$(grep -c '^1,' av.txt)" -gt 0 ] || fail "video+audio streams"

# -map_channel goes through pan: swapped channels, and a muted one.
run -i st.wav -map_channel 0.0.1 -map_channel 0.0.0 swap.wav || fail "map_channel swap: $(cat err)"
run -i st.wav -map_channel 0.0.1 -map_channel -1 mute.wav || fail "map_channel mute: $(cat err)"
pcm swap.wav >swap.raw && pcm mute.wav >mute.raw
python3 - <<'PY' || fail "map_channel values"
import struct
def load(n):
    d = open(n, "rb").read()
    return struct.unpack("<%dh" % (len(d) // 2), d)
s, w, m = load("st.raw"), load("swap.raw"), load("mute.raw")
assert len(w) == len(s) == len(m)
assert w[0::2] == s[1::2] and w[1::2] == s[0::2]
assert m[0::2] == s[1::2] and not any(m[1::2])
PY

# Set-up errors.
refused "Stream specifier 'v' in filtergraph description [0:v]null matches no streams." \
  -i st.wav -filter_complex "[0:v]null" x.wav
refused "Invalid file index 3 in filtergraph description [3:a]anull." -i st.wav -filter_complex "[3:a]anull" x.wav
refused "Filter Parsed_asplit_0 has an unconnected output" -i st.wav -filter_complex "[0:a]asplit[a][b]" -map "[a]" x.wav
refused "Output with label 'zz' does not exist in any defined filter graph, or was already used elsewhere." \
  -i st.wav -filter_complex "[0:a]anull[a]" -map "[zz]" x.wav
refused "Output with label 'a' does not exist in any defined filter graph, or was already used elsewhere." \
  -i st.wav -filter_complex "[0:a]anull[a]" -map "[a]" x.wav -map "[a]" y.wav
refused "Cannot find a matching stream for unlabeled input pad 0 on filter Parsed_anull_1" \
  -i st.wav -filter_complex "anull[a];anull[b]" -map "[a]" x.wav -map "[b]" y.wav
refused "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy cannot be used together." \
  -i st.wav -filter_complex "[0:a]anull[a]" -map "[a]" -c copy x.wav
grep -q "which is fed from a complex filtergraph" <(run -i st.wav -filter_complex "[0:a]anull[a]" -map "[a]" -af anull x.wav; cat err) ||
  fail "-af on a complex-graph stream accepted"
echo PASS
