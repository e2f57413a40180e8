#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The service's chaos soak for minutes rather than CI's 20 seconds, under AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/), then under ThreadSanitizer (build-tsan/).
#   scripts/soak.sh [SECONDS] [CLIENTS]     (defaults: 300 seconds, 16 clients each)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)
export BRIMLARK_CHAOS_SECONDS=${1:-300} BRIMLARK_CHAOS_CLIENTS=${2:-16}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp:print_suppressions=0}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

bash scripts/setup.sh
for build in "build-asan -DBRIMLARK_SANITIZE=ON" "build-tsan -DBRIMLARK_SANITIZE_THREAD=ON"; do
    set -- $build
    echo "== chaos soak in $1: ${BRIMLARK_CHAOS_SECONDS}s, ${BRIMLARK_CHAOS_CLIENTS} clients =="
    cmake -S . -B "$@" >/dev/null
    cmake --build "$1" -j "$jobs" --target test_service_chaos
    "$1/tests/test_service_chaos"
done
