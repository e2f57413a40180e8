#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The Wyoming service's systemd unit as systemd reads it (systemd-analyze verify), with its
# ExecStart pointed at the built command, and that command taking the unit's options.
#   check_systemd_unit.sh SOURCE_DIR CLI
set -eu
src=$1 cli=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "skipped: systemd-analyze is not installed (the systemd package)"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/brimlark|$cli|" "$src/deploy/systemd/brimlark-wyoming.service" > "$dir/brimlark-wyoming.service"
out=$(systemd-analyze verify "$dir/brimlark-wyoming.service" 2>&1) || { echo "$out"; exit 1; }
# Anything systemd says of the unit is a fault in it.
if printf '%s\n' "$out" | grep -q "brimlark-wyoming.service"; then
    echo "$out"
    exit 1
fi
# The options of its ExecStart are the command's.
"$cli" wyoming --help | grep -q -- "--zeroconf"
exec_line=$(grep '^ExecStart=' "$dir/brimlark-wyoming.service")
for option in --host --port --voices; do
    case "$exec_line" in *"$option "*) ;; *) echo "ExecStart lacks $option"; exit 1 ;; esac
    "$cli" wyoming --help | grep -q -- "$option" || { echo "wyoming takes no $option"; exit 1; }
done
echo "the unit verifies"
