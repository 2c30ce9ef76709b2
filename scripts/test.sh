#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an optimised build and
# once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
bash "$root/scripts/install-deps.sh"

export QT_QPA_PLATFORM=offscreen
# A compiler cache, where the machine has one, makes a second build of the same sources quick.
cache=()
if command -v ccache >/dev/null 2>&1; then
    cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Paths below the checkout are hashed relative to it, and the build folder not at all
    # (it only names the debug information's folder), so another clone hits the cache.
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
fi

# Free space before each build: a build that runs out of disk says so only at a link.
free_space() { df -h "$root" 2>/dev/null | awk 'NR == 2 { print "Free on the build disk: " $4 }'; }

echo "== Build and test (RelWithDebInfo) =="
free_space
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cache[@]}" >/dev/null
cmake --build "$root/build" -j "$jobs"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== Build and test (AddressSanitizer + UndefinedBehaviorSanitizer) =="
free_space
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF "${cache[@]}" >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
# Each test carries the sanitizers' options itself (tests/CMakeLists.txt), as for a plain
# ctest in the build folder.
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" --timeout 600)
