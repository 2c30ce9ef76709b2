#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an optimised build and
# once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"
bash "$root/scripts/install-deps.sh"

export QT_QPA_PLATFORM=offscreen

echo "== Build and test (RelWithDebInfo) =="
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== Build and test (AddressSanitizer + UndefinedBehaviorSanitizer) =="
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
# The leak check at each program's exit can stall on a lost stop signal; the watchdog
# resends it (see the script).
bash "$root/scripts/lsan-watchdog.sh" "$root/build-asan" &
watchdog=$!
trap 'kill "$watchdog" 2>/dev/null' EXIT
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" --timeout 600)
