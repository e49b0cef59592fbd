#!/bin/bash
# A sharded, resumable batch on a real Slurm cluster of one node (this computer): run on
# demand, never by ctest. Needs root (it installs packages and starts daemons).
#
#   sudo bench/cluster/slurm_array.sh [build/app/sonaris-cli] [work folder]
#
# 1. installs slurm-wlm and munge from Debian's packages and starts munged, slurmctld and
#    slurmd on localhost with 2 CPUs;
# 2. makes 16 short inputs and separates them once on this machine (the reference);
# 3. submits scripts/cluster/slurm-separate.sbatch as an array of 4 tasks over them, kills
#    one task's sonaris-cli (SIGKILL, a lost node) while it separates its second file,
#    waits for the array, resubmits that task on its own;
# 4. checks that every output exists exactly once, that nothing else (no temporary file) is
#    left, that every output equals the reference byte for byte, and that the resubmitted
#    task skipped what the killed one had finished.
# Prints each step and "PASS" or "FAIL: <reason>"; stops the daemons it started.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
CLI=$(readlink -f "${1:-$ROOT/build/app/sonaris-cli}")
WORK=${2:-/tmp/sonaris_slurm_bench}
SBATCH_SCRIPT="$ROOT/scripts/cluster/slurm-separate.sbatch"
MODEL="$ROOT/tests/fixtures/onnx/convtdf_gn_op13.onnx"
MODEL_ARGS=(--model "$MODEL" --n-fft 2048 --dim-f 32 --dim-t 16 --compensate 1.035)
FILES=16
TASKS=4
VICTIM=2
SECONDS_PER_INPUT=${SECONDS_PER_INPUT:-20}

fail() { echo "FAIL: $*"; exit 1; }
say() { echo "== $*"; }

[ "$(id -u)" = 0 ] || fail "run as root (packages and daemons)"
[ -x "$CLI" ] || fail "no sonaris-cli at $CLI (build the sonaris-cli target)"

say "installing slurm-wlm and munge"
if ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends slurm-wlm munge >/dev/null ||
        fail "apt-get install slurm-wlm munge"
fi
slurmctld -V

rm -rf "$WORK"
mkdir -p "$WORK"/{etc,spool/ctld,spool/d,log,in,ref,out,base}
HOST=$(hostname -s)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    sleep 1
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
}
trap cleanup EXIT

say "starting munged"
mkdir -p /etc/munge /var/lib/munge /var/log/munge /run/munge
[ -s /etc/munge/munge.key ] || dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 status=none
chown -R munge:munge /etc/munge /var/lib/munge /var/log/munge /run/munge 2>/dev/null
chmod 0400 /etc/munge/munge.key
chmod 0700 /etc/munge
if ! munge -n >/dev/null 2>&1; then
    runuser -u munge -- munged --force || fail "munged would not start"
    sleep 1
    MUNGE_PID=$(cat /run/munge/munged.pid 2>/dev/null)
    [ -n "$MUNGE_PID" ] && PIDS+=("$MUNGE_PID")
fi
munge -n | unmunge >/dev/null || fail "munge does not work"

say "starting slurmctld and slurmd on $HOST (2 CPUs)"
cat >"$WORK/etc/slurm.conf" <<EOF
ClusterName=sonarisbench
SlurmctldHost=$HOST
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$WORK/spool/ctld
SlurmdSpoolDir=$WORK/spool/d
SlurmctldPidFile=$WORK/slurmctld.pid
SlurmdPidFile=$WORK/slurmd.pid
SlurmctldLogFile=$WORK/log/slurmctld.log
SlurmdLogFile=$WORK/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
KillWait=5
NodeName=$HOST CPUs=2 State=UNKNOWN
PartitionName=bench Nodes=$HOST Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$WORK/etc/slurm.conf"
slurmctld -c -f "$SLURM_CONF" || fail "slurmctld would not start (see $WORK/log/slurmctld.log)"
sleep 1
PIDS+=("$(cat "$WORK/slurmctld.pid")")
slurmd -f "$SLURM_CONF" || fail "slurmd would not start (see $WORK/log/slurmd.log)"
sleep 1
PIDS+=("$(cat "$WORK/slurmd.pid")")
for _ in $(seq 60); do
    sinfo -h -o %t 2>/dev/null | grep -q idle && break
    sleep 1
done
sinfo || fail "sinfo"
sinfo -h -o %t | grep -q idle || fail "the node did not come up (see $WORK/log)"

say "making $FILES inputs of $SECONDS_PER_INPUT s"
/usr/bin/python3 - "$WORK/in" "$FILES" "$SECONDS_PER_INPUT" <<'EOF' || fail "inputs"
import math, struct, sys, wave
folder, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rate = 44100
for i in range(n):
    name = f"{folder}/{'-' if i % 5 == 0 else ''}track {i:02d}{' é' if i % 3 == 0 else ''}.wav"
    frames = int(seconds * rate)
    data = bytearray()
    for t in range(frames):
        a = 0.3 * math.sin(t * (0.02 + 0.003 * i))
        b = 0.2 * math.sin(t * (0.05 + 0.001 * i))
        data += struct.pack("<hh", int(32767 * (a + b)), int(32767 * (a - b)))
    with wave.open(name, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))
EOF

# with the thread count of a task: the last bits of a stem depend on how many threads
# summed its parts
say "reference: one run on this machine"
T0=$(date +%s.%N)
"$CLI" separate --base "$WORK/base" "${MODEL_ARGS[@]}" --threads 1 --shard 0/1 --out "$WORK/ref" \
    "$WORK/in" >"$WORK/log/reference.txt" 2>&1 || fail "reference run (see $WORK/log/reference.txt)"
T1=$(date +%s.%N)
echo "reference: $(ls "$WORK/ref" | wc -l) outputs in $(awk "BEGIN{printf \"%.1f\", $T1 - $T0}") s"

ARGS=(--base "$WORK/base" "${MODEL_ARGS[@]}" --out "$WORK/out" "$WORK/in")
say "submitting an array of $TASKS tasks"
JOB=$(sbatch --parsable --array=0-$((TASKS - 1)) --cpus-per-task=1 --output="$WORK/log/task-%a.txt" \
    --export=ALL,SONARIS_CLI="$CLI" "$SBATCH_SCRIPT" "${ARGS[@]}") || fail "sbatch"
echo "job $JOB"

# The victim task's sonaris-cli: the batch script execs it, so it is the process of the
# task's job that Slurm lists (proctrack/linuxproc) and whose name is sonaris-cli.
victim_pid() {
    local id
    id=$(squeue -h -j "${JOB}_${VICTIM}" -o %A 2>/dev/null | head -1)
    [ -n "$id" ] || return
    for p in $(scontrol listpids "$id" 2>/dev/null | awk 'NR > 1 {print $1}'); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sonaris-cli ] && echo "$p" && return
    done
}
say "waiting for task $VICTIM to be inside its second file"
KILLED=""
PID=""
for _ in $(seq 30000); do
    [ -z "$PID" ] && PID=$(victim_pid)
    if [ -n "$PID" ] && grep -q "File 2/4 Running inference" "$WORK/log/task-$VICTIM.txt" 2>/dev/null; then
        kill -9 "$PID" && KILLED=$PID
        break
    fi
    sleep 0.01
done
[ -n "$KILLED" ] || fail "task $VICTIM never reached its second file"
echo "killed pid $KILLED of task $VICTIM; the folder then held $(ls -A "$WORK/out" | grep -vc '^.summaries$') files:"
ls -A "$WORK/out" | grep -v '^.summaries$' | sed 's/^/  /'

for _ in $(seq 600); do
    [ -z "$(squeue -h -j "$JOB" 2>/dev/null)" ] && break
    sleep 1
done
[ -z "$(squeue -h -j "$JOB")" ] || fail "the array did not end"
echo "array ended; summaries: $(ls "$WORK/out/.summaries" 2>/dev/null | tr '\n' ' ')"
[ -e "$WORK/out/.summaries/shard-$VICTIM-of-$TASKS.json" ] && fail "the killed task wrote a summary"

say "resubmitting task $VICTIM on its own"
JOB2=$(sbatch --parsable --array=$VICTIM --cpus-per-task=1 --output="$WORK/log/task-$VICTIM-again.txt" \
    --export=ALL,SONARIS_CLI="$CLI",SONARIS_SHARDS=$TASKS "$SBATCH_SCRIPT" "${ARGS[@]}") || fail "sbatch"
for _ in $(seq 600); do
    [ -z "$(squeue -h -j "$JOB2" 2>/dev/null)" ] && break
    sleep 1
done
grep -E "Shard|Done already|Process complete" "$WORK/log/task-$VICTIM-again.txt"

say "checking"
/usr/bin/python3 - "$WORK" "$TASKS" "$VICTIM" <<'EOF'
import filecmp, json, os, sys
work, tasks, victim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ref = sorted(os.listdir(f"{work}/ref"))
out = sorted(n for n in os.listdir(f"{work}/out") if n != ".summaries")
problems = []
if out != ref:
    problems.append(f"names differ: missing {sorted(set(ref) - set(out))}, extra {sorted(set(out) - set(ref))}")
same = [n for n in ref if n in out and filecmp.cmp(f"{work}/ref/{n}", f"{work}/out/{n}", shallow=False)]
print(f"outputs: {len(out)} (reference {len(ref)}), byte-identical {len(same)}")
if len(same) != len(ref):
    problems.append(f"{len(ref) - len(same)} outputs differ from the reference")
inputs, written = {}, {}
for k in range(tasks):
    path = f"{work}/out/.summaries/shard-{k}-of-{tasks}.json"
    if not os.path.exists(path):
        problems.append(f"no summary for task {k}")
        continue
    s = json.load(open(path))
    print(f"task {k}: done {len(s['done'])}, skipped as done {len(s['skipped_as_done'])}, "
          f"failed {len(s['failed'])}, wall {s['wall_seconds']:.1f} s, exit {s['exit_status']}")
    for lst in ("done", "skipped_as_done"):
        for i in s[lst]:
            inputs[i["input"]] = inputs.get(i["input"], 0) + 1
            for o in i.get("outputs", []):
                name = os.path.basename(o["path"])
                if lst == "done":
                    written[name] = written.get(name, 0) + 1
                if os.path.getsize(f"{work}/out/{name}") != o["bytes"]:
                    problems.append(f"summary size of {name} differs from the file")
    if k == victim and not s["skipped_as_done"]:
        problems.append("the resubmitted task skipped nothing")
if len(inputs) != 16 or any(v != 1 for v in inputs.values()):
    problems.append(f"inputs in the final summaries: {len(inputs)}, counted more than once: "
                    f"{[k for k, v in inputs.items() if v != 1]}")
twice = sorted(n for n, v in written.items() if v > 1)
if twice:
    problems.append(f"written by two tasks: {twice}")
print("every output exactly once:", not problems)
print("PASS" if not problems else "FAIL: " + "; ".join(problems))
sys.exit(1 if problems else 0)
EOF
