#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs check_manifests.mjs with its npm packages installed in WORK_DIR.
#   run_check_manifests.sh SOURCE_DIR WORK_DIR
# Exits 77 (skipped) when node or npm is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$1 work=$2
for tool in node npm; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
mkdir -p "$work"
cp "$here/package.json" "$here/check_manifests.mjs" "$work/"
if [ ! -f "$work/node_modules/kubernetes-models/package.json" ] || ! cmp -s "$here/package.json" "$work/.installed"; then
    (cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error)
    cp "$here/package.json" "$work/.installed"
fi
exec node "$work/check_manifests.mjs" "$source_dir"
