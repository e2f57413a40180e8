#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the engines the deploy tests run for real: Slurm (slurm-wlm), munge and nginx,
# as Debian packages, skipping what is present. Only the packages: the tests start and stop
# their own daemons, with their own configurations, in temporary directories; the
# packages' services are not enabled here (there is no systemd on the test machines).
# Exits 1, with a line saying why, when it cannot install them (not root, no archive).
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mapfile -t need < <(missing_packages slurm-wlm munge nginx)
if [ ${#need[@]} -eq 0 ]; then
    log "slurm-wlm, munge and nginx present"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    log "not root: cannot install ${need[*]}"
    exit 1
fi
log "installing ${need[*]}"
# policy-rc.d keeps the packages from starting their daemons during the installation.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 0755 "$policy" && own_policy=1
fi
trap '[ "$own_policy" -eq 1 ] && rm -f "$policy"' EXIT
if ! { apt_update_once && apt_install "${need[@]}"; }; then
    log "cannot install ${need[*]} from the Debian archive"
    exit 1
fi
# munge's post-install makes the key; make one if it did not.
if [ ! -s /etc/munge/munge.key ]; then
    mungekey --create --keyfile=/etc/munge/munge.key && chown munge:munge /etc/munge/munge.key
fi
