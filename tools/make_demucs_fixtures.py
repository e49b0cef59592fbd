"""Demucs fixtures (tests/fixtures/demucs): small random-weight networks of every
version saved by the Demucs package itself, and the package's separations of a short mix.

  /usr/bin/python3 tools/make_demucs_fixtures.py --demucs SRC --demucs-v2 SRC2 \
      --demucs-v1 SRC1 [--deps DIR]

SRC, SRC2 and SRC1 are folders holding the package's `demucs` module at its current,
2.0 and 1.0 releases; DIR holds stand-ins for dependencies missing here (einops, dora,
omegaconf, tqdm, openunmix) and the real julius. Nothing of the package is copied into
the fixtures: each version runs in its own interpreter and writes what it writes for its
users (v1: a gzip-compressed legacy container holding (class, args, kwargs, state);
v2: the serialized package with its source list; v3/v4: "<signature>-<checksum>.th"
files with half-precision weights plus ".yaml" descriptions of single models and bags).

Reference outputs are written as .snxr tensor files beside an index.json listing, per
case, the model, the apply arguments and (for shifted runs) the shift offsets the
package drew, so that a test can replay the same offsets.
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "demucs")
SOURCES4 = ["drums", "bass", "other", "vocals"]
SOURCES6 = ["drums", "bass", "other", "vocals", "guitar", "piano"]
MIX_SAMPLES = 6000


def save_raw(path, tensors):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from make_net_fixtures import save_raw as _save
    _save(path, tensors)


def make_mix():
    import torch
    gen = torch.Generator().manual_seed(20261217)
    t = torch.arange(MIX_SAMPLES, dtype=torch.float64) / 44100
    tone = 0.3 * torch.sin(2 * 3.14159265 * 220 * t) + 0.2 * torch.sin(2 * 3.14159265 * 1375 * t)
    mix = torch.stack([tone, 0.7 * tone]) + 0.1 * torch.randn(2, MIX_SAMPLES, generator=gen, dtype=torch.float64)
    return mix.float()


def spread_weights(model, seed):
    """Random init leaves layer scales near 0 (1e-3 .. 1e-4), which would make most of
    the network invisible in the output; spread them so that every layer counts."""
    import torch
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith(".scale") and p.dim() == 1:
                p.copy_(0.2 + 0.6 * torch.rand(p.shape, generator=gen))
            elif "norm" in name and name.endswith(".weight"):
                p.copy_(1 + 0.2 * torch.randn(p.shape, generator=gen))
            elif "norm" in name and name.endswith(".bias"):
                p.copy_(0.1 * torch.randn(p.shape, generator=gen))


def record_offsets():
    """Wraps random.randint so that the offsets the package draws are recorded."""
    import random
    drawn = []
    real = random.randint

    def randint(a, b):
        v = real(a, b)
        drawn.append(v)
        return v
    random.randint = randint

    def restore():
        random.randint = real
    return drawn, restore


def run_current(repo):
    """v3 / v4: networks, repository files and reference separations."""
    import random
    from fractions import Fraction
    from pathlib import Path
    import torch
    import yaml
    from demucs.htdemucs import HTDemucs
    from demucs.hdemucs import HDemucs
    from demucs.demucs import Demucs
    from demucs.states import serialize_model, save_with_checksum
    from demucs.pretrained import get_model
    from demucs.apply import apply_model

    torch.manual_seed(4)
    torch.set_num_threads(1)
    os.makedirs(repo, exist_ok=True)
    for f in os.listdir(repo):
        os.remove(os.path.join(repo, f))
    training_args = {"dset": {"name": "fixture"}, "epochs": 1, "model": "htdemucs",
                     "optim": {"lr": 3e-4}}

    def save(model, sig, extra=None):
        pkg = serialize_model(model, training_args, half=True)
        if extra:
            pkg.update(extra)
        save_with_checksum(pkg, Path(repo) / (sig + ".th"))

    # Like the released networks: the branches stay apart down to the transformer.
    ht4 = HTDemucs(SOURCES4, channels=8, nfft=512, depth=3, t_layers=3, t_heads=4,
                   t_hidden_scale=2.0, segment=Fraction(1, 10))
    spread_weights(ht4, 1)
    save(ht4, "aa11bb22")
    # The time branch joins the frequency branch before the transformer.
    ht6 = HTDemucs(SOURCES6, channels=8, nfft=256, depth=3, t_layers=2, t_heads=2,
                   t_hidden_scale=1.0, segment=Fraction(3, 40), bottom_channels=12,
                   t_cross_first=True)
    spread_weights(ht6, 2)
    save(ht6, "cc33dd44")
    # The last layer runs on time only, with the LSTM and attention residual branches.
    hd = HDemucs(SOURCES4, channels=8, nfft=256, depth=4, segment=0.1, dconv_lstm=3,
                 dconv_attn=3, norm_starts=3)
    spread_weights(hd, 3)
    save(hd, "ee55ff66", {"metrics": {"valid": {"loss": 0.1, "sdr": 7.5}}})

    # The 3.x waveform network (the members of the "mdx" bags), with its residual branches.
    wave3 = Demucs(SOURCES4, channels=4, depth=4, norm_starts=2, dconv_attn=3, dconv_lstm=3,
                   lstm_layers=1, segment=0.2)
    spread_weights(wave3, 6)
    save(wave3, "a1b2c3d4")

    # A network stored quantized (DiffQ): the package needs the diffq module to read it.
    quant = serialize_model(ht6, training_args, half=True)
    quant["state"] = {"__quantized": True, "quantized": [], "bits": 8}
    torch.save(quant, os.path.join(OUT, "snx_quantized.th"))

    def write_yaml(name, bag):
        with open(os.path.join(repo, name + ".yaml"), "w") as f:
            yaml.safe_dump(bag, f)
    write_yaml("snx_ht_small", {"models": ["aa11bb22"]})
    write_yaml("snx_ht6_small", {"models": ["cc33dd44"]})
    write_yaml("snx_hybrid_small", {"models": ["ee55ff66"]})
    write_yaml("snx_wave3_small", {"models": ["a1b2c3d4"]})
    write_yaml("snx_bag_small", {"models": ["aa11bb22", "ee55ff66"],
                                 "weights": [[1.0, 0.5, 0.0, 1.0], [0.0, 0.5, 1.0, 1.0]],
                                 "segment": 0.12})

    mix = make_mix()
    save_raw(os.path.join(OUT, "mix.snxr"), {"mix": mix})
    cases = [
        ("ht4_shifts0", "snx_ht_small", 0, 0.25),
        ("ht4_shifts2", "snx_ht_small", 2, 0.25),
        ("ht6_shifts0", "snx_ht6_small", 0, 0.5),
        ("hybrid_shifts0", "snx_hybrid_small", 0, 0.25),
        ("hybrid_shifts1", "snx_hybrid_small", 1, 0.75),
        ("bag_shifts0", "snx_bag_small", 0, 0.25),
        ("wave3_shifts1", "snx_wave3_small", 1, 0.25),
    ]
    index = []
    for case, name, shifts, overlap in cases:
        model = get_model(name, Path(repo))
        random.seed(77)
        drawn, restore = record_offsets()
        with torch.no_grad():
            out = apply_model(model, mix[None], shifts=shifts, split=True, overlap=overlap)[0]
        restore()
        max_shift = int(0.5 * 44100)
        save_raw(os.path.join(OUT, case + ".snxr"), {"sources": out})
        index.append({"case": case, "model": name, "version": "v4" if "_ht" in name else "v3",
                      "shifts": shifts, "overlap": overlap,
                      "shift_before": [max_shift - o for o in drawn]})
    return index


def run_v2(folder):
    import random
    import torch
    from demucs.model import Demucs
    from demucs.utils import save_model, apply_model, load_model

    torch.manual_seed(5)
    torch.set_num_threads(1)
    model = Demucs(SOURCES4, channels=4, depth=3, lstm_layers=2, context=3,
                   segment_length=3000)
    spread_weights(model, 4)
    path = os.path.join(folder, "snx_v2_small.th")
    # The 2.0 training script stores its parsed arguments.
    training_args = argparse.Namespace(diffq=0, qat=0, q_min_size=1, epochs=1, lr=3e-4)
    save_model(model, None, training_args, __import__("pathlib").Path(path))
    model = load_model(path)
    mix = make_mix()
    index = []
    for case, shifts, split in [("v2_split", 0, True), ("v2_split_shifts1", 1, True)]:
        random.seed(78)
        drawn, restore = record_offsets()
        with torch.no_grad():
            out = apply_model(model, mix, shifts=shifts, split=split, overlap=0.25)
        restore()
        save_raw(os.path.join(OUT, case + ".snxr"), {"sources": out})
        index.append({"case": case, "model": "snx_v2_small.th", "version": "v2",
                      "shifts": shifts, "overlap": 0.25,
                      "shift_before": [int(0.5 * 44100) - o for o in drawn]})
    return index


def run_v1(folder):
    import torch
    from demucs.model import Demucs
    from demucs.utils import apply_model, load_model

    torch.manual_seed(6)
    torch.set_num_threads(1)
    model = Demucs(sources=4, channels=4, depth=3, lstm_layers=2, context=3)
    spread_weights(model, 5)
    path = os.path.join(folder, "snx_v1_small.gz")
    args, kwargs = model._init_args_kwargs
    state = {k: p.data.to("cpu") for k, p in model.state_dict().items()}
    import gzip
    with gzip.open(path, "wb", compresslevel=5) as f:
        # The 1.0 release wrote with PyTorch 1.3: the legacy (pre-zip) container.
        torch.save((model.__class__, args, kwargs, state), f, _use_new_zipfile_serialization=False)
    model = load_model(path)
    mix = make_mix()
    with torch.no_grad():
        out = apply_model(model, mix, shifts=0, split=True)
    save_raw(os.path.join(OUT, "v1_split.snxr"), {"sources": out})
    return [{"case": "v1_split", "model": "snx_v1_small.gz", "version": "v1", "shifts": 0,
             "overlap": 0.0, "shift_before": []}]


def child(stage, src, deps):
    sys.path[:0] = [src, deps]
    if stage == "current":
        index = run_current(os.path.join(OUT, "v3_v4_repo"))
    elif stage == "v2":
        index = run_v2(OUT)
    else:
        index = run_v1(OUT)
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
