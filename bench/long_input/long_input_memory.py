#!/usr/bin/python3
"""Peak memory against input length: runs `sonaris-cli separate` on generated stereo
inputs of several lengths (1, 10 and 60 minutes by default) and prints the peak resident
set of each run and the MB-per-minute slope between the two longest.

    /usr/bin/python3 bench/long_input/long_input_memory.py --cli build/app/sonaris-cli \
        --workdir /tmp/long_input [--minutes 1 10 60] [--model FILE --model-args "..."]

Without --model it uses the small ONNX test network, so the figures are about the
per-sample handling (decode, chunking, stems, saving), not the network. The inputs are
16-bit WAV files written block by block (a 60-minute file is 635 MB on disk).

Demucs runs (all stems, shifts 0, overlap 0.25 unless --model-args says otherwise):

    ... --demucs-model REPO/NAME.yaml
    ... --demucs-make narrow|full --demucs-src SRC [--demucs-deps DIR]

The second form makes a hybrid transformer network with random weights in the work folder
through bench/demucs_engine/bench_demucs.py (the package's defaults, or the same structure
with 8 channels and one transformer layer: its figures show the slope, not a network's
size). A full-size network takes minutes of CPU per minute of audio.

Tarn runs: a weight file and its band parameter set, e.g. full-size networks with random
weights made by tools/make_tarn_bench_networks.py (written outside the repository):

    /usr/bin/python3 tools/make_tarn_bench_networks.py /tmp/tarn_nets
    ... --model /tmp/tarn_nets/tarn_legacy_123821.pth \
        --model-args "--method 'Tarn Arc' --param-set data/lib_v5/tarn_network/modelparams/4band_v3.json --window 512"
    ... --model /tmp/tarn_nets/tarn_v51_full.pth \
        --model-args "--method 'Tarn Arc' --param-set data/lib_v5/tarn_network/modelparams/4band_v3.json \
                      --nout 32 --nout-lstm 128 --window 512"

A full-size Tarn network takes about 1.5 minutes of CPU (2 threads) per minute of audio.
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "tests", "fixtures", "onnx", "convtdf_gn_op13.onnx")
FIXTURE_ARGS = "--n-fft 2048 --dim-f 32 --dim-t 16 --compensate 1.035"
RATE = 44100


def make_input(path, minutes):
    if os.path.exists(path):
        return
    rng = np.random.default_rng(11)
    block = RATE * 10
    total = int(RATE * 60 * minutes)
    tmp = path + ".part"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        done = 0
        while done < total:
            n = min(block, total - done)
            t = np.arange(done, done + n)
            x = 0.3 * np.sin(2 * np.pi * 220 * t / RATE) * np.sin(2 * np.pi * 0.1 * t / RATE)
            x = x + 0.05 * rng.standard_normal(n)
            s = (np.stack([x, 0.8 * x], 1) * 32767).clip(-32768, 32767).astype("<i2")
            w.writeframes(s.tobytes())
            done += n
    os.replace(tmp, path)


def peak_rss(cmd, env):
    """Runs cmd under /usr/bin/time; returns (peak RSS in MB, seconds, CPU seconds, exit
    status, output)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        start = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", tf.name] + cmd, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        wall = time.monotonic() - start
        kb, cpu = 0, 0.0
        for line in open(tf.name).read().split("\n"):
            f = line.split()
            if len(f) == 3 and f[0].isdigit():
                kb, cpu = int(f[0]), float(f[1]) + float(f[2])
    return kb / 1024.0, wall, cpu, p.returncode, p.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--workdir", default="/tmp/long_input")
    ap.add_argument("--minutes", type=float, nargs="+", default=[1, 10, 60])
    ap.add_argument("--model", default=FIXTURE)
    ap.add_argument("--model-args", default=None)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--keep", action="store_true", help="keep the generated inputs")
    ap.add_argument("--demucs-model", help="a Demucs model: a .yaml in its repository folder, or a model file")
    ap.add_argument("--demucs-make", choices=["narrow", "full"], help="make a hybrid transformer network first")
    ap.add_argument("--demucs-src", help="folder holding the Demucs package's `demucs` module (with --demucs-make)")
    ap.add_argument("--demucs-deps", default="/tmp/demucs-deps")
    a = ap.parse_args()
    demucs_model = a.demucs_model
    if a.demucs_make:
        if not a.demucs_src:
            sys.exit("--demucs-make needs --demucs-src")
        sys.path.insert(0, os.path.join(HERE, "..", "demucs_engine"))
        import bench_demucs
        repo = bench_demucs.make_model(a.workdir, a.demucs_src, a.demucs_deps, small=a.demucs_make == "narrow")
        demucs_model = os.path.join(repo, "snx_bench_htdemucs.yaml")
    if demucs_model:
        a.model = demucs_model
        model_args = ("--method Demucs --shifts 0 --demucs-overlap 0.25 --demucs-stems 'All Stems' " +
                      (a.model_args or ""))
    else:
        model_args = a.model_args if a.model_args is not None else (FIXTURE_ARGS if a.model == FIXTURE else "")
    print(f"model: {a.model} {model_args}".rstrip(), flush=True)

    os.makedirs(a.workdir, exist_ok=True)
    base = os.path.join(a.workdir, "base")
    os.makedirs(base, exist_ok=True)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    rows = []
    for minutes in a.minutes:
        src = os.path.join(a.workdir, f"input_{minutes:g}min.wav")
        make_input(src, minutes)
        out = os.path.join(a.workdir, f"out_{minutes:g}min")
        os.makedirs(out, exist_ok=True)
        for f in os.listdir(out):
            os.remove(os.path.join(out, f))
        cmd = [a.cli, "separate", "--base", base, "--model", a.model] + shlex.split(model_args) + [
            "--threads", str(a.threads), "--yes", "--out", out, src]
        mb, wall, cpu, status, text = peak_rss(cmd, env)
        if status != 0:
            print(text[-3000:], file=sys.stderr)
            sys.exit(f"sonaris-cli exited with {status} on the {minutes:g}-minute input")
        rows.append((minutes, mb, wall))
        print(f"{minutes:6g} min  peak RSS {mb:8.0f} MB  {wall:7.1f} s wall  {cpu:7.1f} s CPU  "
              f"CPU/wall {cpu / wall:.2f}  ({mb / minutes:6.1f} MB per minute of input)",
              flush=True)
        if not a.keep:
            os.remove(src)
    if len(rows) >= 2:
        (m0, r0, _), (m1, r1, _) = rows[-2], rows[-1]
        print(f"slope between {m0:g} and {m1:g} min: {(r1 - r0) / (m1 - m0):.1f} MB per minute "
              f"(float32 stereo samples alone: {RATE * 60 * 2 * 4 / 2**20:.1f} MB per minute)")


if __name__ == "__main__":
    main()
