# shellcheck shell=bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers of the scripts in this folder, sourced, never run:
#
#     . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# Sourcing only defines functions: strict mode (set -euo pipefail), traps and the working
# directory stay the caller's. The helpers also work where errexit is off (in an if or ||
# condition): each returns its first failure.

# A line on stderr, behind the name of the running script ("setup: ..." for setup.sh).
log() {
    local name=${0##*/}
    printf '%s: %s\n' "${name%.sh}" "$*" >&2
}

# Runs the command as root: directly when this is root, else through sudo.
sudo_if_needed() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Prints each Debian package of the arguments that is not installed, one a line.
missing_packages() {
    local p
    for p in "$@"; do
        case $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) in
            *'install ok installed'*) ;;
            *) printf '%s\n' "$p" ;;
        esac
    done
}

# apt-get update, once a run: whoever changes the apt sources sets apt_updated=0 after.
apt_update_once() {
    if [ "${apt_updated:-0}" -eq 0 ]; then
        sudo_if_needed apt-get update -qq || return
        apt_updated=1
    fi
}

# apt-get install of the arguments (options such as -t SUITE, then packages), without
# questions and without the recommended packages.
apt_install() {
    sudo_if_needed env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "$@"
}

# Installs the packages of the arguments after the first that are missing; the first names
# them all in the message when none is.
#   install_missing WHAT PACKAGE...
install_missing() {
    local what=$1 need
    shift
    mapfile -t need < <(missing_packages "$@")
    if [ ${#need[@]} -eq 0 ]; then
        log "$what present"
        return 0
    fi
    log "installing ${need[*]}"
    apt_update_once && apt_install "${need[@]}"
}
