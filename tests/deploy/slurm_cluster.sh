#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts a single-host Slurm cluster (munged, slurmctld, slurmd) in a temporary directory,
# runs a batch through deploy/slurm/brimlark-array.sbatch as a 4-task array, and checks
# that its outputs equal one unsharded run byte for byte, that a second submission after
# some outputs were deleted speaks only those, and that brimlark-merge finds every line
# once. Prints the array's throughput beside one process with -j 4 on the same batch.
#
#   slurm_cluster.sh BRIMLARK_CLI VOICE_MODEL SOURCE_DIR [LINES]
#
# Exits 77 (skipped) unless run as root with slurm-wlm and munge installed
# (scripts/setup-cluster.sh installs them). Every daemon it starts is stopped on exit.
set -euo pipefail

cli=$1 model=$2 source_dir=$3 lines=${4:-240}
tasks=4
python=/usr/bin/python3

. "$(dirname "${BASH_SOURCE[0]}")/../runner_util.sh" # skip
[ "$(id -u)" -eq 0 ] || skip "the Slurm cluster test runs its daemons as root"
for tool in munged munge unmunge slurmctld slurmd sbatch sinfo squeue scancel setpriv; do
    PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null 2>&1 ||
        skip "$tool is not installed (scripts/setup-cluster.sh installs slurm-wlm and munge)"
done
[ -r /etc/munge/munge.key ] || skip "no munge key in /etc/munge/munge.key (mungekey -c makes one)"
export PATH=$PATH:/usr/sbin

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlark-slurm.XXXXXX")
chmod 0755 "$work" # munged runs as munge and must reach its directory
pids=()            # the daemons, stopped in reverse order
stop_cluster() {
    local status=$?
    set +e
    if [ -n "${SLURM_CONF:-}" ] && [ -f "$SLURM_CONF" ] && [ "$status" -ne 0 ]; then
        scancel --quiet --full --name=brimlark-test 2>/dev/null
        for log in "$work"/*.log "$work"/logs/*; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
        done
    fi
    local i pid
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill "$pid" 2>/dev/null
        # slurmctld saves its state before it exits: wait, then insist.
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
    exit "$status"
}
trap stop_cluster EXIT
trap 'exit 143' TERM INT

fail() { echo "FAILED: $*"; exit 1; }
now() { date +%s.%N; }

# Free loopback ports for slurmctld and slurmd, asked of the kernel.
read -r ctld_port slurmd_port < <("$python" - <<'PY'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)

# --- munged, as the munge user, on a socket of its own --------------------------------
install -d -o munge -g munge -m 0755 "$work/munge" # clients need to reach the socket
setpriv --reuid=munge --regid=munge --init-groups \
    munged --foreground --socket="$work/munge/socket" --pid-file="$work/munge/pid" \
           --log-file="$work/munge/log" --seed-file="$work/munge/seed" >"$work/munged.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/munge/socket" ] && break; sleep 0.1; done
munge -n -S "$work/munge/socket" | unmunge -S "$work/munge/socket" >/dev/null ||
    fail "munged does not answer on $work/munge/socket"

# --- slurm.conf: this machine as the only node, no cgroups ----------------------------
host=$(hostname -s)
node_line=$(slurmd -C | head -n 1)
cores=$(nproc)
mkdir -p "$work/state" "$work/spool" "$work/logs"
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=brimlark-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
SlurmUser=root
SlurmdUser=root
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -D -i >/dev/null 2>&1 &
pids+=($!)
slurmd -D >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do
    [ "$(sinfo -h -N -o %t 2>/dev/null)" = idle ] && break
    sleep 0.1
done
[ "$(sinfo -h -N -o %t 2>/dev/null)" = idle ] || fail "the node is not idle: $(sinfo -N 2>&1)"
# The first scheduling pass comes a few seconds after slurmctld starts: one empty job
# takes that wait, so that the array's time below is the array's own.
sbatch --quiet --wait --job-name=brimlark-test --output=/dev/null --wrap=true ||
    fail "an empty job did not run"

# --- The batch: plain lines and JSON objects, one blank line --------------------------
batch=$work/lines.txt
"$python" - "$batch" "$lines" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for n in range(1, count + 1):
        if n == 17:
            f.write("\n")
        elif n % 5 == 0:
            f.write(json.dumps({"text": f"Line {n}, spoken a little faster.", "speed": 1.25}) + "\n")
        else:
            f.write(f"Line number {n} of the batch goes to the cluster and back.\n")
PY
voice_dir=$(dirname "$model")
voice=$(basename "$model" .onnx)
export BRIMLARK_VOICES=$voice_dir

start=$(now)
"$cli" say --batch "$batch" --voice "$voice" --output-dir "$work/single" -j "$tasks" -q ||
    fail "the unsharded run failed"
single_seconds=$("$python" -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$(now)")

# Submits the array and waits for it (polling: sbatch --wait sleeps up to 10 s between
# looks); fails unless every task completed.
submit() {
    local job states
    job=$(sbatch --parsable --job-name=brimlark-test --array=0-$((tasks - 1)) --cpus-per-task=1 \
        --output="$work/logs/%A_%a.out" \
        --export="ALL,BATCH=$batch,OUT=$work/out,VOICE=$voice,BRIMLARK=$cli" \
        "$source_dir/deploy/slurm/brimlark-array.sbatch") || fail "sbatch refused the array"
    for _ in $(seq 1200); do
        [ -z "$(squeue -h -j "$job" -o %i 2>/dev/null)" ] && break
        sleep 0.1
    done
    states=$(scontrol -o show job "$job" | grep -o 'JobState=[A-Z_]*' | sort | uniq -c | tr -s ' ')
    [ "$states" = " $tasks JobState=COMPLETED" ] || fail "array $job: $states"
}
# Seconds from $1 to the last manifest written: the array's own time, without the poll's.
until_last_manifest() {
    "$python" -c 'import glob, os, sys
print(max(os.stat(m).st_mtime for m in glob.glob(sys.argv[2] + "/manifest-*.jsonl")) - float(sys.argv[1]))' \
        "$1" "$work/out"
}
start=$(now)
submit
array_seconds=$(until_last_manifest "$start")

same_outputs() {
    local a b
    a=$(cd "$work/single" && ls) b=$(cd "$work/out" && ls -- *.wav)
    [ "$a" = "$b" ] || fail "the array wrote other files than the unsharded run"
    for f in $a; do
        cmp -s "$work/single/$f" "$work/out/$f" || fail "$f differs from the unsharded run's"
    done
}
same_outputs
spoken=$(grep -c . "$batch")
[ "$(ls "$work/single" | wc -l)" -eq "$spoken" ] || fail "the unsharded run did not write $spoken files"
[ "$(ls "$work"/out/manifest-*.jsonl | wc -l)" -eq "$tasks" ] || fail "not $tasks manifests"
"$python" "$source_dir/deploy/slurm/brimlark-merge" "$batch" "$work/out" || fail "the merge check failed"
grep -c '"status":"ok"' "$work/out/manifest.jsonl" | grep -qx "$spoken" ||
    fail "the merged manifest does not hold $spoken lines spoken"

# --- A second submission after losing some outputs speaks only those ------------------
lost=(0003.wav 0004.wav 0010.wav 0101.wav 0199.wav)
for f in "${lost[@]}"; do rm "$work/out/$f"; done
touch -d '2000-01-01' "$work"/out/*.wav # a rewritten file gets a new time
submit
same_outputs
redone=$(find "$work/out" -name '*.wav' -newermt '2001-01-01' -printf '%f\n' | sort | tr '\n' ' ')
[ "$redone" = "${lost[*]} " ] || fail "the second array rewrote '$redone', not '${lost[*]} '"
"$python" "$source_dir/deploy/slurm/brimlark-merge" "$batch" "$work/out" || fail "the merge check failed"
ok=$(grep -c '"status":"ok"' "$work/out/manifest.jsonl")
kept=$(grep -c '"status":"skipped"' "$work/out/manifest.jsonl")
[ "$ok" -eq "${#lost[@]}" ] && [ "$kept" -eq $((spoken - ${#lost[@]})) ] ||
    fail "the second manifests say $ok spoken and $kept kept"

"$python" - "$spoken" "$tasks" "$single_seconds" "$array_seconds" "$cores" <<'PY'
import sys
spoken, tasks, single, array, cores = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:5]), sys.argv[5]
print(f"slurm: {spoken} lines; one process -j {tasks}: {single:.2f} s; "
      f"{tasks}-task array (1 CPU each, {cores} on the node): {array:.2f} s; "
      f"throughput array / one process: {single / array:.2f}")
PY
echo "slurm cluster: outputs equal the unsharded run; the resubmission spoke only the ${#lost[@]} lost lines"
