#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: the page's unit tests, the C++ tests,
# the end-to-end tests of the page against the real back end in headless Chromium, and the C++
# tests once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== page unit tests"
(cd ui && npm test --silent)
echo "== C++ tests"
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== end-to-end tests (screenshots in tests/e2e/screenshots)"
(cd tests/e2e && TBK_TALLOWDESK="$PWD/../../build/bin/tallowdesk" npm test --silent)
echo "== sanitizer build and C++ tests"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTBK_SANITIZE=ON
ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "== all tests passed"
