#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs page.mjs: the service's page in headless Chromium.
#   run_page.sh BRIMLARK_CLI VOICE_DIR WORK_DIR
# Exits 77 (skipped) when Chromium or node is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
    echo "skipped: chromium is not installed (scripts/setup.sh installs it)"
    exit 77
fi
if ! command -v node >/dev/null 2>&1; then
    echo "skipped: node is not installed (scripts/setup.sh installs it)"
    exit 77
fi
mkdir -p "$3"
exec node "$here/page.mjs" "$browser" "$1" "$2" "$3"
