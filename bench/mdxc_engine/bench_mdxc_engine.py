"""MDX23C engine benchmark: a full-size TFC-TDF v3 network (n_fft 8192, hop 1024, dim_f 4096,
256 frames, 4 sub-bands, 5 scales of 2 blocks, 128 channels, growth 128, bottleneck 4; two
instruments; random weights) separates a synthetic stereo clip through sonaris-cli with
mdx_batch_size 1 and 4, and the same chunk loop written in python3-torch (the one
tools/make_mdxc_fixtures.py checks the engine against) separates the same clip with the same
weights. Each run is its own process under /usr/bin/time, with the same thread count.

  /usr/bin/python3 bench/mdxc_engine/bench_mdxc_engine.py --cli BUILD/app/sonaris-cli \
      [--minutes 3] [--overlap 8] [--batches 1,4] [--threads 2] [--rounds 1] \
      [--reference-batch 1] [--no-reference] [--work /tmp/snx-mdxc-bench]

A clip of M minutes takes about 81 M + 8 chunks of 256 frames at overlap 8 (about 20 M + 2
at overlap 2, the least the program takes), and one chunk of this network costs tens of seconds on a busy 2-core machine,
so there a short clip (--minutes 0.1) and a small overlap are the practical choice; the
figures printed always say which clip and overlap were run. --batches 4 needs at least 4
chunks to show the memory of a full batch.
The checkpoint, configuration, clip and outputs are made in the work folder, never committed.
With --fast, the first batch size also runs with bfloat16 products and its stems are compared
with the float run's (speed ratio and signal-to-difference ratio).
Prints the CPU and load average, each run's wall time, CPU time and peak resident memory, the time
ratio (reference / ours, > 1 means we are faster), the memory ratio (ours / reference) and
the agreement of every stem with the reference's as a signal-to-difference ratio in dB.
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_runs import fresh_dir, make_files, read_pcm16, read_stem, snr_db, timed, write_clip  # noqa: E402
from host_info import cpu_info, load_average  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
RATE = 44100
SEGMENT = 256  # mdx_segment_size: chunks of hop * (SEGMENT - 1) samples


def make_model(work, onnx=False):
    """The full-size configuration with random weights, as a state-dict checkpoint + YAML
    (and with onnx, its export without the transforms), made by tools/make_mdxc_bench_network.py
    in a process of its own: building the network here would leave this process gigabytes
    larger for the rest of the benchmark."""
    ckpt, cfg_path = os.path.join(work, "mdxc_full.ckpt"), os.path.join(work, "mdxc_full.yaml")
    graph = os.path.join(work, "mdxc_full.onnx")
    if not (os.path.exists(ckpt) and os.path.exists(cfg_path) and (not onnx or os.path.exists(graph))):
        make_files(["/usr/bin/python3", os.path.join(TOOLS, "make_mdxc_bench_network.py"), work]
                   + (["--onnx"] if onnx else []), f"the MDX23C network in {work}")
    return (ckpt, cfg_path, graph) if onnx else (ckpt, cfg_path)


def cli_command(cli, base, ckpt, cfg_path, clip, out, overlap, batch, threads, fast=False):
    """sonaris-cli on the checkpoint and its configuration, 32-bit float WAV stems into OUT."""
    return [cli, "separate", "--base", base, "--model", ckpt, "--config", cfg_path,
            "--segment", str(SEGMENT), "--overlap-mdx23", str(overlap), "--batch", str(batch),
            "--wav-type", "FLOAT", "--format", "WAV", "--threads", str(threads), "--out", out,
            "--yes"] + (["--fast"] if fast else []) + [clip]


def reference_command(ckpt, cfg_path, clip, overlap, batch, threads, out):
    """The python3-torch chunk loop, as its own process; writes OUT (.npz, a 2 x samples array per stem)."""
    return ["/usr/bin/python3", os.path.abspath(__file__), "_reference", ckpt, cfg_path, clip,
            str(overlap), str(batch), str(threads), out]


def stem_names(cfg):
    target = cfg["training"].get("target_instrument")
    return [target] if target else cfg["training"]["instruments"]


def read_ours(out_dir, names):
    stems = {}
    for name in names:
        stems[name] = read_stem(out_dir, name)
        if stems[name] is None:
            raise SystemExit(f"expected one output for {name} in {out_dir}")
    return stems


def run_reference(ckpt, cfg_path, clip, overlap, batch, threads, out):
    """The chunk loop in python3-torch; writes {stem: 2 x L} to OUT (.npz), prints a JSON line."""
    import torch
    import yaml
    sys.path.insert(0, TOOLS)
    import mdx_reference as ref
    from make_mdxc_fixtures import demix
    torch.set_num_threads(threads)
    t0 = time.monotonic()
    with open(cfg_path) as f:
        cfg = yaml.safe_load(f)
    net = ref.TFC_TDF_net(cfg).eval()
    net.load_state_dict(torch.load(ckpt))
    mix = torch.from_numpy(read_pcm16(clip))
    t1 = time.monotonic()
    with torch.inference_mode():
        est = demix(net, cfg, mix, SEGMENT, overlap, batch)
    t2 = time.monotonic()
    names = stem_names(cfg)
    target = cfg["training"].get("target_instrument")
    stems = {names[0]: est.numpy()} if target else {n: est[i].numpy() for i, n in enumerate(names)}
    np.savez(out, **stems)
    print(json.dumps({"setup_s": t1 - t0, "demix_s": t2 - t1}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_reference":
        a = sys.argv[2:]
        run_reference(a[0], a[1], a[2], int(a[3]), int(a[4]), int(a[5]), a[6])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True, help="the sonaris-cli executable")
    ap.add_argument("--minutes", type=float, default=3.0, help="clip length")
    ap.add_argument("--overlap", type=int, default=8, help="overlap_mdx23: chunks covering each sample")
    ap.add_argument("--batches", default="1,4", help="mdx_batch_size values to run")
    ap.add_argument("--reference-batch", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--fast", action="store_true",
                    help="also run the first batch size with --fast (bfloat16 products) and compare it with float")
    ap.add_argument("--work", default="/tmp/snx-mdxc-bench")
    a = ap.parse_args()
    batches = [int(b) for b in a.batches.split(",") if b]
    os.makedirs(a.work, exist_ok=True)

    model, flags = cpu_info()
    print(f"CPU: {model} [{flags}], threads: {a.threads}, load average at start: {load_average()}")
    ckpt, cfg_path = make_model(a.work)
    import yaml
    with open(cfg_path) as f:
        cfg = yaml.safe_load(f)
    names = stem_names(cfg)
    seconds = a.minutes * 60
    clip = os.path.join(a.work, f"clip_{seconds:g}s.wav")
    if not os.path.exists(clip):
        write_clip(clip, seconds, seed=3)
    length = int(round(seconds * RATE))
    chunk = cfg["audio"]["hop_length"] * (SEGMENT - 1)
    step = chunk // a.overlap
    pad = step - ((length - chunk) % step)
    n_chunks = (length + pad + 2 * (chunk - step) - chunk) // step + 1
    print(f"clip: {seconds:g} s stereo 44.1 kHz; network: {os.path.getsize(ckpt) / 2**20:.0f} MB of weights, "
          f"stems {names}; chunk {chunk} samples, overlap {a.overlap}: {n_chunks} chunks per run")

    base = os.path.join(a.work, "base")
    os.makedirs(base, exist_ok=True)
    ref_out = os.path.join(a.work, f"reference_{seconds:g}s_o{a.overlap}.npz")
    ref_cmd = reference_command(ckpt, cfg_path, clip, a.overlap, a.reference_batch, a.threads, ref_out)

    def ours_cmd(batch, out, fast=False):
        return cli_command(a.cli, base, ckpt, cfg_path, clip, out, a.overlap, batch, a.threads, fast)

    ours = {b: [] for b in batches}
    fast_runs = []
    refs = []
    for r in range(a.rounds):
        for b in batches:
            out = fresh_dir(os.path.join(a.work, f"out_b{b}"))
            res = timed(ours_cmd(b, out))
            wall, rss, cpu = res["wall"], res["peak"], res["cpu"]
            ours[b].append((wall, rss, cpu))
            print(f"round {r + 1}: sonaris-cli batch {b}  {wall:8.1f} s  CPU {cpu:8.1f} s ({cpu / wall:.2f} cores)  "
                  f"peak {rss:7.0f} MB  (load {load_average()})", flush=True)
        if a.fast:
            out = fresh_dir(os.path.join(a.work, "out_fast"))
            res = timed(ours_cmd(batches[0], out, fast=True))
            wall, rss, cpu = res["wall"], res["peak"], res["cpu"]
            fast_runs.append((wall, rss, cpu))
            print(f"round {r + 1}: sonaris-cli batch {batches[0]} --fast  {wall:8.1f} s  CPU {cpu:8.1f} s "
                  f"({cpu / wall:.2f} cores)  peak {rss:7.0f} MB", flush=True)
        if not a.no_reference:
            res = timed(ref_cmd)
            wall, rss, cpu = res["wall"], res["peak"], res["cpu"]
            inner = json.loads(res["out"].strip().splitlines()[-1])
            refs.append((wall, rss, cpu))
            print(f"round {r + 1}: reference batch {a.reference_batch}  {wall:8.1f} s  CPU {cpu:8.1f} s "
                  f"({cpu / wall:.2f} cores)  peak {rss:7.0f} MB  "
                  f"(chunk loop {inner['demix_s']:.1f} s, set-up {inner['setup_s']:.1f} s; "
                  f"load {load_average()})", flush=True)

    print("summary:")
    for b in batches:
        print(f"  sonaris-cli batch {b}: best {min(x[0] for x in ours[b]):.1f} s, "
              f"peak memory {max(x[1] for x in ours[b]):.0f} MB")
    if fast_runs:
        b = batches[0]
        best, best_fast = min(x[0] for x in ours[b]), min(x[0] for x in fast_runs)
        print(f"  --fast batch {b}: best {best_fast:.1f} s, {best / best_fast:.2f}x the float run")
        full = read_ours(os.path.join(a.work, f"out_b{b}"), names)
        fast = read_ours(os.path.join(a.work, "out_fast"), names)
        for name in names:
            snr, worst = snr_db(full[name], fast[name])
            print(f"  --fast against float, {name}: {snr:.1f} dB, largest difference {worst:.3g}")
    if refs:
        best_ref, peak_ref = min(x[0] for x in refs), max(x[1] for x in refs)
        print(f"  reference batch {a.reference_batch}: best {best_ref:.1f} s, peak memory {peak_ref:.0f} MB")
        for b in batches:
            best, peak = min(x[0] for x in ours[b]), max(x[1] for x in ours[b])
            print(f"  batch {b}: time reference / ours {best_ref / best:.2f}x (target >= 1.00), "
                  f"memory ours / reference {peak / peak_ref:.2f}")
        ref_stems = dict(np.load(ref_out))
        for b in batches:
            got = read_ours(os.path.join(a.work, f"out_b{b}"), names)
            for name in names:
                snr, worst = snr_db(ref_stems[name], got[name])
                print(f"  agreement batch {b} {name}: {snr:.1f} dB, largest difference {worst:.3g}")
    print(f"load average at end: {load_average()}")


if __name__ == "__main__":
    main()
