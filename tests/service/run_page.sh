#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs page.mjs: the service's page in headless Chromium.
#   run_page.sh BRIMLARK_CLI VOICE_DIR WORK_DIR
# Exits 77 (skipped) when Chromium or node is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../runner_util.sh"
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || skip "chromium is not installed (scripts/setup.sh installs it)"
require_tools node
mkdir -p "$3"
exec node "$here/page.mjs" "$browser" "$1" "$2" "$3"
