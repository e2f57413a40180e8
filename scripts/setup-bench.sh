#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what the benchmarks need beyond scripts/setup.sh, on Debian 12 (as root, or with
# sudo), skipping what is already present. Safe to run again.
#
#   - nginx: the reference server of the HTTP benchmark. The benchmark starts its own
#     instance on a loopback port with a temporary configuration; no service is set up.
#   - wrk: an HTTP load generator, to cross-check the server figures by hand.
#   - linux-perf and valgrind: the profilers used to find where the time goes.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

install_missing "benchmark packages" nginx wrk linux-perf valgrind
