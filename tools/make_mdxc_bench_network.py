"""The full-size MDX23C network of the whole-run benchmarks (bench/mdxc_engine,
bench/whole_run), with random weights, and its export for ONNX Runtime:

  /usr/bin/python3 tools/make_mdxc_bench_network.py DIR [--onnx]

writes DIR/mdxc_full.ckpt (a state dict) and DIR/mdxc_full.yaml: the TFC-TDF v3 network of
tools/make_net_fixtures.py's benchmark size (n_fft 8192, hop 1024, dim_f 4096, 256 frames,
4 sub-bands, 5 scales of 2 blocks, 128 channels, growth 128, bottleneck 4, InstanceNorm,
GELU; two instruments). With --onnx also DIR/mdxc_full.onnx: the same weights without the
transforms (B x 4 x 4096 x 256 spectrogram in, B x 2 x 4 x 4096 x 256 out, B free), the
graph the benchmark's ONNX Runtime job runs between our own transforms. Files that exist
are kept. Files are written under temporary names, outside the repository.
"""

import json
import os
import sys

import torch
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdx_reference as ref  # noqa: E402
from make_net_fixtures import BENCH_TFC, SpecCore, randomize  # noqa: E402

SEGMENT = 256


def make(out):
    ckpt, cfg_path = os.path.join(out, "mdxc_full.ckpt"), os.path.join(out, "mdxc_full.yaml")
    if os.path.exists(ckpt) and os.path.exists(cfg_path):
        return ckpt, cfg_path
    cfg = json.loads(json.dumps(BENCH_TFC))
    cfg["inference"]["dim_t"] = SEGMENT
    net = ref.TFC_TDF_net(cfg).eval()
    randomize(net, torch.Generator().manual_seed(20261217))
    torch.save(net.state_dict(), ckpt + ".part")
    with open(cfg_path + ".part", "w") as f:
        yaml.safe_dump(cfg, f, sort_keys=False)
    os.replace(ckpt + ".part", ckpt)
    os.replace(cfg_path + ".part", cfg_path)
    return ckpt, cfg_path


def export(out, ckpt, cfg_path):
    path = os.path.join(out, "mdxc_full.onnx")
    if os.path.exists(path):
        return
    with open(cfg_path) as f:
        cfg = yaml.safe_load(f)
    net = ref.TFC_TDF_net(cfg).eval()
    net.load_state_dict(torch.load(ckpt))
    a = cfg["audio"]
    x = torch.zeros([1, 2 * a["num_channels"], a["dim_f"], SEGMENT])
    with torch.no_grad():
        torch.onnx.export(SpecCore(net), x, path + ".part", input_names=["input"], output_names=["output"],
                          dynamic_axes={"input": {0: "batch"}, "output": {0: "batch"}}, opset_version=13)
    os.replace(path + ".part", path)


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--onnx"):
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(2)
    ckpt, cfg_path = make(out)
    if len(sys.argv) == 3:
        export(out, ckpt, cfg_path)


if __name__ == "__main__":
    main()
