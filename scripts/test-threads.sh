#!/usr/bin/env bash
# Builds the concurrency-heavy test programs (core, capture, db, api) with the thread sanitizer into
# build/tsan and runs their tests. Kept apart from scripts/test.sh: a second sanitizer build of the
# library does not fit that command's time on two cores. Extra arguments go to ctest (-R <regex>, ...);
# JOBS sets the build's and the tests' parallelism (default: the processors this shell may use).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir="$here/build/tsan"
jobs=${JOBS:-$(nproc)}
# GCC warns that the sanitizer does not model standalone fences, which Asio's handler queues use;
# under -Werror that warning alone would stop the build.
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTIDE_SANITIZERS=thread \
  -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build "$dir" -j "$jobs" --target core_tests capture_tests db_tests api_tests
# Reports end the test that raised them; the second-level report names both threads' stacks.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L '^(core|capture|db|api)$' "$@"
