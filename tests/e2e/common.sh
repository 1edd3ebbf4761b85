# Sourced by every end-to-end script: the binary under test ($bin, the
# script's first argument), a scratch folder ($tmp) removed on exit, and
# fail, which reports and ends the script.
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
