"""Demucs variant fixtures (tests/fixtures/demucs/variants): small random-weight networks of
the less common model variants, saved by the Demucs package itself, and the package's
separations of a short mix:

  - 3.x hybrid networks whose outer layers split the frequencies into bands (`multi_freqs`),
  - 3.x hybrid networks on amplitude spectrograms (`cac=False`), masked with the mixture's
    phase and refined by Wiener filtering (with and without the residual source), one of
    them with the older padding (`hybrid_old`),
  - a 4.x transformer network with frequency bands,
  - Conv-TasNet networks of the 1.x (gzip legacy container) and 2.x (package, and the bare
    state the 2.x download gives) releases.

  /usr/bin/python3 tools/make_demucs_variant_fixtures.py --demucs SRC --demucs-v2 SRC2 \
      --demucs-v1 SRC1 [--deps DIR]

SRC, SRC2 and SRC1 hold the package's `demucs` module at its current, 2.0 and 1.0 releases;
DIR holds stand-ins for dependencies missing here (einops, dora, omegaconf, tqdm, diffq), the
real julius and the real openunmix (its Wiener filter is part of the amplitude networks).
Outputs are .snxr tensor files plus index.json (case, model, release, apply arguments).
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(ROOT, "tests", "fixtures", "demucs", "variants")
SOURCES2 = ["vocals", "other"]
SOURCES4 = ["drums", "bass", "other", "vocals"]
MIX_SAMPLES = 3000

sys.path.insert(0, HERE)


def save_raw(path, tensors):
    from make_net_fixtures import save_raw as _save
    _save(path, tensors)


def make_mix():
    from make_demucs_fixtures import make_mix as _mix
    return _mix()[:, :MIX_SAMPLES].contiguous()


def spread(model, seed):
    from make_demucs_fixtures import spread_weights
    spread_weights(model, seed)


def run_current(repo):
    from fractions import Fraction
    from pathlib import Path
    import torch
    import yaml
    from demucs.hdemucs import HDemucs
    from demucs.htdemucs import HTDemucs
    from demucs.states import serialize_model, save_with_checksum
    from demucs.pretrained import get_model
    from demucs.apply import apply_model

    torch.manual_seed(11)
    torch.set_num_threads(1)
    os.makedirs(repo, exist_ok=True)
    for f in os.listdir(repo):
        os.remove(os.path.join(repo, f))
    training_args = {"dset": {"name": "fixture"}, "epochs": 1, "model": "hdemucs"}

    def save(model, sig, name):
        pkg = serialize_model(model, training_args, half=True)
        save_with_checksum(pkg, Path(repo) / (sig + ".th"))
        with open(os.path.join(repo, name + ".yaml"), "w") as f:
            yaml.safe_dump({"models": [sig]}, f)

    # Frequency bands in the two outer layers (their norms start deeper).
    m = HDemucs(SOURCES2, channels=4, nfft=256, depth=4, segment=0.04, norm_starts=3,
                multi_freqs=[0.3, 0.6], multi_freqs_depth=2)
    spread(m, 21)
    save(m, "1a2b3c4d", "snx_hyb_multi")
    # Amplitude spectrogram, masked with the mix phase, older padding.
    m = HDemucs(SOURCES2, channels=4, nfft=256, depth=4, segment=0.04, cac=False,
                hybrid_old=True)
    spread(m, 22)
    save(m, "2b3c4d5e", "snx_hyb_amp_old")
    # Amplitude spectrogram with two Wiener iterations and the residual source.
    m = HDemucs(SOURCES2, channels=4, nfft=256, depth=4, segment=0.04, cac=False,
                wiener_iters=2, end_iters=2, wiener_residual=True)
    spread(m, 23)
    save(m, "3c4d5e6f", "snx_hyb_wiener")
    # The transformer network with frequency bands in its two outer layers.
    m = HTDemucs(SOURCES2, channels=4, nfft=512, depth=3, t_layers=2, t_heads=2, dconv_comp=4,
                 t_hidden_scale=1.0, segment=Fraction(1, 20), multi_freqs=[0.4],
                 multi_freqs_depth=2, norm_starts=2)
    spread(m, 24)
    save(m, "4d5e6f7a", "snx_ht_multi")

    mix = make_mix()
    cases = [
        ("hyb_multi", "snx_hyb_multi", 0.25),
        ("hyb_amp_old", "snx_hyb_amp_old", 0.25),
        ("hyb_wiener", "snx_hyb_wiener", 0.5),
        ("ht_multi", "snx_ht_multi", 0.25),
    ]
    index = []
    for case, name, overlap in cases:
        model = get_model(name, Path(repo))
        with torch.no_grad():
            out = apply_model(model, mix[None], shifts=0, split=True, overlap=overlap)[0]
        save_raw(os.path.join(OUT, case + ".snxr"), {"sources": out})
        index.append({"case": case, "model": name, "version": "v3", "shifts": 0,
                      "overlap": overlap})
    return index


def run_v2():
    import torch
    from demucs.tasnet import ConvTasNet
    from demucs.utils import save_model, apply_model, load_model

    torch.manual_seed(12)
    torch.set_num_threads(1)
    model = ConvTasNet(SOURCES4, N=16, L=20, B=8, H=12, P=3, X=3, R=2, segment_length=1400)
    spread(model, 25)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("gamma"):
                p.copy_(1 + 0.2 * torch.randn(p.shape))
            elif name.endswith("beta"):
                p.copy_(0.1 * torch.randn(p.shape))
            elif name.endswith(".weight") and p.dim() == 1:  # PReLU slopes
                p.copy_(0.1 + 0.3 * torch.rand(p.shape))
    path = os.path.join(OUT, "snx_tasnet_v2.th")
    training_args = argparse.Namespace(diffq=0, qat=0, epochs=1, lr=3e-4)
    save_model(model, None, training_args, __import__("pathlib").Path(path))
    # What the 2.x download holds: the bare state.
    torch.save({k: v.clone() for k, v in model.state_dict().items()},
               os.path.join(OUT, "tasnet_bare-0123abcd.th"))
    model = load_model(path)
    mix = make_mix()
    with torch.no_grad():
        out = apply_model(model, mix, shifts=0, split=True, overlap=0.25)
    save_raw(os.path.join(OUT, "tasnet_v2.snxr"), {"sources": out})
    return [{"case": "tasnet_v2", "model": "snx_tasnet_v2.th", "version": "v2", "shifts": 0,
             "overlap": 0.25}]


def run_v1():
    import gzip
    import torch
    from demucs.tasnet import ConvTasNet
    from demucs.utils import apply_model, load_model

    torch.manual_seed(13)
    torch.set_num_threads(1)
    model = ConvTasNet(N=16, L=20, B=8, H=12, P=3, X=2, R=2, C=4, audio_channels=2,
                       norm_type="cLN")
    spread(model, 26)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("gamma"):
                p.copy_(1 + 0.2 * torch.randn(p.shape))
            elif name.endswith("beta"):
                p.copy_(0.1 * torch.randn(p.shape))
            elif name.endswith(".weight") and p.dim() == 1:
                p.copy_(0.1 + 0.3 * torch.rand(p.shape))
    path = os.path.join(OUT, "snx_tasnet_v1.gz")
    args, kwargs = model._init_args_kwargs
    state = {k: p.data.to("cpu") for k, p in model.state_dict().items()}
    with gzip.open(path, "wb", compresslevel=5) as f:
        torch.save((model.__class__, args, kwargs, state), f, _use_new_zipfile_serialization=False)
    model = load_model(path)
    mix = make_mix()
    with torch.no_grad():
        out = apply_model(model, mix, shifts=0, split=True)
    save_raw(os.path.join(OUT, "tasnet_v1.snxr"), {"sources": out})
    return [{"case": "tasnet_v1", "model": "snx_tasnet_v1.gz", "version": "v1", "shifts": 0,
             "overlap": 0.0}]


def child(stage, src, deps):
    sys.path[:0] = [src, deps]
    if stage == "current":
        index = run_current(os.path.join(OUT, "v3_v4_repo"))
    elif stage == "v2":
        index = run_v2()
    else:
        index = run_v1()
    with open(os.path.join(OUT, "index_" + stage + ".json"), "w") as f:
        json.dump(index, f, indent=4)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demucs", required=True)
    ap.add_argument("--demucs-v2", required=True)
    ap.add_argument("--demucs-v1", required=True)
    ap.add_argument("--deps", default="/tmp/demucs-deps")
    ap.add_argument("--stage")
    a = ap.parse_args()
    if a.stage:
        src = {"current": a.demucs, "v2": a.demucs_v2, "v1": a.demucs_v1}[a.stage]
        child(a.stage, src, a.deps)
        return
    os.makedirs(OUT, exist_ok=True)
    save_raw(os.path.join(OUT, "mix.snxr"), {"mix": make_mix()})
    index = []
    for stage in ["current", "v2", "v1"]:
        subprocess.run([sys.executable, __file__, "--demucs", a.demucs, "--demucs-v2", a.demucs_v2,
                        "--demucs-v1", a.demucs_v1, "--deps", a.deps, "--stage", stage], check=True)
        part = os.path.join(OUT, "index_" + stage + ".json")
        with open(part) as f:
            index += json.load(f)
        os.remove(part)
    with open(os.path.join(OUT, "index.json"), "w") as f:
        json.dump(index, f, indent=4)


if __name__ == "__main__":
    main()
