"""Whole runs of every family in one go: for each, our program against ONNX Runtime on the
same graph and against an independent python3-torch + NumPy pipeline (MDX-Net, MDX23C,
both Tarn generations), or against the Demucs package itself (Demucs); then our program
with --fast and with one thread. For MDX23C and Tarn, ONNX Runtime runs the network inside
the same job as ours (bench_mdxc_ort_job, bench_tarn_ort_job): only the network differs. Every run is its own process under /usr/bin/time, the runs of a round
alternate, and all take the same thread count. Full-size networks with random weights are
made by the tool scripts in the work folder (never committed); so is the clip.

  /usr/bin/python3 bench/whole_run/bench_all.py --build BUILD --demucs SRC \
      [--seconds 10] [--rounds 1] [--threads 2] [--families mdx,mdxc,tarn,tarn-legacy,demucs] \
      [--no-fast] [--no-single-thread] [--no-reference] [--no-ort] [--mdxc-overlap 2] \
      [--work /tmp/snx-bench-all] [--demucs-deps /tmp/demucs-deps]

BUILD is the build folder (app/sonaris-cli, bench/bench_mdxc_ort_job, bench/bench_tarn_ort_job). SRC holds the Demucs
package's `demucs` module (see bench/demucs_engine/bench_demucs.py); without it the Demucs
family is skipped. The defaults (a 10 s clip, one round) take more than 20 minutes on a
2-core machine (the runs before the MDX23C ONNX Runtime and legacy Tarn rows were added took
about 20); networks and their exports are made on the first run only.

Prints each run as it ends, then one table: family, run, wall time, CPU time (user +
system), CPU / wall (cores busy on average), peak resident memory, each figure's ratio to
our run at the same thread count (> 1: the other run takes more), and the agreement with our
full-precision stems as a signal-to-difference ratio in dB (for --fast: its SNR against
full precision; for the references: how close the two pipelines are).
"""

import argparse
import os
import sys
from dataclasses import dataclass, field, replace
from typing import Callable, Optional

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH)
TOOLS = os.path.join(ROOT, "tools")
for p in (BENCH, os.path.join(BENCH, "mdx_engine"), os.path.join(BENCH, "mdxc_engine"),
          os.path.join(BENCH, "demucs_engine")):
    sys.path.insert(0, p)

import bench_demucs  # noqa: E402
import bench_mdx_cli  # noqa: E402
import bench_mdxc_engine  # noqa: E402
from bench_runs import fresh_dir, make_files, read_stem, snr_db, timed, write_clip  # noqa: E402
from host_info import cpu_info, load_average  # noqa: E402

TARN_SET = os.path.join(ROOT, "data", "lib_v5", "tarn_network", "modelparams", "4band_v3.json")
TARN_WINDOW, TARN_BATCH = 512, 4


@dataclass
class Run:
    name: str                                # "ours", "ours --fast", "ONNX Runtime", ...
    cmd: list
    stem: Optional[Callable[[], Optional[np.ndarray]]]  # the compared stem (2 x samples) after the run
    threads: int
    files: tuple = ()                        # files the run writes (removed before it)
    failed: str = ""                         # why its last round failed
    env: Optional[dict] = None               # environment of the run (None: this one's)
    results: list = field(default_factory=list)


@dataclass
class Family:
    name: str
    what: str    # the network and clip, for the heading
    stem: str    # the stem compared
    runs: list


def mdx_family(a, clip, threads):
    work = os.path.join(a.work, "mdx")
    os.makedirs(work, exist_ok=True)
    ckpt, onnx = bench_mdx_cli.make_model(work)
    base = os.path.join(work, "base")
    os.makedirs(base, exist_ok=True)
    runs = []

    def ours(name, model_file, n, extra=()):
        out = os.path.join(work, "out_" + name.replace(" ", "_").replace("-", ""))
        return Run(name, bench_mdx_cli.cli_command(a.cli, base, model_file, clip, out, n, extra),
                   lambda: read_stem(out, "Vocals"), n)

    runs.append(ours("ours", ckpt, threads))
    if not a.no_ort:
        runs.append(ours("ONNX Runtime", onnx, threads))
    if not a.no_reference:
        ref_out = os.path.join(work, "reference.npy")
        runs.append(Run("python3-torch + NumPy", bench_mdx_cli.reference_command(ckpt, clip, threads, ref_out),
                        lambda: np.load(ref_out) if os.path.exists(ref_out) else None, threads, (ref_out,)))
    if not a.no_fast:
        runs.append(ours("ours --fast", ckpt, threads, ("--fast",)))
    if not a.no_single_thread and threads != 1:
        runs.append(ours("ours, 1 thread", ckpt, 1))
    return Family("MDX-Net", "ConvTDF n_fft 6144, dim_f 3072, 256 frames, 11 blocks, g 48 (.ckpt; .onnx export)",
                  "Vocals", runs)


def mdxc_family(a, clip, threads):
    import yaml
    work = os.path.join(a.work, "mdxc")
    os.makedirs(work, exist_ok=True)
    made = bench_mdxc_engine.make_model(work, onnx=not a.no_ort)
    ckpt, cfg_path = made[:2]
    with open(cfg_path) as f:
        name = bench_mdxc_engine.stem_names(yaml.safe_load(f))[0]
    base = os.path.join(work, "base")
    os.makedirs(base, exist_ok=True)
    ov = a.mdxc_overlap
    runs = []

    def ours(label, n, fast=False):
        out = os.path.join(work, "out_" + label.replace(" ", "_").replace("-", "").replace(",", ""))
        return Run(label, bench_mdxc_engine.cli_command(a.cli, base, ckpt, cfg_path, clip, out, ov, 1, n, fast),
                   lambda: read_stem(out, name), n)

    runs.append(ours("ours", threads))
    if not a.no_ort:
        out = os.path.join(work, "out_ort")
        cmd = [os.path.join(a.build, "bench", "bench_mdxc_ort_job"), "--onnx", made[2], "--model", ckpt,
               "--config", cfg_path, "--input", clip, "--out", out, "--segment", str(bench_mdxc_engine.SEGMENT),
               "--overlap", str(ov), "--batch", "1", "--threads", str(threads)]
        runs.append(Run("ONNX Runtime", cmd, lambda: read_stem(out, name), threads))
    if not a.no_reference:
        ref_out = os.path.join(work, "reference.npz")
        runs.append(Run("python3-torch + NumPy",
                        bench_mdxc_engine.reference_command(ckpt, cfg_path, clip, ov, 1, threads, ref_out),
                        lambda: np.load(ref_out)[name] if os.path.exists(ref_out) else None, threads, (ref_out,)))
    if not a.no_fast:
        runs.append(ours("ours --fast", threads, fast=True))
    if not a.no_single_thread and threads != 1:
        runs.append(ours("ours, 1 thread", 1))
    return Family("MDX23C", f"TFC-TDF v3 n_fft 8192, dim_f 4096, 256 frames, 128 channels (.ckpt + .yaml), "
                  f"overlap {ov}, batch 1 (ONNX Runtime: the same job with the exported network between our "
                  f"transforms)", name, runs)


# the Tarn networks: the reference script's name, weight file stem, options, heading
TARN_NETS = {
    "v51": ("tarn_v51_full", ["--nout", "32", "--nout-lstm", "128"], "Tarn",
            "newer network (CascadedNet, nout 32, nout_lstm 128)"),
    "legacy": ("tarn_legacy_123821", [], "Tarn legacy", "legacy network of the 123821 size (CascadedASPPNet)"),
}


def tarn_family(a, seconds, threads, net="v51"):
    stem, widths, family, what = TARN_NETS[net]
    work = os.path.join(a.work, f"tarn_{seconds:g}s")
    script = os.path.join(TOOLS, "tarn_bench_reference.py")
    pth, onnx, song = (os.path.join(work, f) for f in (stem + ".pth", stem + ".onnx", "song.wav"))
    if not (os.path.exists(pth) and os.path.exists(song)):
        make_files(["/usr/bin/python3", script, "make", work, str(seconds), net], f"the Tarn {net} network")
    if not a.no_ort and not os.path.exists(onnx):
        make_files(["/usr/bin/python3", script, "export", work, str(TARN_WINDOW), net], f"the Tarn {net} export")
    base = os.path.join(work, "base")
    os.makedirs(base, exist_ok=True)
    runs = []

    def ours(label, n, extra=()):
        out = os.path.join(work, f"out_{net}_" + label.replace(" ", "_").replace("-", "").replace(",", ""))
        cmd = [a.cli, "separate", "--base", base, "--method", "Tarn Arc", "--model", pth, "--param-set", TARN_SET,
               *widths, "--window", str(TARN_WINDOW), "--tarn-batch", str(TARN_BATCH),
               "--aggression", "5", "--wav-type", "FLOAT", "--format", "WAV", "--threads", str(n), "--out", out,
               "--yes", *extra, song]
        return Run(label, cmd, lambda: read_stem(out, "Vocals"), n)

    runs.append(ours("ours", threads))
    if not a.no_ort:
        out = os.path.join(work, f"out_{net}_ort")
        cmd = [os.path.join(a.build, "bench", "bench_tarn_ort_job"), "--onnx", onnx, "--model", pth,
               "--param-set", TARN_SET, "--input", song, "--out", out, *widths,
               "--window", str(TARN_WINDOW), "--batch", str(TARN_BATCH), "--aggression", "5",
               "--threads", str(threads)]
        runs.append(Run("ONNX Runtime", cmd, lambda: read_stem(out, "Vocals"), threads))
    if not a.no_reference:
        ref_out = os.path.join(work, "reference_primary.f32" if net == "v51" else f"reference_{net}_primary.f32")
        cmd = ["/usr/bin/python3", script, "run", work, TARN_SET, str(threads), str(TARN_WINDOW), str(TARN_BATCH),
               net]
        runs.append(Run("python3-torch + NumPy", cmd,
                        lambda: np.fromfile(ref_out, "<f4").reshape(2, -1) if os.path.exists(ref_out) else None,
                        threads, (ref_out,)))
    if not a.no_fast:
        runs.append(ours("ours --fast", threads, ("--fast",)))
    if not a.no_single_thread and threads != 1:
        runs.append(ours("ours, 1 thread", 1))
    return Family(family, f"{what}, 4band_v3 set, window {TARN_WINDOW}, batch {TARN_BATCH} "
                  "(ONNX Runtime: the same job with the exported graph as the network)", "Vocals", runs)


def demucs_family(a, clip, threads):
    work = os.path.join(a.work, "demucs")
    os.makedirs(work, exist_ok=True)
    repo = bench_demucs.make_model(work, a.demucs, a.demucs_deps)
    base = os.path.join(work, "base")
    os.makedirs(base, exist_ok=True)
    runs = []

    def ours(label, n, extra=()):
        out = os.path.join(work, "out_" + label.replace(" ", "_").replace("-", "").replace(",", ""))
        return Run(label, bench_demucs.cli_command(a.cli, base, repo, clip, out, n, extra),
                   lambda: read_stem(out, "Vocals"), n)

    runs.append(ours("ours", threads))
    if not a.no_reference:
        pkg_out = os.path.join(work, "package.npy")
        runs.append(Run("Demucs package", bench_demucs.package_command(a.demucs, a.demucs_deps, repo, clip, threads,
                                                                      pkg_out),
                        lambda: np.load(pkg_out)[3] if os.path.exists(pkg_out) else None, threads,
                        (pkg_out,)))  # the package's order: drums, bass, other, vocals
    if not a.no_fast:
        runs.append(ours("ours --fast", threads, ("--fast",)))
    if not a.no_single_thread and threads != 1:
        runs.append(ours("ours, 1 thread", 1))
    return Family("Demucs", "HTDemucs, the package's defaults (4 sources, segment 7.8 s), shifts 0, overlap 0.25",
                  "Vocals", runs)


def run_family(fam, rounds):
    print(f"\n== {fam.name}: {fam.what}; compared stem: {fam.stem}", flush=True)
    for r in range(rounds):
        for run in fam.runs:
            # nothing an earlier run wrote may count as this run's
            if "--out" in run.cmd:
                fresh_dir(run.cmd[run.cmd.index("--out") + 1])
            for old in run.files:
                if os.path.exists(old):
                    os.remove(old)
            res = timed(run.cmd, env=run.env, check=False)
            if "failed" in res:
                run.failed = f"exit {res['failed']}: {res['error']}"
                print(f"round {r + 1}: {run.name:22s} {run.threads} thr  FAILED ({run.failed})", flush=True)
                continue
            run.results.append(res)
            print(f"round {r + 1}: {run.name:22s} {run.threads} thr  wall {res['wall']:7.1f} s  "
                  f"CPU {res['cpu']:7.1f} s  CPU/wall {res['cpu'] / res['wall']:.2f}  peak {res['peak']:6.0f} MB  "
                  f"(load {load_average()})", flush=True)


def summarize(fam):
    """Rows of the final table: best wall and CPU over the rounds, largest peak; ratios
    to our run; agreement with our full-precision stem."""
    def best(run):
        return (min(x["wall"] for x in run.results), min(x["cpu"] for x in run.results),
                max(x["peak"] for x in run.results))

    ours = fam.runs[0]
    if not ours.results:
        return [(fam.name, f"{run.name} ({run.threads} thr)", "failed: " + run.failed if run.failed else "no run")
                for run in fam.runs]
    w0, c0, p0 = best(ours)
    ours_stem = ours.stem()
    rows = []
    for run in fam.runs:
        if not run.results:
            rows.append((fam.name, f"{run.name} ({run.threads} thr)", "failed: " + run.failed))
            continue
        w, c, p = best(run)
        agree = "-"
        if run is not ours and run.stem is not None:
            other = run.stem()
            if ours_stem is None or other is None:
                agree = "missing"
            else:
                snr, _ = snr_db(ours_stem, other)
                agree = "identical" if snr == float("inf") else f"{snr:.1f} dB"
        rows.append((fam.name, f"{run.name} ({run.threads} thr)", w, c, c / w, p, w / w0, c / c0, p / p0, agree))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder")
    ap.add_argument("--cli", help="sonaris-cli (default: BUILD/app/sonaris-cli)")
    ap.add_argument("--seconds", type=float, default=10.0, help="clip length (s)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--families", default="mdx,mdxc,tarn,tarn-legacy,demucs")
    ap.add_argument("--no-fast", action="store_true", help="skip the --fast runs")
    ap.add_argument("--no-single-thread", action="store_true", help="skip our 1-thread runs")
    ap.add_argument("--no-reference", action="store_true", help="skip the python3-torch and package runs")
    ap.add_argument("--no-ort", action="store_true", help="skip the ONNX Runtime runs")
    ap.add_argument("--mdxc-overlap", type=int, default=2, help="overlap_mdx23 of the MDX23C runs (2..50)")
    ap.add_argument("--demucs", help="folder holding the Demucs package's `demucs` module")
    ap.add_argument("--demucs-deps", default="/tmp/demucs-deps")
    ap.add_argument("--work", default="/tmp/snx-bench-all")
    ap.add_argument("--spin-count", type=int,
                    help="add a run of ours with GOMP_SPINCOUNT=N (how long the OpenMP threads busy-wait "
                         "before they sleep; read when the program starts, so it can only be set from outside)")
    a = ap.parse_args()
    a.cli = a.cli or os.path.join(a.build, "app", "sonaris-cli")
    families = [f.strip() for f in a.families.split(",") if f.strip()]
    unknown = set(families) - {"mdx", "mdxc", "tarn", "tarn-legacy", "demucs"}
    if unknown:
        sys.exit(f"unknown families: {', '.join(sorted(unknown))} (take mdx, mdxc, tarn, tarn-legacy, demucs)")
    if not os.access(a.cli, os.X_OK):
        sys.exit(f"{a.cli} is not an executable: build the sonaris-cli target (and the ONNX Runtime jobs "
                 f"bench_mdxc_ort_job and bench_tarn_ort_job)")
    for fam, job in (("mdxc", "bench_mdxc_ort_job"), ("tarn", "bench_tarn_ort_job"),
                     ("tarn-legacy", "bench_tarn_ort_job")):
        if fam in families and not a.no_ort and not os.access(os.path.join(a.build, "bench", job), os.X_OK):
            sys.exit(f"BUILD/bench/{job} is missing: build that target, or pass --no-ort")
    if "demucs" in families and not a.demucs:
        print("no --demucs: the Demucs family is skipped")
        families.remove("demucs")
    os.makedirs(a.work, exist_ok=True)

    model, flags = cpu_info()
    print(f"CPU: {model} [{flags}]; {os.cpu_count()} logical CPUs; threads {a.threads}; clip {a.seconds:g} s stereo "
          f"44.1 kHz; rounds {a.rounds}; load average at start: {load_average()}", flush=True)
    clip = os.path.join(a.work, f"clip_{a.seconds:g}s.wav")
    if not os.path.exists(clip):
        write_clip(clip, a.seconds)
    makers = {"mdx": lambda: mdx_family(a, clip, a.threads), "mdxc": lambda: mdxc_family(a, clip, a.threads),
              "tarn": lambda: tarn_family(a, a.seconds, a.threads),
              "tarn-legacy": lambda: tarn_family(a, a.seconds, a.threads, "legacy"),
              "demucs": lambda: demucs_family(a, clip, a.threads)}
    rows = []
    for f in families:
        fam = makers[f]()
        if a.spin_count is not None and "--out" in fam.runs[0].cmd:
            ours = fam.runs[0]
            cmd = list(ours.cmd)
            cmd[cmd.index("--out") + 1] += "_spin"
            fam.runs.insert(1, replace(ours, name=f"ours, GOMP_SPINCOUNT={a.spin_count}", cmd=cmd, stem=None,
                                       results=[], env=dict(os.environ, GOMP_SPINCOUNT=str(a.spin_count))))
        run_family(fam, a.rounds)
        rows += summarize(fam)

    print(f"\nsummary ({a.seconds:g} s clip, best of {a.rounds} round(s); ratios are run / ours at {a.threads} threads; "
          f"agreement: SNR against our full-precision stem)")
    head = ("family", "run", "wall s", "CPU s", "CPU/wall", "peak MB", "wall x", "CPU x", "peak x", "agreement")
    print(f"{head[0]:11s} {head[1]:30s} {head[2]:>8s} {head[3]:>8s} {head[4]:>8s} {head[5]:>8s} {head[6]:>7s} "
          f"{head[7]:>7s} {head[8]:>7s}  {head[9]}")
    for r in rows:
        if len(r) == 3:  # a run that failed: what it said
            print(f"{r[0]:11s} {r[1]:30s} {r[2]}")
            continue
        print(f"{r[0]:11s} {r[1]:30s} {r[2]:8.1f} {r[3]:8.1f} {r[4]:8.2f} {r[5]:8.0f} {r[6]:7.2f} {r[7]:7.2f} "
              f"{r[8]:7.2f}  {r[9]}")
    print(f"load average at end: {load_average()}")


if __name__ == "__main__":
    main()
