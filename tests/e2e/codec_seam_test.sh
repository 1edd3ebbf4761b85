#!/usr/bin/env bash
# The shipped program carries no test codecs: the registry's test hook has
# no definition in it, and no test codec's name is in the binary.
set -euo pipefail
. "$(dirname "$0")/common.sh"
need nm
vidrax=$(program_file)
nm -C "$vidrax" >"$tmp/symbols" || fail "nm cannot read $vidrax"
if grep -E ' [TtDdRrBb] codec_registry_test_codecs' "$tmp/symbols" >/dev/null; then
  fail "codec_registry_test_codecs is defined in $vidrax"
fi
if grep -a -q 'vxtest_' "$vidrax"; then
  fail "a test codec name is in $vidrax"
fi
echo ok
