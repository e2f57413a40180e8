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

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: $0 [SECONDS]   (a positive whole number, default 60)" >&2
    exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build="build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)

log() { printf 'fuzz: %s\n' "$*" >&2; }

# Longest input per target: past the size each parser cuts its input at.
max_len_of() {
    case $1 in
        fuzz_request) echo 16384 ;;   # one read takes 8191 bytes; the harness sends 16384
        fuzz_phonemize) echo 9000 ;;  # the phonemizer reads 8191 bytes
        fuzz_wav) echo 16428 ;;       # header and two of the reader's 8192-byte chunks
        fuzz_speech_request) echo 4096 ;; # a request body past the 1,000-character input limit
        *) echo 16384 ;;
    esac
}

install_clang() {
    local need=() p
    for p in clang libclang-rt-14-dev; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
    done
    [ ${#need[@]} -eq 0 ] && return 0
    log "installing ${need[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
}

install_clang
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
        -max_total_time="$seconds" -max_len="$(max_len_of "$t")" -timeout=10 \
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
