#!/usr/bin/python3
"""Memory over a long batch: runs `sonaris-cli separate` over a folder of short clips
with one model and samples the process's resident set at the start of every file.

    /usr/bin/python3 bench/cli_batch/cli_batch_memory.py --cli build/app/sonaris-cli \
        --workdir /tmp/cli_batch [--files 200] [--seconds 3] [--model FILE --model-args "..."]

Prints RSS at the first, second and last file, the growth per file over the second half
(a leak shows as a steady slope), the wall time, the CPU time and CPU / wall. Without
--model it uses the small ONNX test network, so the figures are about the per-file
handling, not the network.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "tests", "fixtures", "onnx", "convtdf_gn_op13.onnx")
FIXTURE_ARGS = "--n-fft 2048 --dim-f 32 --dim-t 16 --compensate 1.035"


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def make_clips(folder, n, seconds):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(7)
    for i in range(n):
        path = os.path.join(folder, f"clip_{i:03d}.wav")
        if os.path.exists(path):
            continue
        t = np.arange(int(44100 * seconds))
        f = 110 * (1 + i % 12)
        x = 0.3 * np.sin(2 * np.pi * f * t / 44100) + 0.05 * rng.standard_normal(t.size)
        s = (np.stack([x, 0.7 * x], 1) * 32767).clip(-32768, 32767).astype("<i2")
        with wave.open(path, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(s.tobytes())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--model", default=FIXTURE)
    ap.add_argument("--model-args", default=None)
    ap.add_argument("--threads", type=int, default=0)
    a = ap.parse_args()

    clips = os.path.join(a.workdir, "clips")
    out = os.path.join(a.workdir, "out")
    base = os.path.join(a.workdir, "base")
    make_clips(clips, a.files, a.seconds)
    for d in (out, base):
        os.makedirs(d, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))

    model_args = a.model_args if a.model_args is not None else (FIXTURE_ARGS if a.model == FIXTURE else "")
    cmd = [a.cli, "separate", "--base", base, "--model", a.model, "--out", out, "--json-progress"]
    cmd += shlex.split(model_args)
    if a.threads:
        cmd += ["--threads", str(a.threads)]
    cmd.append(clips)

    start = time.time()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    samples = {}  # file number -> RSS in kB at the start of that file
    result = None
    for line in p.stdout:
        ev = json.loads(line)
        if ev["event"] == "console" and ev["text"].startswith("File ") and "Loading model" in ev["text"]:
            k = int(ev["text"].split()[1].split("/")[0])
            kb = rss_kb(p.pid)
            if kb is not None:
                samples[k] = kb
        elif ev["event"] == "end":
            result = ev["result"]
            kb = rss_kb(p.pid)
            if kb is not None:
                samples[a.files + 1] = kb
    # the CPU time of the run: wait4 gives the child's own usage (its peak is not read
    # from there: it would start at this process's)
    _, status, usage = os.wait4(p.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    p.returncode = code
    wall = time.time() - start
    cpu = usage.ru_utime + usage.ru_stime
    if not samples:
        print("no samples taken", file=sys.stderr)
        return 1
    ks = sorted(samples)
    half = [k for k in ks if k >= a.files // 2]
    slope = np.polyfit(half, [samples[k] for k in half], 1)[0] if len(half) > 2 else float("nan")
    stems = len([n for n in os.listdir(out) if n.endswith(".wav")])
    print(f"files: {a.files} x {a.seconds:g} s, result {result}, exit {code}, stems written {stems}")
    print(f"RSS at file 1: {samples.get(1, 0) / 1024:.1f} MB, file 2: {samples.get(2, 0) / 1024:.1f} MB, "
          f"file {ks[-2] if len(ks) > 1 else ks[-1]}: {samples[ks[-2] if len(ks) > 1 else ks[-1]] / 1024:.1f} MB, "
          f"at the end: {samples[ks[-1]] / 1024:.1f} MB")
    quarters = [k for k in (1, 2, a.files // 4, a.files // 2, 3 * a.files // 4, a.files) if k in samples]
    print("RSS by file: " + ", ".join(f"{k}: {samples[k] / 1024:.1f} MB" for k in quarters))
    print(f"growth over the second half: {slope:.2f} kB per file")
    print(f"wall time: {wall:.1f} s ({wall / a.files:.2f} s per file), CPU time {cpu:.1f} s, "
          f"CPU/wall {cpu / wall:.2f}")
    return 0 if code in (0, 3) else 1


if __name__ == "__main__":
    sys.exit(main())
