#!/usr/bin/env bash
# Sets up what is missing, builds the page when its sources changed, then the programs with the
# page embedded.
# Usage: scripts/build.sh <build folder> [extra CMake arguments...]
#   TBK_PAGES=app        build only the product's page (default: all, the check pages too)
#   TBK_TARGETS="a b"    build only these targets (default: everything)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
shift || true
cache=$(scripts/deps.sh | tail -n 1)
scripts/page.sh "${TBK_PAGES:-all}"
cmake -S . -B "$dir" -G Ninja -DTBK_DEPS_CACHE="$cache" "$@" >/dev/null
# shellcheck disable=SC2086 # a list of target names
ninja -C "$dir" ${TBK_TARGETS:-}
