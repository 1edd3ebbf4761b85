# Sourced by every end-to-end script: the binary under test ($bin, the
# script's first argument), a scratch folder ($tmp) removed on exit, fail,
# which reports and ends the script, and need, which fails the script when
# an external tool it checks against is missing (scripts/setup.sh installs
# them all, so a missing one is a broken machine, never a reason to pass).
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is needed (scripts/setup.sh installs it)"
  done
}
