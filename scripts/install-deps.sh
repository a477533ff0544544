#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only the missing ones).
# With --package only what building and checking the .deb needs (scripts/package.sh).
set -euo pipefail
build=(cmake ninja-build g++ pkg-config
       libsqlite3-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev)
# cpack's dependency scan (dpkg-shlibdeps, file) and the package check (lintian).
packaging=(dpkg-dev file lintian)
tests=(git libgtest-dev libgmock-dev libbenchmark-dev sqlite3 openssl chromium ffmpeg)
packages=("${build[@]}" "${packaging[@]}")
if [ "${1:-}" != "--package" ]; then packages+=("${tests[@]}"); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "${1:-}" = "--package" ]; then exit 0; fi

# The browser test drives chromium with playwright-core, pinned in tests/browser/package-lock.json.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing: nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
browser="$(dirname "$0")/../tests/browser"
if [ ! -d "$browser/node_modules/playwright-core" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund)
fi
