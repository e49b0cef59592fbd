#!/usr/bin/python3
"""Writes the ONNX fixtures of the MDX-Net engine into tests/fixtures/onnx/.

Small ConvTDF networks (batch and group normalisation) are exported with PyTorch's
ONNX exporter at several opsets, with the fixed input "input" 1 x 4 x dim_f x dim_t that
released models use, plus an "op zoo" network that exercises the operators the exporter
emits for other layer kinds. Reference outputs are computed with PyTorch at the file's
own frame count and at twice that count (the graph converter must handle both).

Files: <name>.onnx, input_t<T>.f32 / <name>_out_t<T>.f32 (raw little-endian float32,
C-order), and manifest.json describing every model.

Also hand-built graphs: unknown operators, and tensors in side files (external/).

Run: /usr/bin/python3 tools/make_onnx_fixtures.py [--small-only] [out_dir]
(--small-only writes only the hand-built graphs.)
"""
import json
import os
import sys

import numpy as np
import torch
import torch.nn as nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:  # the shared reference definition, when present
    from mdx_reference import ConvTDFNet  # type: ignore
except Exception:  # pragma: no cover - fallback until the shared module lands
    ConvTDFNet = None


# ---- minimal ConvTDF network (same layer names as the checkpoint network) -------------
def _norm(kind):
    if kind == "rmsprop":
        return lambda c: nn.BatchNorm2d(c)
    if kind == "adamw":
        return lambda c: nn.GroupNorm(2, c)
    raise ValueError(kind)


class TFC(nn.Module):
    def __init__(self, c, l, k, norm):
        super().__init__()
        self.H = nn.ModuleList(
            nn.Sequential(nn.Conv2d(c, c, k, 1, k // 2), norm(c), nn.ReLU()) for _ in range(l))

    def forward(self, x):
        for h in self.H:
            x = h(x)
        return x


class TFC_TDF(nn.Module):
    def __init__(self, c, l, f, k, bn, bias, norm):
        super().__init__()
        self.use_tdf = bn is not None
        self.tfc = TFC(c, l, k, norm)
        if bn == 0:
            self.tdf = nn.Sequential(nn.Linear(f, f, bias=bias), norm(c), nn.ReLU())
        elif bn is not None:
            self.tdf = nn.Sequential(nn.Linear(f, f // bn, bias=bias), norm(c), nn.ReLU(),
                                     nn.Linear(f // bn, f, bias=bias), norm(c), nn.ReLU())

    def forward(self, x):
        x = self.tfc(x)
        return x + self.tdf(x) if self.use_tdf else x


class MiniConvTDF(nn.Module):
    def __init__(self, dim_c, dim_f, num_blocks, l, g, k, bn, bias, optimizer):
        super().__init__()
        norm = _norm(optimizer)
        self.n = num_blocks // 2
        scale = (2, 2)
        self.first_conv = nn.Sequential(nn.Conv2d(dim_c, g, 1), norm(g), nn.ReLU())
        f, c = dim_f, g
        self.encoding_blocks, self.ds = nn.ModuleList(), nn.ModuleList()
        for _ in range(self.n):
            self.encoding_blocks.append(TFC_TDF(c, l, f, k, bn, bias, norm))
            self.ds.append(nn.Sequential(nn.Conv2d(c, c + g, scale, scale), norm(c + g), nn.ReLU()))
            f, c = f // 2, c + g
        self.bottleneck_block = TFC_TDF(c, l, f, k, bn, bias, norm)
        self.decoding_blocks, self.us = nn.ModuleList(), nn.ModuleList()
        for _ in range(self.n):
            self.us.append(nn.Sequential(nn.ConvTranspose2d(c, c - g, scale, scale), norm(c - g), nn.ReLU()))
            f, c = f * 2, c - g
            self.decoding_blocks.append(TFC_TDF(c, l, f, k, bn, bias, norm))
        self.final_conv = nn.Sequential(nn.Conv2d(c, dim_c, 1))

    def forward(self, x):
        x = self.first_conv(x)
        x = x.transpose(-1, -2)
        skips = []
        for i in range(self.n):
            x = self.encoding_blocks[i](x)
            skips.append(x)
            x = self.ds[i](x)
        x = self.bottleneck_block(x)
        for i in range(self.n):
            x = self.us[i](x)
            x = x * skips[-i - 1]
            x = self.decoding_blocks[i](x)
        x = x.transpose(-1, -2)
        return self.final_conv(x)


def make_convtdf(**hp):
    if ConvTDFNet is not None:
        try:
            return ConvTDFNet(**hp)
        except TypeError:
            pass
    keys = ("dim_c", "dim_f", "num_blocks", "l", "g", "k", "bn", "bias", "optimizer")
    return MiniConvTDF(**{k: hp[k] for k in keys})


# ---- op zoo: operators the exporter emits for other layer kinds ------------------------
class OpZoo(nn.Module):
    """Same interface as the spectrogram networks (B x 4 x F x T -> same), any T."""

    def __init__(self, f):
        super().__init__()
        self.conv = nn.Conv2d(4, 8, 3, padding=1)
        self.inorm = nn.InstanceNorm2d(8, affine=True)
        self.lnorm = nn.LayerNorm(f)
        self.lin = nn.Linear(f, f)
        self.gelu = nn.GELU()
        self.elu = nn.ELU()
        self.lrelu = nn.LeakyReLU(0.1)
        self.deconv = nn.ConvTranspose2d(8, 8, 3, stride=1, padding=1)
        self.pool = nn.AvgPool2d(2)
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.out = nn.Conv2d(8, 4, 1)

    def forward(self, x):
        b, c, f, t = x.shape
        y = self.inorm(self.conv(x))                 # Conv, InstanceNormalization
        y = self.gelu(y) + self.elu(-y) * 0.5        # Gelu (Erf), Elu, Neg, Mul, Add
        z = y.transpose(2, 3)                        # Transpose
        z = self.lnorm(z)                            # LayerNorm (decomposed or fused by opset)
        z = self.lin(z)                              # MatMul + Add
        y = z.transpose(2, 3)
        y = torch.sigmoid(y) * torch.tanh(y) - self.lrelu(y) / 3.0   # Sigmoid, Tanh, LeakyRelu, Div, Sub
        y = y.reshape(b, 2, 4, f, t).permute(0, 2, 1, 3, 4).reshape(b, 8, f, t)  # Reshape chain
        y = self.up(self.pool(y))                    # AveragePool, Resize/Upsample
        y = self.deconv(y)                           # ConvTranspose (general)
        lo, hi = y[:, :4], y[:, 4:]                  # Slice
        y = torch.cat([hi, lo], dim=1)               # Concat
        y = y + y.mean(dim=(2,), keepdim=True)       # ReduceMean
        y = torch.clamp(y, -3.0, 3.0)                # Clip
        y = torch.softmax(y, dim=1) * 2.0 + torch.sqrt(torch.abs(y) + 1.0)  # Softmax, Abs, Sqrt
        y = torch.nn.functional.pad(y, (1, 1))[..., 1:-1]  # Pad + Slice
        y = y.unsqueeze(1).squeeze(1)                # Unsqueeze, Squeeze
        w = x.shape[3]
        y = y[..., :w]                               # Shape-driven Slice
        return self.out(y)


def rand_init(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.copy_(torch.randn(p.shape, generator=g) * (0.3 if p.dim() > 1 else 0.1) + (1.0 if name.endswith("norm.weight") else 0.0))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(torch.randn(b.shape, generator=g) * 0.1)
            elif name.endswith("running_var"):
                b.copy_(torch.rand(b.shape, generator=g) + 0.5)
    return model.eval()


def write_small(out, dim_f, dim_t):
    """Hand-built graphs: unknown operators and tensors kept in side files."""
    import onnx
    from onnx import helper, TensorProto

    def io_info(name, shape):
        return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)

    def save(path, nodes, shape, inits=(), domains=()):
        g = helper.make_graph(nodes, "g", [io_info("input", shape)], [io_info("output", shape)], list(inits))
        opsets = [helper.make_opsetid("", 13)] + [helper.make_opsetid(d, 1) for d in domains]
        with open(path, "wb") as f:
            f.write(helper.make_model(g, opset_imports=opsets).SerializeToString())

    # An unknown operator whose output a known one reads, and several unknown ones.
    shape = [1, 4, dim_f, dim_t]
    save(os.path.join(out, "unknown_op.onnx"),
         [helper.make_node("Relu", ["input"], ["r"], name="pre"),
          helper.make_node("MysteryOp", ["r"], ["m"], name="mystery"),
          helper.make_node("Relu", ["m"], ["output"], name="post")], shape)
    save(os.path.join(out, "unknown_ops.onnx"),
         [helper.make_node("FooOp", ["input"], ["a"], name="foo", domain="com.example"),
          helper.make_node("MysteryOp", ["a"], ["b"], name="m1"),
          helper.make_node("MysteryOp", ["b"], ["c"]),
          helper.make_node("Relu", ["c"], ["output"], name="post")], shape, domains=["com.example"])

    # Sizes taken from the file that would need terabytes: a constant of shape
    # 2^20 x 2^20 added to the input, and a tiling of a weight by 2^40.
    huge = helper.make_tensor("huge_shape", TensorProto.INT64, [2], [1 << 20, 1 << 20])
    save(os.path.join(out, "huge_constant.onnx"),
         [helper.make_node("ConstantOfShape", ["huge_shape"], ["big"], name="blow_up"),
          helper.make_node("Add", ["input", "big"], ["output"], name="add")], shape, [huge])
    w = helper.make_tensor("w", TensorProto.FLOAT, [1], [1.0])
    reps = helper.make_tensor("reps", TensorProto.INT64, [1], [1 << 40])
    save(os.path.join(out, "huge_tile.onnx"),
         [helper.make_node("Tile", ["w", "reps"], ["t"], name="tiles"),
          helper.make_node("Add", ["input", "t"], ["output"], name="add")], shape, [w, reps])

    # External data: weights.bin holds float32 0..23; each model adds tensors to its
    # 16-element input.
    ext = os.path.join(out, "external")
    os.makedirs(ext, exist_ok=True)
    np.arange(24, dtype="<f4").tofile(os.path.join(ext, "weights.bin"))

    def external(name, location, dims, **keys):
        t = TensorProto()
        t.name, t.data_type = name, TensorProto.FLOAT
        t.dims.extend(dims)
        t.data_location = TensorProto.EXTERNAL
        for k, v in [("location", location)] + [(k, str(v)) for k, v in keys.items()]:
            e = t.external_data.add()
            e.key, e.value = k, v
        return t

    def add_model(file, *inits, dims=(16,)):
        nodes, x = [], "input"
        for i, w in enumerate(inits):
            y = "output" if i == len(inits) - 1 else f"s{i}"
            nodes.append(helper.make_node("Add", [x, w.name], [y], name=f"add{i}"))
            x = y
        save(os.path.join(ext, file), nodes, list(dims), inits)

    add_model("ext_ok.onnx", external("w", "weights.bin", [16], offset=32, length=64))
    # 3 GiB declared against a 96-byte file
    add_model("ext_past_end.onnx", external("w", "weights.bin", [3 << 28], offset=0, length=3 << 30),
              dims=(3 << 28,))
    add_model("ext_offset_past.onnx", external("w", "weights.bin", [16], offset=64, length=64))
    add_model("ext_length_mismatch.onnx", external("w", "weights.bin", [16], offset=0, length=32))
    add_model("ext_bad_offset.onnx", external("w", "weights.bin", [16], offset=-8, length=64))
    add_model("ext_parent.onnx", external("w", "../external/weights.bin", [16], length=64))
    add_model("ext_absolute.onnx", external("w", "/etc/services", [16], length=64))
    add_model("ext_missing.onnx", external("w", "nothing.bin", [16], length=64))
    # two tensors reading the same 64 bytes of a 96-byte file
    add_model("ext_reused.onnx", external("w1", "weights.bin", [16], offset=32, length=64),
              external("w2", "weights.bin", [16], offset=32, length=64))


def main():
    small_only = "--small-only" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--small-only"]
    out = args[0] if args else os.path.join(HERE, "..", "tests", "fixtures", "onnx")
    os.makedirs(out, exist_ok=True)
    if small_only:
        write_small(out, 32, 16)
        return
    torch.manual_seed(0)
    dim_f, dim_t = 32, 16
    inputs = {}
    for t in (dim_t, 2 * dim_t):
        g = torch.Generator().manual_seed(100 + t)
        x = torch.randn(1, 4, dim_f, t, generator=g)
        inputs[t] = x
        x.numpy().astype("<f4").tofile(os.path.join(out, f"input_t{t}.f32"))

    base = dict(dim_c=4, dim_f=dim_f, dim_t=dim_t, n_fft=62, hop_length=16, num_blocks=5,
                l=2, g=4, k=3, bn=4, bias=False, target_name="vocals", lr=1e-4, overlap=0)
    models = [
        ("convtdf_bn_op11", make_convtdf(**base, optimizer="rmsprop"), 11, 1),
        ("convtdf_bn_op17", None, 17, 1),
        ("convtdf_gn_op9", make_convtdf(**{**base, "bn": 0, "bias": True}, optimizer="adamw"), 9, 2),
        ("convtdf_gn_op13", None, 13, 2),
        ("convtdf_gn_op17", None, 17, 2),
        ("opzoo_op9", OpZoo(dim_f), 9, 3),
        ("opzoo_op13", None, 13, 3),
        ("opzoo_op17", None, 17, 3),
    ]
    manifest = {"dim_f": dim_f, "dim_t": dim_t, "inputs": {str(t): f"input_t{t}.f32" for t in inputs},
                "models": []}
    nets = {}
    for name, net, opset, seed in models:
        if net is not None:
            nets[seed] = rand_init(net, seed)
        net = nets[seed]
        path = os.path.join(out, name + ".onnx")
        with torch.no_grad():
            torch.onnx.export(net, inputs[dim_t], path, opset_version=opset, input_names=["input"],
                              output_names=["output"], do_constant_folding=True)
            entry = {"name": name, "file": name + ".onnx", "opset": opset, "outputs": {}}
            for t, x in inputs.items():
                y = net(x).numpy().astype("<f4")
                fn = f"{name}_out_t{t}.f32"
                y.tofile(os.path.join(out, fn))
                entry["outputs"][str(t)] = fn
        manifest["models"].append(entry)
        import onnx
        ops = sorted({n.op_type for n in onnx.load(path).graph.node})
        print(name, opset, os.path.getsize(path), " ".join(ops))
    write_small(out, dim_f, dim_t)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=4)


if __name__ == "__main__":
    main()
