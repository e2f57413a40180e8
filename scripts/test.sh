#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets up, builds and runs every test twice: a normal build (build/) and one with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/); the threaded tests and
# the service's chaos soak once more with ThreadSanitizer (build-tsan/); as root, builds,
# installs and purges the Debian package (build-deb/); runs the Slurm and nginx tests; then runs each fuzzer for a minute
# (build-fuzz/), and ends with one line per step and the totals. Safe to run again.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh

# One line per step for the end of the run, and the totals of every ctest run, so that the
# verdict is the last thing printed, whether the run passes or stops at a failure.
summary=()
tests_passed=0
tests_failed=0
current_step=""
print_summary() {
    local status=$?
    echo
    echo "== summary =="
    local line
    for line in "${summary[@]}"; do
        echo "  $line"
    done
    if [ "$status" -ne 0 ] && [ -n "$current_step" ]; then
        echo "  $current_step: FAILED (exit status $status)"
    fi
    echo "$tests_passed passed, $tests_failed failed$([ "$status" -eq 0 ] && echo "" || echo "; stopped at a failure")"
}
trap print_summary EXIT

step() { current_step=$1; }
step_done() {
    summary+=("$current_step: ${1:-ok}")
    current_step=""
}

# Runs ctest and keeps its counts for the summary; fails as ctest does.
run_ctest() {
    local log
    log=$(mktemp)
    local rc=0
    ctest "$@" 2>&1 | tee "$log" || rc=$?
    local counts
    counts=$(sed -n 's/.*tests passed, \([0-9][0-9]*\) tests* failed out of \([0-9][0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
    rm -f "$log"
    if [ -n "$counts" ]; then
        local failed=${counts% *} total=${counts#* }
        tests_passed=$((tests_passed + total - failed))
        tests_failed=$((tests_failed + failed))
        last_counts="$((total - failed)) passed, $failed failed"
    else
        last_counts="no tests"
    fi
    return $rc
}

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    run_ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE cluster
}

echo "== tests: default build =="
step "default build"
run_suite build -DBRIMLARK_WERROR=ON
step_done "$last_counts"

echo "== tests: sanitizer build =="
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp:print_suppressions=0}
step "sanitizer build"
run_suite build-asan -DBRIMLARK_SANITIZE=ON
step_done "$last_counts"

# The threaded tests once more under ThreadSanitizer: every data race fails them.
echo "== tests: thread sanitizer build (threaded tests) =="
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
step "thread sanitizer build"
# The service's chaos soak too: its event thread, workers and jobs under the same watch.
cmake -S . -B build-tsan -DBRIMLARK_SANITIZE_THREAD=ON >/dev/null
# And the output module (sd_brimlark), whose speech and synthesis threads meet at every STOP.
cmake --build build-tsan -j "$jobs" --target test_voice_api test_service_chaos sd_brimlark
run_ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -R '^((Threads|Synthesize|VoiceLoad|ServiceChaos)\.|speechd_module_pipes$)'
step_done "$last_counts"

# The Debian package, installed into this machine and purged again (build-deb/).
echo "== Debian package =="
step "Debian package"
if [ "$(id -u)" -eq 0 ]; then
    deb_status=0
    BRIMLARK_JOBS=$jobs bash tests/check_deb.sh "$here/build-deb" || deb_status=$?
    case $deb_status in
        0) step_done "built, lintian-clean, installed, used, purged" ;;
        77) step_done "built, lintian-clean; not installed (a brimlark package is installed here)" ;;
        *) exit "$deb_status" ;;
    esac
else
    echo "skipped: the package test installs into the machine, which needs root"
    step_done "skipped (needs root)"
fi

# The deploy tests with the real engines (a Slurm cluster, nginx in front of services),
# once, alone: they start daemons of their own and measure. Root only.
echo "== tests: Slurm and nginx (label cluster) =="
step "Slurm and nginx"
if bash scripts/setup-cluster.sh; then
    run_ctest --test-dir build --output-on-failure --timeout 300 -L cluster
    step_done "$last_counts"
else
    echo "cluster tests skipped: slurm-wlm, munge and nginx cannot be installed here"
    step_done "skipped (slurm-wlm, munge and nginx cannot be installed)"
fi

# Every byte parser's fuzzer for a short fixed time, so that the harnesses cannot rot.
# BRIMLARK_FUZZ_SECONDS=0 skips this step.
fuzz_seconds=${BRIMLARK_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" != 0 ]; then
    echo "== fuzzing: ${fuzz_seconds}s per target =="
    step "fuzzing"
    bash scripts/fuzz.sh "$fuzz_seconds"
    step_done "every target ${fuzz_seconds}s, no findings"
fi
