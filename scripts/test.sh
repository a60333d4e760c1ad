#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, a build with ThreadSanitizer of the library and the tests that run threads
# against the simulated front, then the 32-bit Windows DLLs with their tests under Wine. Fails on the first
# failing test or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-windows-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=address
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The feed, recording and stress tests, the recorder and the example client drive the vendor thread and
# client threads at once; the other tests run on one thread and stay out of this build. Tests of executables
# not built here are left out by name.
tsan_tests=$(cd tests && ls feed_*_test.cpp *_recording_test.cpp | sed 's/\.cpp$//')
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=thread
# shellcheck disable=SC2086
cmake --build build-tsan -j "$jobs" --target Tessaly_ctp thostmduserapi_se recorder minimal_client $tsan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -E '_NOT_BUILT$'

bash scripts/windows-build.sh
