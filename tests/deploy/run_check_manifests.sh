#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs check_manifests.mjs with its npm packages installed in WORK_DIR.
#   run_check_manifests.sh SOURCE_DIR WORK_DIR
# Exits 77 (skipped) when node or npm is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../runner_util.sh"
source_dir=$1 work=$2
require_tools node npm
npm_install_into "$work" "$here" kubernetes-models check_manifests.mjs
exec node "$work/check_manifests.mjs" "$source_dir"
