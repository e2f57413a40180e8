# shellcheck shell=sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers of the test runners that CTest calls with sh, sourced (POSIX sh; only functions).

# Ends the test as skipped (CTest's SKIP_RETURN_CODE 77), saying why.
skip() {
    echo "skipped: $*"
    exit 77
}

# Skips the test unless every command of the arguments is on PATH.
require_tools() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 ||
            skip "$tool is not installed (scripts/setup.sh installs it)"
    done
}

# Copies FROM_DIR's package.json and FILEs into WORK_DIR and installs its npm packages
# there, unless MODULE is there already from the same package.json (a cache across runs).
#   npm_install_into WORK_DIR FROM_DIR MODULE [FILE...]
npm_install_into() (
    work=$1 from=$2 module=$3
    shift 3
    mkdir -p "$work"
    for file in package.json "$@"; do
        cp "$from/$file" "$work/"
    done
    if [ ! -f "$work/node_modules/$module/package.json" ] || ! cmp -s "$from/package.json" "$work/.installed"; then
        (cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error)
        cp "$from/package.json" "$work/.installed"
    fi
)
