"""Builds the band-split (Tarn) fixtures (tests/fixtures/tarn) and the benchmark networks.

  /usr/bin/python3 tools/make_tarn_fixtures.py            # small fixtures for the tests
  /usr/bin/python3 tools/make_tarn_fixtures.py bench DIR [REPS] [THREADS] [FRAMES] [BATCH]
                                                          # full-size networks, ONNX, timings

Network fixtures: small networks with random weights, saved as plain state dicts the way
model files are saved, with torch.save in the zip container and in the legacy container
(_use_new_zipfile_serialization=False), and for each an input/output pair (.io.snxr, the
raw tensor format of tools/make_net_fixtures.py). To keep the files small, most networks
take their convolution weights as overlapping windows of one shared random storage (each
parameter is a view at its own offset; the containers then hold one storage and the views'
offsets, which also exercises storage offsets in the reader).

Codec fixtures: two band parameter sets of our own (two bands; four bands of which two
share a rate), an input wave, the combined spectrogram of its analysis, a masked
spectrogram and its synthesis, and the high-end mirroring results; complex arrays are
stored as float32 (..., 2) (real, imaginary).
"""

import collections
import copy
import json
import os
import struct
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarn_reference as ref  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "tarn")


def save_raw(path, tensors):
    with open(path, "wb") as f:
        f.write(b"SNXR")
        f.write(struct.pack("<I", len(tensors)))
        for name, t in tensors.items():
            if isinstance(t, np.ndarray):
                if np.iscomplexobj(t):
                    t = np.stack([t.real, t.imag], axis=-1)
                t = torch.from_numpy(np.ascontiguousarray(t, np.float32))
            t = t.detach().to(torch.float32).contiguous()
            nb = name.encode()
            f.write(struct.pack("<I", len(nb)))
            f.write(nb)
            f.write(struct.pack("<I", t.dim()))
            for d in t.shape:
                f.write(struct.pack("<q", d))
            f.write(t.numpy().tobytes())


# --------------------------------------------------------------------------------------
# Networks
# --------------------------------------------------------------------------------------


def randomize(net, gen, shared=False):
    """Random weights with sane magnitudes and random running statistics. With `shared`,
    every tensor becomes a view into one of three random storages (weights, batch-norm
    statistics, batch counters), so that the file holds three storages."""
    nn = torch.nn
    weights, norms = [], []
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, (nn.BatchNorm2d, nn.BatchNorm1d)):
                norms.append(m)
                m.weight.copy_(1.0 + 0.2 * torch.randn(m.weight.shape, generator=gen))
                m.bias.copy_(0.2 + 0.2 * torch.randn(m.bias.shape, generator=gen))
                m.running_mean.copy_(0.1 * torch.randn(m.running_mean.shape, generator=gen))
                m.running_var.copy_(0.5 + torch.rand(m.running_var.shape, generator=gen))
                m.num_batches_tracked.fill_(4321)
            elif isinstance(m, (nn.Conv2d, nn.Linear)):
                weights.append((m, "weight", m.weight[0].numel()))
                if m.bias is not None:
                    m.bias.copy_(0.1 * torch.randn(m.bias.shape, generator=gen))
            elif isinstance(m, nn.LSTM):
                for name, p in m.named_parameters():
                    if name.startswith("weight"):
                        weights.append((m, name, p.shape[1]))
                    else:
                        p.copy_(0.1 * torch.randn(p.shape, generator=gen))
        if not shared:
            for m, name, fan_in in weights:
                p = getattr(m, name)
                p.copy_(torch.randn(p.shape, generator=gen) / fan_in ** 0.5)
            return
        longest = max(getattr(m, name).numel() for m, name, _ in weights)
        pool = torch.randn(longest + 1024, generator=gen)
        for m, name, fan_in in weights:
            p = getattr(m, name)
            off = int(torch.randint(0, pool.numel() - p.numel() + 1, (1,), generator=gen))
            setattr(m, name, nn.Parameter(pool[off:off + p.numel()].view(p.shape),
                                          requires_grad=False))
        # One scale for the whole pool (fan-ins differ; the pool is scaled to the median).
        fans = sorted(f for _, _, f in weights)
        pool.div_(fans[len(fans) // 2] ** 0.5)
        # Batch norms: their four vectors packed one after another into one storage.
        total = sum(4 * m.num_features for m in norms)
        stats = torch.empty(total)
        counters = torch.full([len(norms)], 4321, dtype=torch.long)
        pos = 0
        for i, m in enumerate(norms):
            c = m.num_features
            for name in ("weight", "bias"):
                view = stats[pos:pos + c]
                view.copy_(getattr(m, name))
                setattr(m, name, nn.Parameter(view, requires_grad=False))
                pos += c
            for name in ("running_mean", "running_var"):
                view = stats[pos:pos + c]
                view.copy_(getattr(m, name))
                setattr(m, name, view)
                pos += c
            m.num_batches_tracked = counters[i]


def calibrate_norms(net, x):
    """Sets every batch norm's running statistics to those its input has for `x` (one
    training-mode pass with momentum 1, dropout off), so that activations of these narrow
    random networks neither die nor explode."""
    nn = torch.nn
    saved = []
    for m in net.modules():
        if isinstance(m, (nn.BatchNorm2d, nn.BatchNorm1d)):
            saved.append((m, m.momentum))
            m.momentum = 1.0
        elif isinstance(m, nn.Dropout2d):
            saved.append((m, m.p))
            m.p = 0.0
    net.train()
    with torch.no_grad():
        net(x)
        # Channels that barely vary would amplify rounding far beyond float precision.
        for m, _ in saved:
            if not isinstance(m, nn.Dropout2d):
                m.running_var.clamp_(min=0.05)
    net.eval()
    for m, v in saved:
        if isinstance(m, nn.Dropout2d):
            m.p = v
        else:
            m.momentum = v


def calibrate_head(net, x, gen):
    """Gives the output head its own weights, scaled so that the mask spreads over (0, 1):
    random small networks otherwise give masks within a hair of 0.5."""
    seen = {}
    hook = net.out.register_forward_hook(lambda m, i, o: seen.setdefault("h", i[0]))
    with torch.no_grad():
        net(x)
        hook.remove()
        h = seen["h"]
        w = torch.randn(net.out.weight.shape, generator=gen)
        logits = torch.nn.functional.conv2d(h, w)
        centred = logits - logits.mean(dim=(0, 2, 3), keepdim=True)
        w = w * (2.0 / max(float(centred.std()), 1e-6))
        net.out.weight = torch.nn.Parameter(w, requires_grad=False)
        if net.out.bias is not None:
            shift = torch.nn.functional.conv2d(h, w).mean(dim=(0, 2, 3))
            net.out.bias = torch.nn.Parameter(-shift + torch.tensor([0.7, -0.4]),
                                              requires_grad=False)


def reference(net, x):
    """The output in double precision (rounded to float32 when stored), so that the fixture
    carries the exact result rather than one float32 evaluation of it."""
    with torch.no_grad():
        return copy.deepcopy(net).double()(x.double()).float()


def save_both(net, base, state=None):
    state = collections.OrderedDict(state if state is not None else net.state_dict())
    torch.save(state, base + ".pth")
    torch.save(state, base + "_legacy.pth", _use_new_zipfile_serialization=False)


TINY_LEGACY = ((2, 1), (2, 1), (3, 1, 1, 1, 0), (1, 1), (4, 1, 1, 1, 0), (1, 2),
               (2, 2, 1), (1, 2, 1), (1, 2, 1))


def make_net_fixtures(gen, index):
    torch.set_num_threads(1)
    cases = index["nets"] = []

    def record(name, kind, x, y, legacy_copy, **meta):
        save_raw(os.path.join(FIXTURES, name + ".io.snxr"), {"input": x, "output": y})
        entry = dict(name=name, family=kind, legacy_copy=legacy_copy)
        entry.update(meta)
        cases.append(entry)

    # Five-branch legacy network, ordinary storages, both containers.
    net = ref.CascadedASPPNet(64, TINY_LEGACY, 31191).eval()
    randomize(net, gen)
    x = torch.rand([2, 2, 33, 32], generator=gen)
    calibrate_norms(net, x)
    calibrate_head(net, x, gen)
    y = reference(net, x)
    base = os.path.join(FIXTURES, "legacy_31191")
    save_both(net, base)
    record("legacy_31191", "legacy", x, y, True, n_fft=64, nn_architecture=31191,
           table=TINY_LEGACY)

    # Seven-branch legacy network whose file holds different tensors under conv6 and conv7:
    # the module shares one block, so the conv7 values are the ones computed with.
    net = ref.CascadedASPPNet(64, TINY_LEGACY, 537238).eval()
    randomize(net, gen, shared=True)
    x = torch.rand([1, 2, 33, 48], generator=gen)
    calibrate_norms(net, x)
    calibrate_head(net, x, gen)
    y = reference(net, x)
    state = collections.OrderedDict()
    for k, v in net.state_dict().items():
        if ".aspp.conv6." in k and (k.endswith("weight") or k.endswith("bias")):
            v = v + 0.5 * torch.randn(v.shape, generator=gen) + 0.3
        state[k] = v
    torch.save(state, os.path.join(FIXTURES, "legacy_537238_legacy.pth"),
               _use_new_zipfile_serialization=False)
    record("legacy_537238", "legacy", x, y, False, n_fft=64, nn_architecture=537238,
           table=TINY_LEGACY, containers=["legacy"])

    # Six-branch, five-stage legacy network (heights divisible by 32: n_fft 128).
    net = ref.CascadedASPPNet(128, TINY_LEGACY, 129605).eval()
    randomize(net, gen, shared=True)
    x = torch.rand([1, 2, 65, 64], generator=gen)
    calibrate_norms(net, x)
    calibrate_head(net, x, gen)
    y = reference(net, x)
    torch.save(collections.OrderedDict(net.state_dict()), os.path.join(FIXTURES, "legacy_129605.pth"))
    record("legacy_129605", "legacy", x, y, False, n_fft=128, nn_architecture=129605,
           table=TINY_LEGACY)

    # Output heads with a bias (accepted when a file carries one).
    net = ref.CascadedASPPNet(64, TINY_LEGACY, 123821, head_bias=True).eval()
    randomize(net, gen, shared=True)
    x = torch.rand([1, 2, 33, 32], generator=gen)
    calibrate_norms(net, x)
    calibrate_head(net, x, gen)
    y = reference(net, x)
    torch.save(collections.OrderedDict(net.state_dict()), os.path.join(FIXTURES, "legacy_head_bias.pth"))
    record("legacy_head_bias", "legacy", x, y, False, n_fft=64, nn_architecture=123821,
           table=TINY_LEGACY)

    # Newer network with its LSTM branches, both containers.
    net = ref.CascadedNet(64, 51000, nout=4, nout_lstm=8).eval()
    randomize(net, gen, shared=True)
    x = torch.rand([2, 2, 33, 32], generator=gen)
    calibrate_norms(net, x)
    calibrate_head(net, x, gen)
    y = reference(net, x)
    save_both(net, os.path.join(FIXTURES, "v51_nout4"))
    record("v51_nout4", "v51", x, y, True, n_fft=64, nn_arch_size=51000, nout=4, nout_lstm=8)


# --------------------------------------------------------------------------------------
# Codec
# --------------------------------------------------------------------------------------

# Our own small sets: rates in octaves, every band the same frame duration (hl / sr), crop
# windows meeting at the same frequency in neighbouring bands.
SET_2BAND = {
    "bins": 40, "sr": 22050, "pre_filter_start": 34, "pre_filter_stop": 38, "mid_side_b2": True,
    "band": {
        "1": {"sr": 11025, "hl": 16, "n_fft": 64, "crop_start": 0, "crop_stop": 20,
              "lpf_start": 16, "lpf_stop": 20, "hpf_start": -1, "hpf_stop": -1,
              "res_type": "sinc_fastest"},
        "2": {"sr": 22050, "hl": 32, "n_fft": 64, "crop_start": 10, "crop_stop": 30,
              "lpf_start": 32, "lpf_stop": 33, "hpf_start": 10, "hpf_stop": 7,
              "res_type": "sinc_fastest"},
    },
}

SET_4BAND = {
    "bins": 64, "sr": 44100, "pre_filter_start": 58, "pre_filter_stop": 62, "mid_side": True,
    "band": {
        "1": {"sr": 11025, "hl": 8, "n_fft": 32, "crop_start": 0, "crop_stop": 12,
              "lpf_start": 10, "lpf_stop": 12, "hpf_start": -1, "hpf_stop": -1,
              "res_type": "sinc_fastest", "convert_channels": "mid_side_c"},
        "2": {"sr": 22050, "hl": 16, "n_fft": 64, "crop_start": 12, "crop_stop": 24,
              "lpf_start": 22, "lpf_stop": 24, "hpf_start": 12, "hpf_stop": 9,
              "res_type": "sinc_fastest", "convert_channels": "mid_side"},
        "3": {"sr": 44100, "hl": 32, "n_fft": 64, "crop_start": 12, "crop_stop": 20,
              "lpf_start": 18, "lpf_stop": 20, "hpf_start": 12, "hpf_stop": 9,
              "res_type": "sinc_fastest", "convert_channels": "stereo_n"},
        "4": {"sr": 44100, "hl": 32, "n_fft": 128, "crop_start": 40, "crop_stop": 64,
              "lpf_start": 64, "lpf_stop": 65, "hpf_start": 40, "hpf_stop": 36,
              "res_type": "sinc_fastest"},
    },
}


def int_keys(mp):
    out = dict(mp)
    out["band"] = {int(k): v for k, v in mp["band"].items()}
    return out


def codec_case(name, raw_set, v51, length, rng, index):
    with open(os.path.join(FIXTURES, name + ".json"), "w") as f:
        json.dump(raw_set, f, indent=4)
    mp = int_keys(raw_set)
    n = len(mp["band"])
    top = mp["band"][n]
    t = np.arange(length) / top["sr"]
    wave = np.stack([0.5 * np.sin(2 * np.pi * 440 * t) + 0.3 * np.sin(2 * np.pi * 5100 * t),
                     0.4 * np.sin(2 * np.pi * 1230 * t + 0.3) + 0.2 * np.sin(2 * np.pi * 9800 * t)])
    wave = np.float32(wave + 0.05 * rng.standard_normal(wave.shape))
    specs = ref.analysis(wave, mp, v51)
    combined = np.complex64(ref.combine(specs, mp, v51))
    mask = rng.uniform(0.0, 1.0, combined.shape)
    spec_m = np.complex64(combined * mask)
    out = ref.cmb_to_wave(spec_m.astype(np.complex128), mp, v51)
    h = top["n_fft"] // 2 - top["crop_stop"] + (mp["pre_filter_stop"] - mp["pre_filter_start"])
    high_end = np.complex64(specs[n][:, top["n_fft"] // 2 - h:top["n_fft"] // 2, :])
    m1 = ref.mirroring("mirroring", spec_m.astype(np.complex128), high_end.astype(np.complex128), mp)
    m2 = ref.mirroring("mirroring2", spec_m.astype(np.complex128), high_end.astype(np.complex128), mp)
    out_mirror = ref.cmb_to_wave(spec_m.astype(np.complex128), mp, v51, h, m1)
    save_raw(os.path.join(FIXTURES, name + ".io.snxr"), {
        "wave": wave, "combined": combined, "spec_m": spec_m, "wave_out": out,
        "high_end": high_end, "mirroring": m1, "mirroring2": m2, "wave_out_mirror": out_mirror,
        "frames": np.array([specs[d].shape[2] for d in range(1, n + 1)], np.float32),
    })
    index["codec"].append(dict(name=name, v51=v51, length=length))


def make_codec_fixtures(index):
    rng = np.random.default_rng(20261217)
    index["codec"] = []
    # Lengths chosen so that the lower bands get one frame more than the top band.
    codec_case("codec_2band_msb2", SET_2BAND, False, 607, rng, index)
    codec_case("codec_4band_v51", SET_4BAND, True, 607, rng, index)
    codec_case("codec_4band_ms", SET_4BAND, False, 607, rng, index)


def make_fixtures():
    os.makedirs(FIXTURES, exist_ok=True)
    gen = torch.Generator().manual_seed(20261217)
    index = {}
    make_codec_fixtures(index)
    make_net_fixtures(gen, index)
    with open(os.path.join(FIXTURES, "index.json"), "w") as f:
        json.dump(index, f, indent=4)


# --------------------------------------------------------------------------------------
# Benchmark networks
# --------------------------------------------------------------------------------------


class ExportPool(torch.nn.Module):
    """Average over the frequency axis, for export (the same as AdaptiveAvgPool2d((1, None)))."""

    def forward(self, x):
        return x.mean(dim=2, keepdim=True)


def for_export(net):
    for m in net.modules():
        for name, child in list(m.named_children()):
            if isinstance(child, torch.nn.AdaptiveAvgPool2d):
                setattr(m, name, ExportPool())
    return net


def time_it(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), times


def make_bench(out, reps, threads, frames, batch):
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(threads)
    gen = torch.Generator().manual_seed(11)
    timings = {"threads": threads, "frames": frames, "batch": batch}
    n_fft = 2048
    nets = {
        "legacy": ref.determine_model_capacity(n_fft, 123821),
        "v51": ref.CascadedNet(n_fft, 56817, 32, 128),
    }
    for name, net in nets.items():
        net.eval()
        randomize(net, gen)
        torch.save(collections.OrderedDict(net.state_dict()), os.path.join(out, name + ".pth"))
        x = torch.rand([batch, 2, n_fft // 2 + 1, frames], generator=gen)
        with torch.inference_mode():
            y = net(x)
            best, runs = time_it(lambda: net(x), reps)
        timings[name + "_torch_s"] = best
        timings[name + "_torch_runs"] = runs
        save_raw(os.path.join(out, name + ".io.snxr"), {"input": x, "output": y})
        for_export(net)
        with torch.no_grad():
            torch.onnx.export(net, x, os.path.join(out, name + ".onnx"), input_names=["input"],
                              output_names=["output"], opset_version=13)
        print(f"{name}: python3-torch best {best:.3f} s of {runs}", flush=True)
    with open(os.path.join(out, "timings.json"), "w") as f:
        json.dump(timings, f, indent=4)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "bench":
        args = [int(a) for a in sys.argv[3:]]
        reps, threads, frames, batch = (args + [3, 2, 512, 4][len(args):])[:4]
        make_bench(sys.argv[2], reps, threads, frames, batch)
    else:
        make_fixtures()
