#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays each target's committed
# corpus, then fuzzes it for a fixed number of runs from a fixed seed, so the
# outcome is the same on every machine. Any crash, leak, undefined
# behaviour, out-of-memory or time-out fails the run. Long fuzzing sessions
# are run by hand (FUZZ_RUNS, FUZZ_SEED and FUZZ_TIMEOUT override the
# defaults; FUZZ_TARGETS limits the run to some targets by name).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${FUZZ_RUNS:-30000}
# Targets whose every run converts pictures or builds filters get fewer runs,
# so the whole smoke run stays within a couple of minutes on two cores; the
# transport stream target re-detects the packet size at every lost sync.
declare -A target_runs=([scale]=3000 [resample]=4000 [graph]=12000 [mpegts]=2000 [matroska]=15000)
seed=${FUZZ_SEED:-1}
timeout=${FUZZ_TIMEOUT:-25}
build="$root/build-fuzz"
shopt -s nullglob
targets=("$root"/fuzz/*_fuzz.cpp)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 1; fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVIDRAX_FUZZ=ON -DVIDRAX_TESTS=OFF -DVIDRAX_BENCH=OFF >/dev/null
ninja -C "$build" ${FUZZ_JOBS:+-j"$FUZZ_JOBS"}

# Undefined behaviour is fatal in the build already; these make every report
# carry a stack and keep leak checking on.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1
artifacts="$build/fuzz-artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
common=(-timeout="$timeout" -rss_limit_mb=2048 -malloc_limit_mb=2048 -error_exitcode=77 -timeout_exitcode=78
  -artifact_prefix="$artifacts/")
# The same mutations on every run: no re-reading of the corpus directory on
# a timer, no address randomisation, and no dictionary taken from compared
# values (heap addresses and the wall clock, which the date parser reads,
# would steer the mutations differently on every run). Sessions run by hand
# without these flags mutate more cleverly.
fixed=(-reload=0 -use_cmp=0)
norandom=(setarch "$(uname -m)" -R)

fail() {
  echo "FAIL fuzz_$1 ($2); the failing input is kept in $artifacts" >&2
  tail -n 60 "$3" >&2
  exit 1
}

for src in "${targets[@]}"; do
  name=$(basename "$src" _fuzz.cpp)
  [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]] && continue
  bin="$build/fuzz/fuzz_$name"
  corpus="$root/fuzz/corpus/$name"
  seeds=("$corpus"/*)
  if [ ${#seeds[@]} -eq 0 ]; then echo "fuzz_$name has no corpus in $corpus" >&2; exit 1; fi
  log="$artifacts/$name.log"
  start=$SECONDS
  # Every committed input (the regression inputs among them) runs once on
  # its own, whatever the fuzzing below does.
  "${norandom[@]}" "$bin" "${common[@]}" "${seeds[@]}" >"$log" 2>&1 || fail "$name" "corpus replay" "$log"
  n=${FUZZ_RUNS:-${target_runs[$name]:-$runs}}
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  "${norandom[@]}" "$bin" "${common[@]}" "${fixed[@]}" -seed="$seed" -runs="$n" "$work" >>"$log" 2>&1 || fail "$name" "seed $seed, $n runs" "$log"
  rm -rf "$work"
  echo "fuzz_$name: ${#seeds[@]} inputs replayed, $n runs from seed $seed, $((SECONDS - start))s"
done
