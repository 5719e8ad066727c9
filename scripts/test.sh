#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the page's unit tests, the C++ tests,
# the end-to-end tests of the page against the real back end in headless Chromium, and the C++
# tests once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$SECONDS
phase() { printf '== %s (%d s)\n' "$1" "$((SECONDS - start))"; }

phase "build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBK_UNITY_BUILD=ON
phase "page unit tests"
(cd ui && npm test --silent)
phase "C++ tests"
ctest --test-dir build --output-on-failure -j "$jobs"
phase "end-to-end tests (screenshots in tests/e2e/screenshots)"
(cd tests/e2e && TBK_TALLOWDESK="$PWD/../../build/bin/tallowdesk" npm test --silent)
phase "sanitizer build and C++ tests"
# The sanitizers check the code under test, compiled again with them. SQLite and the tests' own
# code are not instrumented: the sanitizer build links what the first build compiled. Line tables
# are all that the sanitizers' reports need of the debugging information.
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTBK_SANITIZE=ON \
  -DTBK_UNITY_BUILD=ON -DTBK_SQLITE_PREBUILT="$PWD/build/libtbk_sqlite.a" -DTBK_TEST_CODE_FROM="$PWD/build" \
  -DTBK_BENCHMARKS=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs"
phase "all tests passed"
