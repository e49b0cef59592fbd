"""Builds the MDX-Net network fixtures (tests/fixtures/nets) and the benchmark networks.

  /usr/bin/python3 tools/make_net_fixtures.py            # small fixtures for the tests
  /usr/bin/python3 tools/make_net_fixtures.py bench DIR  # full-size networks, ONNX, timings

Fixtures: small networks with random weights, saved the way real model files are saved
(a training checkpoint dict with "hyper_parameters" and "state_dict" for ConvTDF; a plain
state dict plus its YAML configuration for TFC-TDF v3), and for each an input/output pair
in a raw tensor file (.snxr: "SNXR", u32 count, then per tensor u32 name length, name,
u32 rank, i64 dims, float32 data; little-endian).
"""

import collections
import json
import os
import struct
import sys
import time

import torch
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdx_reference as ref  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "nets")


def save_raw(path, tensors):
    with open(path, "wb") as f:
        f.write(b"SNXR")
        f.write(struct.pack("<I", len(tensors)))
        for name, t in tensors.items():
            t = t.detach().to(torch.float32).contiguous()
            nb = name.encode()
            f.write(struct.pack("<I", len(nb)))
            f.write(nb)
            f.write(struct.pack("<I", t.dim()))
            for d in t.shape:
                f.write(struct.pack("<q", d))
            f.write(t.numpy().tobytes())


class AttributeDict(dict):
    """Stands for the training framework's dict subclass that real checkpoints pickle."""


def _register_attribute_dict():
    # Pickle records the class by module path; make that path importable here.
    import types
    path = "pytorch_lightning.utilities.parsing"
    parts = path.split(".")
    for i in range(1, len(parts) + 1):
        sys.modules.setdefault(".".join(parts[:i]), types.ModuleType(".".join(parts[:i])))
    AttributeDict.__module__ = path
    sys.modules[path].AttributeDict = AttributeDict


_register_attribute_dict()


def randomize(net, gen, scale=1.0):
    """Random weights with sane magnitudes, random running statistics for batch norms."""
    nn = torch.nn
    with torch.no_grad():
        for m in net.modules():
            if isinstance(m, nn.ConvTranspose2d):
                fan_in = m.weight.shape[0]
            elif isinstance(m, (nn.Conv2d, nn.Linear)):
                fan_in = m.weight[0].numel()
            elif isinstance(m, (nn.BatchNorm2d, nn.GroupNorm, nn.InstanceNorm2d)):
                m.weight.copy_(1.0 + 0.2 * torch.randn(m.weight.shape, generator=gen))
                m.bias.copy_(0.1 * torch.randn(m.bias.shape, generator=gen))
                if isinstance(m, nn.BatchNorm2d):
                    m.running_mean.copy_(0.1 * torch.randn(m.running_mean.shape, generator=gen))
                    m.running_var.copy_(0.5 + torch.rand(m.running_var.shape, generator=gen))
                    m.num_batches_tracked.fill_(1234)
                continue
            else:
                continue
            m.weight.copy_(torch.randn(m.weight.shape, generator=gen) * scale / fan_in ** 0.5)
            if m.bias is not None:
                m.bias.copy_(0.1 * torch.randn(m.bias.shape, generator=gen))


def conv_tdf_hparams(**kw):
    hp = dict(target_name="vocals", lr=0.0001, optimizer="rmsprop", dim_c=4, dim_f=32,
              dim_t=16, n_fft=64, hop_length=16, num_blocks=5, l=2, g=4, k=3, bn=8,
              bias=False, overlap=3072)
    hp.update(kw)
    return hp


def save_checkpoint(path, net, hp, attribute_dict=False):
    state = collections.OrderedDict(net.state_dict())
    ckpt = {
        "epoch": 7,
        "global_step": 1234,
        "pytorch-lightning_version": "1.4.9",
        "state_dict": state,
        "callbacks": {},
        "optimizer_states": [],
        "lr_schedulers": [],
        "hparams_name": "kwargs",
        "hyper_parameters": AttributeDict(hp) if attribute_dict else dict(hp),
    }
    torch.save(ckpt, path)


# The ConvTDF fixture configurations: (name, hyper-parameter changes, batch, attribute dict).
CONV_TDF_CASES = [
    ("convtdf_rmsprop_bn8", dict(optimizer="rmsprop", bn=8, bias=False), 1, True),
    ("convtdf_adamw_bn0", dict(optimizer="adamw", bn=0, bias=True, num_blocks=3, l=1, g=6,
                               dim_f=16, dim_t=8, n_fft=48, hop_length=12), 2, False),
    ("convtdf_rmsprop_notdf", dict(optimizer="rmsprop", bn=None, bias=True, num_blocks=4,
                                   l=3, k=5, g=3, target_name="instrumental"), 1, False),
    ("convtdf_adamw_bn4_k1", dict(optimizer="adamw", bn=4, bias=True, num_blocks=5, l=2,
                                  k=1, g=4, dim_f=32, dim_t=32), 1, False),
]


def tfc_config(**kw):
    cfg = {
        "audio": {"chunk_size": 16 * 15, "dim_f": 32, "dim_t": 16, "hop_length": 16,
                  "n_fft": 64, "num_channels": 2, "sample_rate": 44100, "min_mean_abs": 0.0},
        "model": {"act": "gelu", "bottleneck_factor": 2, "growth": 4, "norm": "BatchNorm",
                  "num_blocks_per_scale": 1, "num_channels": 4, "num_scales": 2,
                  "num_subbands": 1, "scale": [2, 2]},
        "training": {"instruments": ["Vocals", "Drums", "Bass", "Other"],
                     "target_instrument": "Vocals", "batch_size": 8},
        "inference": {"batch_size": 1, "dim_t": 16, "num_overlap": 8},
    }
    for path, value in kw.items():
        section, key = path.split("__")
        cfg[section][key] = value
    return cfg


# The TFC-TDF v3 fixture configurations: (name, config changes, batch, frames).
TFC_CASES = [
    ("tfc_batchnorm_gelu_k1_s1", dict(), 2, 16),
    ("tfc_instancenorm_relu_k4_s4",
     dict(model__norm="InstanceNorm", model__act="relu", model__num_subbands=4,
          model__num_blocks_per_scale=2, model__growth=4, model__bottleneck_factor=4,
          audio__n_fft=128, audio__hop_length=32, audio__dim_f=64,
          training__target_instrument=None), 1, 8),
    ("tfc_groupnorm_elu_k2_s2",
     dict(model__norm="GroupNorm4", model__act="elu0.5", model__num_subbands=2,
          model__num_scales=1, model__scale=[2, 4], model__num_channels=8, model__growth=8,
          training__instruments=["Vocals", "Instrumental"], training__target_instrument=None),
     1, 12),
    ("tfc_nonorm_relu_k1_s1", dict(model__norm="none", model__act="relu"), 1, 16),
]


def make_fixtures():
    os.makedirs(FIXTURES, exist_ok=True)
    torch.set_num_threads(1)
    gen = torch.Generator().manual_seed(20261216)
    index = {"conv_tdf": [], "tfc_tdf_v3": []}

    for name, changes, batch, attr in CONV_TDF_CASES:
        hp = conv_tdf_hparams(**changes)
        net = ref.ConvTDFNet(**hp).eval()
        randomize(net, gen)
        x = torch.randn([batch, hp["dim_c"], hp["dim_f"], hp["dim_t"]], generator=gen)
        with torch.no_grad():
            y = net(x)
        save_checkpoint(os.path.join(FIXTURES, name + ".ckpt"), net, hp, attribute_dict=attr)
        save_raw(os.path.join(FIXTURES, name + ".io.snxr"), {"input": x, "output": y})
        index["conv_tdf"].append(name)

    for name, changes, batch, frames in TFC_CASES:
        cfg = tfc_config(**changes)
        net = ref.TFC_TDF_net(cfg).eval()
        randomize(net, gen)
        hop = cfg["audio"]["hop_length"]
        x = torch.randn([batch, 2, hop * (frames - 1)], generator=gen) * 0.3
        with torch.no_grad():
            spec = net.stft(x)
            y = net(x)
            spec_out = net.forward_spec(spec)
            back = net.stft.inverse(spec)
        torch.save(net.state_dict(), os.path.join(FIXTURES, name + ".pth"))
        with open(os.path.join(FIXTURES, name + ".yaml"), "w") as f:
            yaml.safe_dump(cfg, f, sort_keys=False)
        save_raw(os.path.join(FIXTURES, name + ".io.snxr"),
                 {"input": x, "output": y, "spec": spec, "spec_out": spec_out,
                  "spec_inverse": back})
        index["tfc_tdf_v3"].append(name)

    with open(os.path.join(FIXTURES, "index.json"), "w") as f:
        json.dump(index, f, indent=4)


# --------------------------------------------------------------------------------------
# Benchmark networks
# --------------------------------------------------------------------------------------

BENCH_CONV_TDF = conv_tdf_hparams(dim_f=3072, dim_t=256, n_fft=6144, hop_length=1024,
                                  num_blocks=11, g=48, l=3, k=3, bn=8, bias=False,
                                  optimizer="rmsprop")

BENCH_TFC = {
    "audio": {"chunk_size": 261120, "dim_f": 4096, "dim_t": 256, "hop_length": 1024,
              "n_fft": 8192, "num_channels": 2, "sample_rate": 44100, "min_mean_abs": 0.0},
    "model": {"act": "gelu", "bottleneck_factor": 4, "growth": 128, "norm": "InstanceNorm",
              "num_blocks_per_scale": 2, "num_channels": 128, "num_scales": 5,
              "num_subbands": 4, "scale": [2, 2]},
    "training": {"instruments": ["Vocals", "Instrumental"], "target_instrument": None},
    "inference": {"batch_size": 1, "dim_t": 256, "num_overlap": 8},
}


class SpecCore(torch.nn.Module):
    """The TFC-TDF v3 network without its STFT, for ONNX export."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return self.net.forward_spec(x)


def time_it(fn, reps):
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def make_bench(out, reps, threads, tfc_frames):
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(threads)
    gen = torch.Generator().manual_seed(7)
    timings = {"threads": threads}

    hp = dict(BENCH_CONV_TDF)
    net = ref.ConvTDFNet(**hp).eval()
    randomize(net, gen)
    save_checkpoint(os.path.join(out, "convtdf.ckpt"), net, hp)
    x = torch.randn([1, hp["dim_c"], hp["dim_f"], hp["dim_t"]], generator=gen)
    with torch.inference_mode():
        y = net(x)
        timings["convtdf_torch_s"] = time_it(lambda: net(x), reps)
    save_raw(os.path.join(out, "convtdf.io.snxr"), {"input": x, "output": y})
    torch.onnx.export(net, x, os.path.join(out, "convtdf.onnx"), input_names=["input"],
                      output_names=["output"], opset_version=13)
    del net

    cfg = BENCH_TFC
    cfg["audio"]["dim_t"] = cfg["inference"]["dim_t"] = tfc_frames
    net = ref.TFC_TDF_net(cfg).eval()
    randomize(net, gen)
    torch.save(net.state_dict(), os.path.join(out, "tfc.pth"))
    with open(os.path.join(out, "tfc.yaml"), "w") as f:
        yaml.safe_dump(cfg, f, sort_keys=False)
    hop = cfg["audio"]["hop_length"]
    wave = torch.randn([1, 2, hop * (tfc_frames - 1)], generator=gen) * 0.3
    with torch.inference_mode():
        spec = net.stft(wave)
        spec_out = net.forward_spec(spec)
        timings["tfc_torch_s"] = time_it(lambda: net.forward_spec(spec), reps)
    save_raw(os.path.join(out, "tfc.io.snxr"), {"spec": spec, "spec_out": spec_out})
    torch.onnx.export(SpecCore(net), spec, os.path.join(out, "tfc.onnx"),
                      input_names=["input"], output_names=["output"], opset_version=13)
    with open(os.path.join(out, "timings.json"), "w") as f:
        json.dump(timings, f, indent=4)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "bench":
        reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
        threads = int(sys.argv[4]) if len(sys.argv) > 4 else 2
        frames = int(sys.argv[5]) if len(sys.argv) > 5 else 256
        make_bench(sys.argv[2], reps, threads, frames)
    else:
        make_fixtures()
