#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs openai_client.mjs with the openai package installed beside a copy of it in WORK_DIR.
#   run_openai_client.sh BRIMLARK_CLI VOICE_DIR WORK_DIR
# Exits 77 (skipped) when node, npm or sox is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../runner_util.sh"
cli=$1 voices=$2 work=$3
require_tools node npm sox
npm_install_into "$work" "$here" openai openai_client.mjs
exec node "$work/openai_client.mjs" "$cli" "$voices" "$work"
