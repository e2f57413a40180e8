#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets up, builds and runs every test twice: a normal build (build/) and one with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/); the threaded tests once
# more with ThreadSanitizer (build-tsan/); as root, builds, installs and purges the Debian
# package (build-deb/); then runs each fuzzer for a minute
# (build-fuzz/). Safe to run again.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE cluster
}

echo "== tests: default build =="
run_suite build -DBRIMLARK_WERROR=ON

echo "== tests: sanitizer build =="
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp:print_suppressions=0}
run_suite build-asan -DBRIMLARK_SANITIZE=ON

# The threaded tests once more under ThreadSanitizer: every data race fails them.
echo "== tests: thread sanitizer build (threaded tests) =="
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cmake -S . -B build-tsan -DBRIMLARK_SANITIZE_THREAD=ON -DBRIMLARK_BUILD_CLI=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target test_voice_api
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -R '^(Threads|Synthesize|VoiceLoad)\.'

# The Debian package, installed into this machine and purged again (build-deb/).
echo "== Debian package =="
if [ "$(id -u)" -eq 0 ]; then
    BRIMLARK_JOBS=$jobs bash tests/check_deb.sh "$here/build-deb"
else
    echo "skipped: the package test installs into the machine, which needs root"
fi

# The deploy tests with the real engines (a Slurm cluster, nginx in front of services),
# once, alone: they start daemons of their own and measure. Root only.
echo "== tests: Slurm and nginx (label cluster) =="
if bash scripts/setup-cluster.sh; then
    ctest --test-dir build --output-on-failure --timeout 300 -L cluster
else
    echo "cluster tests skipped: slurm-wlm, munge and nginx cannot be installed here"
fi

# Every byte parser's fuzzer for a short fixed time, so that the harnesses cannot rot.
# BRIMLARK_FUZZ_SECONDS=0 skips this step.
fuzz_seconds=${BRIMLARK_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    echo "== fuzzing: ${fuzz_seconds}s per target =="
    bash scripts/fuzz.sh "$fuzz_seconds"
fi
