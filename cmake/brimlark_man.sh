#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes the gzipped man page of the brimlark command from its --help, with a section per
# command from that command's --help. The commands are read from the "commands:" block of
# the main --help, so a new command gets its section without a change here.
#   brimlark_man.sh PROGRAM VERSION OUTPUT.1.gz
set -eu
prog=$1
version=$2
out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

commands=$("$prog" --help | sed -n '/^commands:/,/^$/s/^  \([a-z][a-z0-9-]*\).*/\1/p')
{
    echo '[COMMANDS]'
    for cmd in $commands; do
        printf '.SS "brimlark %s"\n.nf\n' "$cmd"
        # Backslashes and leading dots would be read as roff requests; "\-" keeps the
        # options' hyphens ASCII, so that they can be copied from the page.
        "$prog" "$cmd" --help |
            sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/" -e 's/-/\\-/g'
        printf '.fi\n'
    done
} >"$work/commands.h2m"

help2man --no-info --section=1 --version-string="$version" \
    --name="offline neural text-to-speech" --include="$work/commands.h2m" \
    --output="$work/brimlark.1" "$prog"
gzip -9n <"$work/brimlark.1" >"$out.tmp"
mv "$out.tmp" "$out"
