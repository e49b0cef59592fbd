"""Expected outputs of the MDX23C chunk loop (tests/fixtures/mdxc), computed independently
of the program with Debian's python3-torch:

  /usr/bin/python3 tools/make_mdxc_fixtures.py

For each case a fixture network of tests/fixtures/nets (weights + YAML) separates a short
random stereo mix: the mix is padded with C - H zeros before and pad + C - H after, cut
into every window of C = hop * (segment - 1) samples starting at multiples of H = C / N
that lies wholly inside, the windows run in batches, the outputs are summed at their
places and the sum, cut back to the mix's samples, is divided by N.
"""

import json
import os
import sys

import torch
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mdx_reference as ref  # noqa: E402
from make_net_fixtures import save_raw  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETS = os.path.join(ROOT, "tests", "fixtures", "nets")
OUT = os.path.join(ROOT, "tests", "fixtures", "mdxc")

# (case name, fixture network, segment frames, overlap N, batch size, mix samples)
CASES = [
    ("single_target", "tfc_batchnorm_gelu_k1_s1", 16, 8, 1, 1000),
    ("single_target_batch3", "tfc_batchnorm_gelu_k1_s1", 16, 8, 3, 1000),
    ("two_instruments", "tfc_groupnorm_elu_k2_s2", 12, 3, 2, 777),
    ("four_short_mix", "tfc_instancenorm_relu_k4_s4", 8, 4, 1, 100),
]


def demix(net, cfg, mix, segment, overlap, batch):
    hop = cfg["audio"]["hop_length"]
    chunk = hop * (segment - 1)
    step = chunk // overlap
    length = mix.shape[-1]
    pad = step - ((length - chunk) % step)
    padded = torch.nn.functional.pad(mix, (chunk - step, pad + chunk - step))
    stems = 1 if cfg["training"]["target_instrument"] else len(cfg["training"]["instruments"])
    acc = torch.zeros((stems, 2, padded.shape[-1]) if stems > 1 else (2, padded.shape[-1]))
    starts = list(range(0, padded.shape[-1] - chunk + 1, step))
    with torch.no_grad():
        for b in range(0, len(starts), batch):
            group = starts[b:b + batch]
            y = net(torch.stack([padded[:, s:s + chunk] for s in group]))
            for k, s in enumerate(group):
                acc[..., s:s + chunk] += y[k]
    return acc[..., chunk - step:chunk - step + length] / overlap


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.set_num_threads(1)
    gen = torch.Generator().manual_seed(20261217)
    index = []
    for name, net_name, segment, overlap, batch, length in CASES:
        with open(os.path.join(NETS, net_name + ".yaml")) as f:
            cfg = yaml.safe_load(f)
        net = ref.TFC_TDF_net(cfg).eval()
        net.load_state_dict(torch.load(os.path.join(NETS, net_name + ".pth")))
        mix = torch.randn([2, length], generator=gen) * 0.3
        est = demix(net, cfg, mix, segment, overlap, batch)
        save_raw(os.path.join(OUT, name + ".snxr"), {"mix": mix, "estimate": est})
        index.append({"case": name, "network": net_name, "segment": segment, "overlap": overlap,
                      "batch": batch})
    with open(os.path.join(OUT, "index.json"), "w") as f:
        json.dump(index, f, indent=4)


if __name__ == "__main__":
    main()
