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

log() { printf 'setup-bench: %s\n' "$*" >&2; }

sudo_if_needed() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s\n' "$p"
    done
}

packages=(nginx wrk linux-perf valgrind)
need=$(missing_packages "${packages[@]}")
if [ -z "$need" ]; then
    log "benchmark packages present"
    exit 0
fi
# shellcheck disable=SC2086 # one package name per word
log "installing:" $need
sudo_if_needed apt-get update -qq
# shellcheck disable=SC2086
sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need
