#!/usr/bin/env bash
# Builds the optimised server and the music plug-in with Debian's hardening flags and packs them
# as build-deb/brimwell_<version>_<arch>.deb. Installs what is missing to build and pack (not the
# test tools). Reruns reuse build-deb; ccache is used when installed. The progress goes to
# standard error, the package's path alone to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 3>&1 1>&2
./scripts/install-deps.sh --package
umask 022

# Debian's flags (-O2, fortify, stack protector, relro, bind-now) plus -DNDEBUG: the optimisation
# of RelWithDebInfo with Debian's hardening. No -g: the package ships stripped files, and debug
# information would cost a third of the compile time.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=None -DBRIMWELL_TESTS=OFF -DBRIMWELL_BENCH=OFF \
      -DBRIMWELL_FUZZ=OFF -DBRIMWELL_SANITIZE= "${launcher[@]}" \
      -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -DNDEBUG" \
      -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
      -DCMAKE_MODULE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
# Tests, benchmarks and fuzz targets are off, so this builds just what the package ships.
cmake --build build-deb
packed="$(cd build-deb && cpack -G DEB)"
echo "$packed"
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$packed" >&3
