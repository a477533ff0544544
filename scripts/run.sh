#!/usr/bin/env bash
# Installs what is missing, builds the optimised server and starts it with its embedded
# defaults in the repository folder (server.json, brimwell.log and ./data appear there).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMWELL_TESTS=OFF
cmake --build build-release --target Brimwell.Server
exec ./build-release/Brimwell.Server "$@"
