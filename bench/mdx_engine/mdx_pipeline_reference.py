#!/usr/bin/python3
"""Reference for the MDX-Net engine benchmark: the same chunked pipeline in PyTorch + NumPy.

  export OUT.onnx           builds the full-size ConvTDF network (random weights, fixed
                            seed) and exports it with the fixed input 1 x 4 x dim_f x dim_t
  run MIX.f32 OUT.f32       separates a raw float32 2 x L mix with the same network in
                            PyTorch (default overlap), writes the source and prints timings
                            as one JSON line

The network is rebuilt from the seed in both modes, so the ONNX file and the PyTorch run
hold the same weights. Run with Debian's interpreter (/usr/bin/python3).
"""
import json
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from mdx_reference import ConvTDFNet, STFT  # noqa: E402

# A released-size model: 3072 rows x 256 frames, transform 6144, 5 stages.
HP = dict(target_name="vocals", lr=1e-4, optimizer="rmsprop", dim_c=4, dim_f=3072, dim_t=256,
          n_fft=6144, hop_length=1024, num_blocks=11, l=3, g=32, k=3, bn=8, bias=False, overlap=0)


def build():
    torch.manual_seed(1234)
    net = ConvTDFNet(**HP)
    g = torch.Generator().manual_seed(99)
    with torch.no_grad():
        for name, b in net.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(torch.randn(b.shape, generator=g) * 0.1)
            elif name.endswith("running_var"):
                b.copy_(torch.rand(b.shape, generator=g) + 0.5)
    return net.eval()


def export(path):
    net = build()
    x = torch.zeros(1, HP["dim_c"], HP["dim_f"], HP["dim_t"])
    with torch.no_grad():
        torch.onnx.export(net, x, path, opset_version=11, input_names=["input"],
                          output_names=["output"], do_constant_folding=True)


def demix(mix, net, n_fft, hop, dim_f, segment):
    """The engine's chunk loop (default overlap) in NumPy around the PyTorch network."""
    stft = STFT(n_fft, hop, dim_f)
    trim = n_fft // 2
    chunk_size = hop * (segment - 1)
    gen_size = chunk_size - 2 * trim
    pad = gen_size + trim - mix.shape[-1] % gen_size
    mixture = np.concatenate((np.zeros((2, trim), dtype="float32"), mix,
                              np.zeros((2, pad), dtype="float32")), 1)
    step = chunk_size - n_fft
    result = np.zeros((2, mixture.shape[-1]), dtype="float32")
    divider = np.zeros((2, mixture.shape[-1]), dtype="float32")
    net_s = 0.0
    for i in range(0, mixture.shape[-1], step):
        end = min(i + chunk_size, mixture.shape[-1])
        actual = end - i
        window = np.hanning(actual).astype("float32")
        part = mixture[:, i:end]
        if actual < chunk_size:
            part = np.concatenate((part, np.zeros((2, chunk_size - actual), dtype="float32")), 1)
        with torch.no_grad():
            spec = stft(torch.from_numpy(part)[None])
            spec[:, :, :3, :] = 0
            t0 = time.perf_counter()
            pred = net(spec)
            net_s += time.perf_counter() - t0
            wave = stft.inverse(pred)[0].numpy()
        result[:, i:end] += wave[:, :actual] * window
        divider[:, i:end] += window
    with np.errstate(divide="ignore", invalid="ignore"):
        out = result / divider
    return out[:, trim:-trim][:, :mix.shape[-1]], net_s


def run(mix_path, out_path, threads):
    torch.set_num_threads(threads)
    mix = np.fromfile(mix_path, dtype="<f4").reshape(2, -1)
    net = build()
    with torch.no_grad():  # warm-up, as the C++ side does
        net(torch.zeros(1, HP["dim_c"], HP["dim_f"], HP["dim_t"]))
    t0, c0 = time.perf_counter(), time.process_time()
    out, net_s = demix(mix, net, HP["n_fft"], HP["hop_length"], HP["dim_f"], HP["dim_t"])
    total, cpu = time.perf_counter() - t0, time.process_time() - c0
    out.astype("<f4").tofile(out_path)
    print(json.dumps({"total_s": total, "cpu_s": cpu, "network_s": net_s, "threads": threads,
                      "torch": torch.__version__}))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "export":
        export(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 2)
    else:
        print(__doc__)
        sys.exit(2)
