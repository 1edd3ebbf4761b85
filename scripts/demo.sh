#!/usr/bin/env bash
# Sets everything up and runs vidrax on a built-in sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
vidrax="$root/build/cli/vidrax"
"$vidrax" -version
"$vidrax" -h
