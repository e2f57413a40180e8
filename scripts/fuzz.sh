#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets (build-fuzz/, clang, AddressSanitizer and UBSan) and runs
# them all in parallel for SECONDS each (default 60), every one on a fresh working corpus
# seeded from fuzz/corpus/<name>/, which is only read. Prints one line per target and exits
# non-zero if any target found a crash, leak, timeout or out-of-memory input, or failed.
#
#   scripts/fuzz.sh [SECONDS]
#
# Needs what scripts/setup.sh installs, plus clang 14 and its runtime libraries, which are
# installed here (with apt-get, as root) when missing.
set -euo pipefail

# The longest input of each target, past the size at which its parser cuts its input; a
# target not listed gets 16384. Every fuzz/fuzz_<name>.cpp is a target (fuzz/CMakeLists.txt).
declare -A max_len=(
    [fuzz_request]=16384        # the server reads until the header ends, at most 8191 bytes
    [fuzz_phonemize]=9000       # the phonemizer reads 8191 bytes
    [fuzz_wav]=16428            # header and two of the reader's 8192-byte chunks
    [fuzz_speech_request]=4096  # a request body past the 1,000-character input limit
)

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: $0 [SECONDS]   (a positive whole number, default 60)" >&2
    exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/scripts/lib.sh"
cd "$here"
build="build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)

install_missing "clang and its runtime libraries" clang libclang-rt-14-dev
# Configured once; later runs only refresh it, so that a new fuzz_*.cpp becomes a target.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    CC=clang CXX=clang++ cmake -S . -B "$build" -DBRIMLARK_BUILD_FUZZ=ON \
        -DBRIMLARK_BUILD_TESTS=OFF -DBRIMLARK_BUILD_CLI=OFF >/dev/null
fi
targets=()
for src in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
done
# Only the fuzz targets: they link the internal static library, not the shared one.
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlark-fuzz-XXXXXX")
log "running ${targets[*]} for ${seconds}s each, in parallel; working files in $work"
declare -A pid
for t in "${targets[@]}"; do
    mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
    seeds=()
    [ -d "fuzz/corpus/${t#fuzz_}" ] && seeds=("$here/fuzz/corpus/${t#fuzz_}")
    # libFuzzer writes new inputs only into the first directory; the seeds stay as they are.
    # Its own output survives -close_fd_mask, which silences the library's diagnostics.
    timeout -s INT -k 30 $((seconds + 120)) \
        "$build/fuzz/$t" "$work/$t/corpus" "${seeds[@]}" \
        -max_total_time="$seconds" -max_len="${max_len[$t]:-16384}" -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -close_fd_mask=3 \
        -artifact_prefix="$work/$t/artifacts/" >"$work/$t/log" 2>&1 &
    pid[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
    rc=0
    wait "${pid[$t]}" || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -n 1)
    added=$(sed -n 's/^stat::new_units_added: *//p' "$work/$t/log" | tail -n 1)
    status=$(grep -E '^#[0-9]+.* cov: ' "$work/$t/log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
    findings=()
    for f in "$work/$t/artifacts"/*; do
        case $(basename "$f") in crash-* | leak-* | timeout-* | oom-*) findings+=("$f") ;; esac
    done
    printf '%-16s %10s runs  cov: %-5s ft: %-6s %6s new inputs  findings: %s\n' "$t" \
        "${runs:-?}" "${cov:-?}" "${ft:-?}" "${added:-?}" \
        "$([ ${#findings[@]} -eq 0 ] && echo none || echo ${#findings[@]})"
    if [ ${#findings[@]} -gt 0 ] || [ "$rc" -ne 0 ]; then
        failed=1
        [ "$rc" -ne 0 ] && printf '  %s exited with %d; its log: %s\n' "$t" "$rc" "$work/$t/log"
        grep -E '^==[0-9]+==ERROR|^SUMMARY' "$work/$t/log" | sed 's/^/  /' | head -n 10 || true
        for f in "${findings[@]}"; do
            printf '  %s (%d bytes), reproduce with: %s/fuzz/%s %s\n' "$f" "$(stat -c %s "$f")" \
                "$build" "$t" "$f"
            od -A x -t x1z -v "$f" | head -n 16 | sed 's/^/    /'
        done
    fi
done

if [ "$failed" -ne 0 ]; then
    log "findings kept in $work"
    exit 1
fi
rm -rf "$work"
