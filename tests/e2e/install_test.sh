#!/usr/bin/env bash
# `cmake --install` lays the program out as Debian expects (program, manual
# page, preset folder, bash completion), and the installed preset works.
set -u
. "$(dirname "$0")/common.sh"
need cmake sox soxi
build=$(cd "$(dirname "$(program_file)")/.." && pwd)
cmake --install "$build" --prefix "$tmp/usr" >"$tmp/install.log" 2>&1 || fail "install: $(cat "$tmp/install.log")"
for f in bin/vidrax share/man/man1/vidrax.1.gz share/vidrax/cd.vxpreset share/bash-completion/completions/vidrax \
  share/doc/vidrax/copyright share/doc/vidrax/changelog.gz; do
  [ -s "$tmp/usr/$f" ] || fail "not installed: $f"
done

# -apre cd with -ar and -ac makes CD audio of anything.
sox -n -r 48000 -c 1 -b 24 "$tmp/in.wav" synth 0.1 sine 440
VIDRAX_DATADIR="$tmp/usr/share/vidrax" "$bin" -nostdin -v error -i "$tmp/in.wav" -apre cd -ar 44100 -ac 2 -y "$tmp/out.wav" ||
  fail "-apre cd failed"
[ "$(soxi -r "$tmp/out.wav") $(soxi -c "$tmp/out.wav") $(soxi -b "$tmp/out.wav")" = "44100 2 16" ] ||
  fail "the cd preset gave $(soxi "$tmp/out.wav")"

# The completion offers the program's own words.
bash -c '. "$1"; COMP_WORDS=("$2" -filter_comp); COMP_CWORD=1; _vidrax; echo "${COMPREPLY[*]}"' _ \
  "$tmp/usr/share/bash-completion/completions/vidrax" "$bin" >"$tmp/words"
grep -qw -- -filter_complex "$tmp/words" || fail "completion of -filter_comp gave: $(cat "$tmp/words")"
echo "installed layout, preset and completion work"
