#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration and runs the tests (all by default, or a
# ctest -R filter given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIMWELL_SANITIZE=thread
cmake --build build-tsan
cd build-tsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --output-on-failure -j"$(nproc)" ${1:+-R "$1"}
