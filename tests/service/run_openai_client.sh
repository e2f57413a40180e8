#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs openai_client.mjs with the openai package installed beside a copy of it in WORK_DIR.
#   run_openai_client.sh BRIMLARK_CLI VOICE_DIR WORK_DIR
# Exits 77 (skipped) when node or npm is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cli=$1 voices=$2 work=$3
for tool in node npm sox; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done
mkdir -p "$work"
cp "$here/package.json" "$here/openai_client.mjs" "$work/"
if [ ! -f "$work/node_modules/openai/package.json" ] || ! cmp -s "$here/package.json" "$work/.installed"; then
    (cd "$work" && npm install --no-package-lock --no-audit --no-fund --loglevel=error)
    cp "$here/package.json" "$work/.installed"
fi
exec node "$work/openai_client.mjs" "$cli" "$voices" "$work"
