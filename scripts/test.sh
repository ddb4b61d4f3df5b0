#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and integration
# tests of the normal build, then the concurrency tests again under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >build-configure.log 2>&1 \
  || { cat build-configure.log; exit 1; }
cmake --build build -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVAR_SANITIZE=thread -DZELVAR_TSAN_SUBSET=ON >build-tsan-configure.log 2>&1 \
  || { cat build-tsan-configure.log; exit 1; }
cmake --build build-tsan -j "$jobs" --target tsan_tests

status=0
(cd build && ctest --output-on-failure -j "$jobs") || status=1
echo "== ThreadSanitizer build =="
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -L tsan) || status=1
exit "$status"
