#!/usr/bin/env bash
# Sets up what is missing, builds the page, then the programs with the page embedded.
# Usage: scripts/build.sh <build folder> [extra CMake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
shift || true
cache=$(scripts/deps.sh | tail -n 1)
(cd ui && npm run --silent build >/dev/null && npm run --silent build:bench >/dev/null && npm run --silent build:editor-check >/dev/null)
cmake -S . -B "$dir" -G Ninja -DTBK_DEPS_CACHE="$cache" "$@" >/dev/null
ninja -C "$dir"
