#!/usr/bin/env bash
# "channelsplit", "channelmap", "join" and "amerge" against sox's remix and
# -M on the same inputs: channel routing is sample for sample; help and bad
# values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi cmp
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
same() { sox "$1" -t raw got.raw && cmp -s got.raw "$2"; }

sox -D -n -r 8000 -c 1 -b 16 m1.wav synth 0.3 sine 440 vol 0.5 2>/dev/null || fail "sox"
sox -D -n -r 8000 -c 1 -b 16 m2.wav synth 0.3 sine 300 vol 0.5 2>/dev/null || fail "sox"
sox -D -n -r 8000 -c 1 -b 16 m3.wav synth 0.3 square 200 vol 0.3 2>/dev/null || fail "sox"
sox -M m1.wav m2.wav m3.wav three.wav && sox -M m1.wav m2.wav st.wav || fail "sox -M"

# Three channels in a WAV file without a mask are taken as 2.1.
# channelsplit: every channel its own mono output, or only those asked for.
run -i three.wav -filter_complex "channelsplit=channel_layout=2.1[a][b][c]" -map "[a]" a.wav -map "[b]" b.wav \
  -map "[c]" c.wav || fail "channelsplit: $(cat err)"
for x in a:1 b:2 c:3; do
  sox three.wav -t raw want.raw remix ${x#*:} && [ "$(soxi -c ${x%:*}.wav)" = 1 ] && same ${x%:*}.wav want.raw ||
    fail "channelsplit output ${x%:*}"
done
run -i three.wav -filter_complex "channelsplit=channel_layout=2.1:channels=LFE" lfe.wav || fail "channels=LFE: $(cat err)"
sox three.wav -t raw want.raw remix 3 && same lfe.wav want.raw || fail "channelsplit channels=LFE"

# channelmap by position, by name, with a layout, and without a map.
while read -r line; do
  ours=${line%% => *} remix=${line#* => }
  run -i three.wav -af "$ours" out.wav || fail "$ours: $(cat err)"
  sox three.wav -t raw want.raw remix $remix && same out.wav want.raw || fail "$ours differs from remix $remix"
done <<'CASES'
channelmap=map=1|0 => 2 1
channelmap=map=LFE-FL|FL-FR => 3 1
channelmap=map=2|2|0|1:channel_layout=quad => 3 3 1 2
channelmap=channel_layout=stereo => 1 2
CASES

# join: inputs side by side, by identity or by map.
run -i m1.wav -i m2.wav -filter_complex join j.wav || fail "join: $(cat err)"
sox -M m1.wav m2.wav -t raw want.raw && same j.wav want.raw || fail "join"
run -i m1.wav -i m2.wav -i m3.wav -filter_complex "join=inputs=3:channel_layout=3.0:map=2.0-FL|0.0-FR|1.0-FC" j3.wav ||
  fail "join map: $(cat err)"
sox -M m3.wav m1.wav m2.wav -t raw want.raw && same j3.wav want.raw || fail "join with a map"
run -i st.wav -i m3.wav -filter_complex "join=channel_layout=3.0:map=0.FR-FL|0.FL-FR|1.0-FC" j4.wav ||
  fail "join by name: $(cat err)"
sox -M m2.wav m1.wav m3.wav -t raw want.raw && same j4.wav want.raw || fail "join with channel names"

# amerge: overlapping inputs side by side (with a warning); distinct ones in
# the order of their combined layout, whatever the input order.
run -i m1.wav -i m2.wav -filter_complex amerge a2.wav || fail "amerge: $(cat err)"
sox -M m1.wav m2.wav -t raw want.raw && same a2.wav want.raw || fail "amerge of two monos"
"$bin" -hide_banner -nostdin -y -i m1.wav -i m2.wav -filter_complex amerge a2.wav 2>&1 </dev/null |
  grep -qF "Input channel layouts overlap: output layout will be determined by the number of distinct input channels" ||
  fail "no overlap warning"
run -i m3.wav -i st.wav -filter_complex "[0:a][1:a]amerge" a3.wav || fail "amerge mono+stereo: $(cat err)"
sox -M m1.wav m2.wav m3.wav -t raw want.raw && [ "$(soxi -c a3.wav)" = 3 ] && same a3.wav want.raw ||
  fail "amerge of FC and FL+FR is not FL FR FC"

for f in channelsplit channelmap join amerge; do "$bin" -hide_banner -h filter=$f >help_$f 2>&1 || fail "help $f"; done
grep -qF "Channels to extract." help_channelsplit && grep -qF "Output channel layout." help_channelmap &&
  grep -qF "input_stream.input_channel-output_channel" help_join && grep -qF "specify the number of inputs" help_amerge ||
  fail "help texts"

# Bad values: one input through -af, two through -filter_complex.
while read -r line; do
  args=${line%% => *} message=${line#* => }
  run -i m1.wav -af "$args" bad.wav && fail "$args accepted"
  grep -qF -- "$message" err || fail "$args message: $(cat err)"
done <<'CASES'
channelsplit=channel_layout=mono:channels=BC => Channel name 'BC' not present in channel layout 'mono'
channelmap=map=BC => input channel 'BC' not available from input layout 'mono'
channelmap=map=0|1:channel_layout=mono => Output channel layout mono does not match the number of channels mapped 2.
channelmap=map=x-y => Failed to parse channel map entry 'x-y'.
channelmap => Output channel layout is not set and cannot be guessed from the maps.
CASES
while read -r line; do
  args=${line%% => *} message=${line#* => }
  run -i m1.wav -i m2.wav -filter_complex "$args" bad.wav && fail "$args accepted"
  grep -qF -- "$message" err || fail "$args message: $(cat err)"
done <<'CASES'
join=map=5.0-FL => Input stream index 5 in map entry '5.0-FL' out of range.
join=map=0.0-BC => The channel 'BC' is not present in the output layout.
join=map=0.0 => Invalid map entry '0.0'.
join=map=0.BC-FL => Requested channel is not present in input stream #0.
amerge=inputs=0 => out of range
CASES
exit 0
