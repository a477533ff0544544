#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one in turn for the given number of
# seconds (default 300), nice'd. Every fuzz/fuzz_*.cpp is a target. The committed seeds in
# fuzz/corpus/<target>/ are only read; new inputs go to build-fuzz/corpus/<target>/ and
# findings to build-fuzz/artifacts/<target>/. Optional extra flags for one target live in
# fuzz/<target>.options (e.g. -max_len=70000). A second argument runs only the targets whose
# name contains it. Exits non-zero when any target finds a crash, leak or timeout.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
only="${2:-}"
./scripts/install-deps.sh
command -v clang++ >/dev/null || apt-get install -y clang
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRIMWELL_TESTS=OFF -DBRIMWELL_FUZZ=ON -DBRIMWELL_SANITIZE=address,undefined >/dev/null
nice -n 15 cmake --build build-fuzz

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for source in fuzz/fuzz_*.cpp; do
    target="$(basename "$source" .cpp)"
    [[ -z "$only" || "$target" == *"$only"* ]] || continue
    seeds="fuzz/corpus/$target"
    work="build-fuzz/corpus/$target"
    artifacts="build-fuzz/artifacts/$target/"
    mkdir -p "$seeds" "$work" "$artifacts"
    options=()
    if [[ -f "fuzz/$target.options" ]]; then read -r -a options <"fuzz/$target.options" || true; fi
    echo "== $target: ${seconds}s ${options[*]}"
    if ! nice -n 15 "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts" "${options[@]}" "$work" "$seeds" 2>"build-fuzz/$target.log"; then
        failed+=("$target")
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE|^Done |^stat::peak_rss_mb|ERROR: libFuzzer|^==[0-9]+==ERROR|^SUMMARY' \
        "build-fuzz/$target.log" || true
done
if ((${#failed[@]})); then
    echo "Findings in: ${failed[*]} (inputs under build-fuzz/artifacts/, logs build-fuzz/<target>.log)"
    exit 1
fi
echo "No findings."
