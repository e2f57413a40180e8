#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A batch spoken by a Slurm job array: task K of N speaks the lines whose number is K
# modulo N, into one shared output directory, with a manifest per task. Output names are
# those of the whole batch, so the tasks together make exactly one unsharded run.
#
#   sbatch --export=ALL,BATCH=/shared/book.jsonl,OUT=/shared/book brimlark-array.sbatch
#   sbatch --array=0-15 --cpus-per-task=2 --export=ALL,BATCH=...,OUT=... brimlark-array.sbatch
#
# Submit it again with the same BATCH and OUT after a failure, a timeout or a preemption:
# --skip-existing keeps what was written, so only the missing outputs are spoken. Then
# check (and merge) the manifests with brimlark-merge.
#
# Environment: BATCH (the batch file, required), OUT (the output directory, required),
# VOICE (a voice's name or model path; default: the command's default voice), BRIMLARK
# (the command; default: brimlark on PATH), BRIMLARK_ARGS (more options for "say", such
# as "--format flac" or "-s 2"; split at spaces).
#SBATCH --job-name=brimlark
#SBATCH --array=0-3
#SBATCH --cpus-per-task=4
#SBATCH --output=brimlark-%A_%a.out
#SBATCH --requeue
set -euo pipefail

: "${BATCH:?set BATCH to the batch file (sbatch --export=ALL,BATCH=...,OUT=...)}"
: "${OUT:?set OUT to the shared output directory}"
: "${SLURM_ARRAY_TASK_ID:?submit this as a job array (sbatch --array=0-N)}"
brimlark=${BRIMLARK:-brimlark}

voice=()
[ -n "${VOICE:-}" ] && voice=(--voice "$VOICE")
# Word splitting of BRIMLARK_ARGS is the point: it holds options.
# shellcheck disable=SC2206
extra=(${BRIMLARK_ARGS:-})

# The shard comes from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT, read by the
# command. Without task binding, -j is what keeps a task to the CPUs it was given.
exec "$brimlark" say --batch "$BATCH" --output-dir "$OUT" --skip-existing \
    --manifest "$OUT/manifest-$SLURM_ARRAY_TASK_ID.jsonl" \
    -j "${SLURM_CPUS_PER_TASK:-1}" -q "${voice[@]}" "${extra[@]}"
