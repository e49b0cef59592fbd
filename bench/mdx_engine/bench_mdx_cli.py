"""MDX-Net whole runs, each its own process: sonaris-cli on a full-size ConvTDF checkpoint (our
network), sonaris-cli on the same network exported to ONNX (ONNX Runtime), the same chunk loop
in python3-torch + NumPy (mdx_pipeline_reference.demix) on the same weights, and with --fast our
network in bfloat16. For every run: wall time, CPU time (user + system), CPU / wall (how many
cores were busy on average), peak resident memory; then the ratios and the agreement of the
outputs.

  /usr/bin/python3 bench/mdx_engine/bench_mdx_cli.py --cli BUILD/app/sonaris-cli \
      [--seconds 15] [--threads 2] [--rounds 1] [--fast] [--no-reference] [--no-ort] [--work DIR]

The network (random weights, tools/make_net_fixtures.py's benchmark size: n_fft 6144, dim_f
3072, 256 frames, 11 blocks, g 48), its export and the clip are made in the work folder and
never committed. A 15 s clip takes 4 chunks; --seconds 60 takes 11.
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


def make_model(work):
    """The benchmark ConvTDF with random weights: a training checkpoint and its ONNX export,
    made in a process of its own (building and exporting the network here would leave this
    process gigabytes larger for the rest of the benchmark)."""
    ckpt, onnx = os.path.join(work, "convtdf_bench.ckpt"), os.path.join(work, "convtdf_bench.onnx")
    if not (os.path.exists(ckpt) and os.path.exists(onnx)):
        make_files(["/usr/bin/python3", os.path.abspath(__file__), "_make", work],
                   f"the MDX-Net network in {work}")
    return ckpt, onnx


def write_model(work):
    os.makedirs(work, exist_ok=True)
    ckpt, onnx = os.path.join(work, "convtdf_bench.ckpt"), os.path.join(work, "convtdf_bench.onnx")
    import torch
    sys.path.insert(0, TOOLS)
    import mdx_reference as ref
    from make_net_fixtures import BENCH_CONV_TDF, randomize, save_checkpoint
    hp = dict(BENCH_CONV_TDF)
    net = ref.ConvTDFNet(**hp).eval()
    randomize(net, torch.Generator().manual_seed(20261217))
    x = torch.zeros([1, hp["dim_c"], hp["dim_f"], hp["dim_t"]])
    torch.onnx.export(net, x, onnx + ".part", input_names=["input"], output_names=["output"], opset_version=13)
    save_checkpoint(ckpt + ".part", net, hp)
    os.replace(onnx + ".part", onnx)
    os.replace(ckpt + ".part", ckpt)


def cli_command(cli, base, model_file, clip, out, threads, extra=()):
    """sonaris-cli on the checkpoint (its geometry read from it) or on the ONNX export (the
    geometry given), 32-bit float WAV stems into OUT."""
    geometry = [] if model_file.endswith(".ckpt") else ["--n-fft", "6144", "--dim-f", "3072", "--dim-t", "256"]
    return [cli, "separate", "--base", base, "--model", model_file, *geometry, "--wav-type", "FLOAT",
            "--format", "WAV", "--threads", str(threads), "--out", out, "--yes", *extra, clip]


def reference_command(ckpt, clip, threads, out):
    """The python3-torch + NumPy run, as its own process; writes OUT (.npy, 2 x samples)."""
    return ["/usr/bin/python3", os.path.abspath(__file__), "_reference", ckpt, clip, str(threads), out]


def run_reference(ckpt, clip, threads, out):
    """python3-torch + NumPy: the engine's chunk loop around the PyTorch network."""
    import torch
    sys.path.insert(0, TOOLS)
    sys.path.insert(0, HERE)
    import mdx_reference as ref
    from mdx_pipeline_reference import demix
    torch.set_num_threads(threads)
    state = torch.load(ckpt)
    hp = dict(state["hyper_parameters"])
    net = ref.ConvTDFNet(**hp).eval()
    net.load_state_dict(state["state_dict"])
    mix = read_pcm16(clip)
    t0 = time.monotonic()
    est, net_s = demix(mix, net, hp["n_fft"], hp["hop_length"], hp["dim_f"], hp["dim_t"])
    np.save(out, (est * 1.0).astype(np.float32))
    print(json.dumps({"demix_s": time.monotonic() - t0, "network_s": net_s}))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_reference":
        run_reference(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "_make":
        write_model(sys.argv[2])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True, help="the sonaris-cli executable")
    ap.add_argument("--seconds", type=float, default=15.0, help="clip length")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--fast", action="store_true", help="also run our network with --fast (bfloat16)")
    ap.add_argument("--no-reference", action="store_true")
    ap.add_argument("--no-ort", action="store_true", help="skip the ONNX Runtime run")
    ap.add_argument("--work", default="/tmp/snx-mdx-cli-bench")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    model, flags = cpu_info()
    print(f"CPU: {model} [{flags}], threads: {a.threads}, load average at start: {load_average()}")
    ckpt, onnx = make_model(a.work)
    clip = os.path.join(a.work, f"clip_{a.seconds:g}s.wav")
    if not os.path.exists(clip):
        write_clip(clip, a.seconds, seed=5)
    base = os.path.join(a.work, "base")
    os.makedirs(base, exist_ok=True)
    print(f"clip: {a.seconds:g} s stereo 44.1 kHz; ConvTDF n_fft 6144, dim_f 3072, 256 frames, 11 blocks, g 48 "
          f"({os.path.getsize(ckpt) / 2**20:.0f} MB checkpoint)")

    def cli(model_file, out, extra=()):
        return cli_command(a.cli, base, model_file, clip, out, a.threads, extra)

    runs = {"ours": (ckpt, ())}
    if not a.no_ort:
        runs["ONNX Runtime"] = (onnx, ())
    if a.fast:
        runs["ours --fast"] = (ckpt, ("--fast",))
    results = {name: [] for name in runs}
    ref_out = os.path.join(a.work, f"reference_{a.seconds:g}s.npy")
    if not a.no_reference:
        results["python3-torch"] = []
    for r in range(a.rounds):
        for name, (model_file, extra) in runs.items():
            out = fresh_dir(os.path.join(a.work, "out_" + name.replace(" ", "_").replace("-", "")))
            res = timed(cli(model_file, out, extra))
            results[name].append(res)
            print(f"round {r + 1}: {name:14s} wall {res['wall']:7.1f} s  CPU {res['cpu']:7.1f} s  "
                  f"CPU/wall {res['cpu'] / res['wall']:.2f}  peak {res['peak']:6.0f} MB  (load {load_average()})",
                  flush=True)
        if not a.no_reference:
            res = timed(reference_command(ckpt, clip, a.threads, ref_out))
            results["python3-torch"].append(res)
            print(f"round {r + 1}: {'python3-torch':14s} wall {res['wall']:7.1f} s  CPU {res['cpu']:7.1f} s  "
                  f"CPU/wall {res['cpu'] / res['wall']:.2f}  peak {res['peak']:6.0f} MB", flush=True)

    def best(name):
        rs = results[name]
        b = min(rs, key=lambda x: x["wall"])
        return b["wall"], min(x["cpu"] for x in rs), max(x["peak"] for x in rs)

    print("summary (best wall and CPU over rounds, largest peak):")
    for name in results:
        w, c, p = best(name)
        print(f"  {name:14s} wall {w:7.1f} s  CPU {c:7.1f} s  CPU/wall {c / w:.2f}  peak {p:6.0f} MB")
    w0, c0, p0 = best("ours")
    for name in results:
        if name == "ours":
            continue
        w, c, p = best(name)
        print(f"  {name} against ours: wall time {w / w0:.2f}x ours, CPU time {c / c0:.2f}x ours, "
              f"peak memory {p / p0:.2f}x ours")

    def stem(name, which):
        if name not in results:  # not run this time: an older run's files do not count
            return None
        return read_stem(os.path.join(a.work, "out_" + name.replace(" ", "_").replace("-", "")), which)

    ours_v = stem("ours", "Vocals")
    ort_v = stem("ONNX Runtime", "Vocals")
    if ours_v is not None and ort_v is not None:
        print(f"  agreement ours / ONNX Runtime (Vocals): {snr_db(ort_v, ours_v)[0]:.1f} dB")
    if a.fast and ours_v is not None:
        fast_v = stem("ours --fast", "Vocals")
        if fast_v is not None:
            print(f"  --fast against float (Vocals): {snr_db(ours_v, fast_v)[0]:.1f} dB")
    if not a.no_reference and ours_v is not None and os.path.exists(ref_out):
        print(f"  agreement ours / python3-torch (Vocals, before the engine's compensation): "
              f"{snr_db(np.load(ref_out), ours_v)[0]:.1f} dB")
    print(f"load average at end: {load_average()}")


if __name__ == "__main__":
    main()
