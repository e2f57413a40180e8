#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Every source file of the tree carries its licence line within its first three lines.
# Data (voices, fuzz seeds, WAV and JSON fixtures), prose and the licence texts do not.
set -eu
root=$1
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files)
else
    files=$(find . -type f ! -path './.git/*' ! -path './build*' ! -path './third_party/*' | sed 's|^\./||')
fi
missing=0
for f in $files; do
    case $f in
        *.md | *.json | *.wav | *.onnx | LICENSE | licenses/* | fuzz/corpus/* | */node_modules/*) continue ;;
    esac
    [ -f "$f" ] || continue
    if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: GPL-3.0-or-later'; then
        echo "no SPDX-License-Identifier line: $f" >&2
        missing=$((missing + 1))
    fi
done
if [ "$missing" -ne 0 ]; then
    echo "$missing files without their licence line" >&2
    exit 1
fi
echo "every source file carries its licence line"
