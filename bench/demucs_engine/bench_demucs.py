"""Demucs engine benchmark: a full-size hybrid transformer network (the Demucs package's
default hyper-parameters, random weights) separates a clip through sonaris-cli, and the
package itself separates the same clip with the same model file on python3-torch; both run
as separate processes under /usr/bin/time, alternately, with the same thread count.

  /usr/bin/python3 bench/demucs_engine/bench_demucs.py --demucs SRC --cli BUILD/app/sonaris-cli \
      [--deps DIR] [--seconds 60] [--threads 2] [--rounds 1] [--work /tmp/snx-demucs-bench]
  ... --memory-only --seconds 3600     the long-input memory check (ours only)

SRC holds the package's `demucs` module (e.g. `git --git-dir MIRROR archive HEAD demucs | tar -x -C
/tmp/demucs-src` from a local mirror of its repository, kept outside the project); DIR the
stand-ins for its dependencies that Debian lacks (written there by demucs_deps.py when missing).
The model file and the clip are made in the work folder and never committed.
Prints the CPU, each run's wall time and peak resident memory, and our figures against the
package's as ratios (time: package / ours, > 1 is faster; memory: ours / package).
"""

import argparse
import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_runs import timed, write_clip  # noqa: E402
from demucs_deps import ensure as ensure_deps  # noqa: E402
from host_info import cpu_info  # noqa: E402


def make_model(work, demucs, deps, small=False):
    """The package's default transformer network, saved as the package saves it (or, for
    the long-input memory check, a narrow one with the same segment and transform)."""
    repo = os.path.join(work, "v3_v4_repo_small" if small else "v3_v4_repo")
    if os.path.exists(os.path.join(repo, "snx_bench_htdemucs.yaml")):
        return repo
    os.makedirs(repo, exist_ok=True)
    ensure_deps(deps)
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{demucs!r}, {deps!r}]
        from fractions import Fraction
        from pathlib import Path
        import torch
        from demucs.htdemucs import HTDemucs
        from demucs.states import serialize_model, save_with_checksum
        torch.manual_seed(0)
        kw = dict(channels=8, t_layers=1, t_heads=8) if {small!r} else dict()
        model = HTDemucs(["drums", "bass", "other", "vocals"], segment=Fraction(39, 5), **kw)
        save_with_checksum(serialize_model(model, {{"bench": True}}, half=True), Path({repo!r}) / "b0b0b0b0.th")
        open({repo!r} + "/snx_bench_htdemucs.yaml", "w").write("models: ['b0b0b0b0']\\n")
    """)
    subprocess.run(["/usr/bin/python3", "-c", code], check=True)
    return repo


PACKAGE_RUN = """
import sys, wave
sys.path[:0] = [{demucs!r}, {deps!r}]
import numpy as np, torch
from pathlib import Path
from demucs.pretrained import get_model
from demucs.apply import apply_model
torch.set_num_threads({threads})
w = wave.open({clip!r}); n = w.getnframes()
mix = torch.from_numpy(np.frombuffer(w.readframes(n), "<i2").reshape(-1, 2).T / 32768.0).float()
model = get_model("snx_bench_htdemucs", Path({repo!r}))
ref = mix.mean(0)
mix = (mix - ref.mean()) / ref.std()
with torch.no_grad():
    out = apply_model(model, mix[None], shifts=0, split=True, overlap=0.25)[0]
out = out * ref.std() + ref.mean()
if {out!r}:
    np.save({out!r}, out.numpy().astype(np.float32))
print("package done", tuple(out.shape), list(model.sources))
"""


def cli_command(cli, base, repo, clip, out, threads, extra=()):
    """sonaris-cli on the network's .yaml, all four stems as 32-bit float WAV into OUT."""
    return [cli, "separate", "--base", base, "--method", "Demucs", "--model",
            os.path.join(repo, "snx_bench_htdemucs.yaml"), "--shifts", "0", "--demucs-overlap", "0.25",
            "--demucs-stems", "All Stems", "--wav-type", "FLOAT", "--format", "WAV", "--threads", str(threads),
            "--out", out, "--yes", *extra, clip]


def package_command(demucs, deps, repo, clip, threads, out=""):
    """The package's own apply_model on the same file and model, as its own process; with
    OUT, its stems (sources x 2 x samples, the package's source order) go to OUT (.npy)."""
    return ["/usr/bin/python3", "-c", PACKAGE_RUN.format(demucs=demucs, deps=deps, threads=threads, clip=clip,
                                                        repo=repo, out=out)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demucs", required=True)
    ap.add_argument("--deps", default="/tmp/demucs-deps")
    ap.add_argument("--cli", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--work", default="/tmp/snx-demucs-bench")
    ap.add_argument("--memory-only", action="store_true")
    ap.add_argument("--small", action="store_true", help="a narrow network (memory checks of long inputs)")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ensure_deps(a.deps)
    model, flags = cpu_info()
    print(f"CPU: {model} [{flags}], threads: {a.threads}")
    repo = make_model(a.work, a.demucs, a.deps, a.small)
    clip = os.path.join(a.work, f"clip_{int(a.seconds)}s.wav")
    if not os.path.exists(clip):
        write_clip(clip, a.seconds, seed=1)
    out = os.path.join(a.work, "out")
    base = os.path.join(a.work, "base")
    os.makedirs(base, exist_ok=True)
    ours_cmd = cli_command(a.cli, base, repo, clip, out, a.threads)
    pkg_cmd = package_command(a.demucs, a.deps, repo, clip, a.threads)
    what = "narrow HTDemucs (8 channels, 1 transformer layer)" if a.small else "HTDemucs defaults"
    print(f"clip: {a.seconds:.0f} s stereo 44.1 kHz; model: {what} (4 sources, segment 7.8 s)")
    ours, pkg = [], []
    for r in range(a.rounds):
        os.makedirs(out, exist_ok=True)
        res = timed(ours_cmd)
        ours.append((res["wall"], res["peak"]))
        print(f"round {r + 1}: sonaris-cli  {res['wall']:8.1f} s  CPU {res['cpu']:8.1f} s  "
              f"CPU/wall {res['cpu'] / res['wall']:.2f}  peak {res['peak']:8.0f} MB", flush=True)
        if not a.memory_only:
            res = timed(pkg_cmd)
            pkg.append((res["wall"], res["peak"]))
            print(f"round {r + 1}: package     {res['wall']:8.1f} s  CPU {res['cpu']:8.1f} s  "
                  f"CPU/wall {res['cpu'] / res['wall']:.2f}  peak {res['peak']:8.0f} MB", flush=True)
    best_ours = min(x[0] for x in ours)
    peak_ours = max(x[1] for x in ours)
    print(f"sonaris-cli: best {best_ours:.1f} s, peak memory {peak_ours:.0f} MB")
    if pkg:
        best_pkg = min(x[0] for x in pkg)
        peak_pkg = max(x[1] for x in pkg)
        print(f"package:     best {best_pkg:.1f} s, peak memory {peak_pkg:.0f} MB")
        print(f"speed-up (package time / ours): {best_pkg / best_ours:.2f}x   target >= 1.25x")
        print(f"memory (ours / package):        {peak_ours / peak_pkg:.2f}    target <= 1.00")


if __name__ == "__main__":
    main()
