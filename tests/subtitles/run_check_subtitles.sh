#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs check_subtitles.mjs with the parsers its package-lock.json pins: those scripts/setup.sh
# installed beside it, else installed into WORK_DIR from the same lock.
#   run_check_subtitles.sh BRIMLARK_CLI VOICE_DIR WORK_DIR
# Exits 77 (skipped) when node or npm is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../runner_util.sh"
cli=$1 voices=$2 work=$3
require_tools node npm
mkdir -p "$work"
run_from=$here
if [ ! -f "$here/node_modules/webvtt-parser/package.json" ]; then
    run_from=$work
    cp "$here/check_subtitles.mjs" "$work/"
    if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
        [ ! -f "$work/node_modules/webvtt-parser/package.json" ]; then
        cp "$here/package.json" "$here/package-lock.json" "$work/"
        (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
    fi
fi
exec node "$run_from/check_subtitles.mjs" "$cli" "$voices" "$work"
