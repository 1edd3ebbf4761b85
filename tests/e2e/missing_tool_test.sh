#!/usr/bin/env bash
# A missing external tool fails an end-to-end script, never lets it pass:
# every other script is run once per tool it calls, with that tool hidden
# from PATH, and must end with a failure that names the tool.
set -u
. "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
tools="sox soxi aomenc aomdec python3 cmp nm readelf"

# A PATH of one folder that links every command of the real PATH.
mkdir "$tmp/path"
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  for f in "$d"/*; do
    name=${f##*/}
    [ -x "$f" ] && [ ! -e "$tmp/path/$name" ] && ln -s "$f" "$tmp/path/$name"
  done
done

checked=0
for script in "$here"/*_test.sh; do
  [ "$script" = "$here/missing_tool_test.sh" ] && continue
  body=$(tail -n +2 "$script")
  for tool in $tools; do
    # Called as a command somewhere in the script (not only mentioned).
    grep -qE "(^|[^[:alnum:]_.-])$tool( |\$|\))" <<<"$body" || continue
    hidden="$tmp/hidden-$tool"
    mv "$tmp/path/$tool" "$hidden" 2>/dev/null || continue
    PATH="$tmp/path" bash "$script" "$bin" >"$tmp/out" 2>&1
    rc=$?
    mv "$hidden" "$tmp/path/$tool"
    [ $rc -ne 0 ] || fail "${script##*/} passed without $tool: $(tail -3 "$tmp/out")"
    grep -q "FAIL: $tool is needed" "$tmp/out" || fail "${script##*/} without $tool: $(tail -3 "$tmp/out")"
    checked=$((checked + 1))
  done
done
[ $checked -gt 0 ] || fail "no script calls any of: $tools"
exit 0
