#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Compares the shared library's dynamic symbol table with the functions the public
# headers declare: nothing missing, nothing extra.
#   check_exports.sh LIBRARY HEADER...
set -eu
lib=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sed -n 's/^BRIMLARK_API [^(]*[ *]\([a-z_][a-z0-9_]*\)(.*/\1/p' "$@" | sort -u >"$tmp/declared"
nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbVvRr]$/ { print $3 }' | sed 's/@.*//' |
    sort -u >"$tmp/exported"

if [ ! -s "$tmp/declared" ]; then
    echo "no declarations found in $*" >&2
    exit 1
fi
if ! diff -u "$tmp/declared" "$tmp/exported"; then
    echo "exported symbols of $lib differ from the API in $* (- declared, + exported)" >&2
    exit 1
fi
echo "$(wc -l <"$tmp/exported") symbols exported, all declared"
