#!/bin/bash
# One share of a large batch per Slurm array task.
#
#   sbatch --array=0-15 --cpus-per-task=4 scripts/cluster/slurm-separate.sbatch \
#       --model "My Model" --out /shared/stems /shared/library/
#
# Every argument is passed to `sonaris-cli separate`. Each task separates share
# SLURM_ARRAY_TASK_ID of the array's tasks (the inputs sorted by path; input i goes to
# share i mod N) with the CPUs Slurm granted it, and skips the inputs whose outputs all
# exist already, so a task that failed or was cancelled is simply run again:
#
#   sbatch --array=5 --export=ALL,SONARIS_SHARDS=16 --cpus-per-task=4 \
#       scripts/cluster/slurm-separate.sbatch --model "My Model" --out /shared/stems /shared/library/
#
# (SONARIS_SHARDS: the share count of the original array, needed when a task is submitted
# on its own). The array must be numbered from 0. Each task writes its summary to
# <out>/.summaries/shard-<K>-of-<N>.json unless SONARIS_SUMMARY_DIR names another folder.
#
# Environment: SONARIS_CLI (default: sonaris-cli on PATH), SONARIS_BASE (the base folder
# with the models and settings; default: the program's own folder).
#SBATCH --job-name=sonaris-separate
#SBATCH --output=sonaris-%A_%a.out
#SBATCH --cpus-per-task=2
#SBATCH --ntasks=1
#SBATCH --signal=TERM@60

set -u
CLI=${SONARIS_CLI:-sonaris-cli}
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "slurm-separate: submit this script as a job array (sbatch --array=0-N ...)" >&2
    exit 2
fi
SHARDS=${SONARIS_SHARDS:-${SLURM_ARRAY_TASK_COUNT:-}}
if [ -z "$SHARDS" ]; then
    echo "slurm-separate: SLURM_ARRAY_TASK_COUNT is not set; give SONARIS_SHARDS" >&2
    exit 2
fi
THREADS=${SLURM_CPUS_PER_TASK:-1}

# the output folder, for the summaries (the last --out given)
OUT=""
prev=""
for arg in "$@"; do
    [ "$prev" = "--out" ] && OUT=$arg
    prev=$arg
done
SUMMARY_DIR=${SONARIS_SUMMARY_DIR:-${OUT:+$OUT/.summaries}}
SUMMARY_ARGS=()
if [ -n "$SUMMARY_DIR" ]; then
    mkdir -p "$SUMMARY_DIR"
    SUMMARY_ARGS=(--summary "$SUMMARY_DIR/shard-${SLURM_ARRAY_TASK_ID}-of-${SHARDS}.json")
fi
BASE_ARGS=()
[ -n "${SONARIS_BASE:-}" ] && BASE_ARGS=(--base "$SONARIS_BASE")

# exec: Slurm's TERM (time limit, cancel) reaches the program, which stops at its next
# stop point without leaving a half-written file
exec "$CLI" separate "${BASE_ARGS[@]}" --shard-count "$SHARDS" --threads "$THREADS" --skip-done \
    --yes "${SUMMARY_ARGS[@]}" "$@"
