#!/usr/bin/env bash
# The manual page built beside the program formats without a warning and
# documents exactly the options the program's own help lists: every name of
# the option table and of every component, none missing and none extra.
set -u
. "$(dirname "$0")/common.sh"
need groff
page=$(dirname "$(program_file)")/../dist/vidrax.1
[ -s "$page" ] || fail "no manual page at $page"

groff -man -Tutf8 -ww -P-cbou "$page" >"$tmp/rendered" 2>"$tmp/warnings" || fail "groff failed: $(cat "$tmp/warnings")"
[ -s "$tmp/warnings" ] && fail "groff warns: $(head -5 "$tmp/warnings")"

"$bin" -hide_banner -h full >"$tmp/help" 2>/dev/null || fail "-h full failed"
# Option names as the help shows them (the option table and the components'
# AVOptions blocks), and as the page lists them (the tag of every .TP entry
# in OPTIONS and COMPONENT OPTIONS that names an option).
sed -n 's/^\(-[^ ]*\).*/\1/p; s/^  \(-[^ ]*\) .*/\1/p' "$tmp/help" | sort >"$tmp/from_help"
sed -n '/^\.SH OPTIONS/,/^\.SH EXPRESSIONS/{/^\.TP/{n;s/^\.B \([^ ]*\).*/\1/p}}' "$page" | sed 's/\\-/-/g; s/\\e/\\/g' |
  grep -e "^-" | sort >"$tmp/from_page"
[ "$(wc -l <"$tmp/from_help")" -gt 300 ] || fail "too few options read from the help: $(wc -l <"$tmp/from_help")"
diff "$tmp/from_help" "$tmp/from_page" >"$tmp/diff" || fail "help and manual differ (< help, > page): $(head -20 "$tmp/diff")"

# The sections a reader looks for, and a listing and an example that came
# from the program and the README.
for section in SYNOPSIS "STREAM SPECIFIERS" OPTIONS "COMPONENT OPTIONS" "EXPRESSIONS AND SYNTAX" FORMATS CODECS \
  FILTERS PROTOCOLS NETWORK HARDWARE "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$section" "$tmp/rendered" || fail "no $section section"
done
grep -q "Buffer audio frames" "$tmp/rendered" || fail "the filter listing is missing"
grep -q "vidrax -i in.wav -c copy out.w64" "$tmp/rendered" || fail "the README's examples are missing"
echo "manual page: $(wc -l <"$tmp/from_page") options, groff silent"
