#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a Release tree with the benchmarks in build-bench/ and prints every figure: the
# library's own cost beside that of eSpeak NG, ONNX Runtime and nginx, each measured side
# by side in one run. Takes a few minutes. Extra arguments go to the benchmark program,
# e.g. --benchmark_filter=server to run one group.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh
bash scripts/setup-bench.sh

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBRIMLARK_BUILD_BENCH=ON \
      -DBRIMLARK_BUILD_TESTS=OFF -DBRIMLARK_BUILD_CLI=ON >/dev/null
cmake --build build-bench -j "$jobs" --target brimlark_bench brimlark_bench_wav sd_brimlark

# The speech daemon's output module beside eSpeak NG's own module, when a run is not
# narrowed to one group.
if [ "$#" -eq 0 ]; then
    /usr/bin/python3 tests/speechd/bench_module.py --module build-bench/speechd/sd_brimlark \
        --library build-bench/libbrimlark.so --voices voices --rounds 20
fi

cd build-bench
./bench/brimlark_bench_wav "$@" # the WAV writer's, a program of its own (library internals)
exec ./bench/brimlark_bench "$@"
