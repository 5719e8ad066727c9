#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the C++ tests in a normal build, then
# once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

cache=$(scripts/deps.sh | tail -n 1)
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTBK_DEPS_CACHE="$cache" "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== build and test"
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build and test"
build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DTBK_SANITIZE=ON
echo "== all tests passed"
