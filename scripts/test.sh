#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and integration
# tests of the normal build, then the concurrency tests again under ThreadSanitizer, and the
# suites that feed outside input to its readers under AddressSanitizer and
# UndefinedBehaviorSanitizer (that build compiles only what those suites need).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# ZELVAR_JOBS limits the parallel compiles and tests (default: one per core).
jobs="${ZELVAR_JOBS:-$(nproc)}"

bash scripts/setup.sh

# Line tables only (-g1): enough for a stack trace to name file and line, and much cheaper to
# compile and link than full debug information. The demo configures `build` the same way.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >build-configure.log 2>&1 \
  || { cat build-configure.log; exit 1; }
cmake --build build -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZELVAR_SANITIZE=thread -DZELVAR_TSAN_SUBSET=ON >build-tsan-configure.log 2>&1 \
  || { cat build-tsan-configure.log; exit 1; }
cmake --build build-tsan -j "$jobs" --target tsan_tests

# The sanitizer builds use -O1 with line tables only: half the compile time of -O2 -g under
# the sanitizers, and still enough for their reports to name file and line.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DZELVAR_SANITIZE=address,undefined >build-asan-configure.log 2>&1 \
  || { cat build-asan-configure.log; exit 1; }
cmake --build build-asan -j "$jobs" --target input_tests

status=0
(cd build && ctest --output-on-failure -j "$jobs") || status=1
echo "== ThreadSanitizer build =="
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -L tsan) || status=1
echo "== AddressSanitizer and UndefinedBehaviorSanitizer build =="
(cd build-asan && ASAN_OPTIONS="detect_leaks=1" \
  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  ctest --output-on-failure -j "$jobs" -L input) || status=1
exit "$status"
