"""Writes tests/fixtures/tarn_engine: a tiny newer-generation band-split network (random
weights, FFT size 128), a four-band parameter set with an aggression correction, a short
stereo input, and the reference pipeline's results (tools/tarn_pipeline.py, network and
arithmetic in double precision) for two settings of the engine:

  a: window 256, batch 4, no TTA, aggression 5, primary stem Vocals
  b: window 192, batch 3, TTA, aggression 10, primary stem Instrumental, post-process
     threshold 0.0001 (every frame qualifies, so the merge fades the whole mask), mirroring

Run with Debian's interpreter from the repository root: /usr/bin/python3 tools/make_tarn_engine_fixtures.py
"""

import collections
import copy
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tarn_fixtures as mk  # noqa: E402
import tarn_pipeline as tp  # noqa: E402
import tarn_reference as ref  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "tarn_engine")

CASES = {
    "a": dict(window=256, batch=4, tta=False, aggression=5, stem="Vocals", post=False,
              threshold=0.2, mirroring=False),
    "b": dict(window=192, batch=3, tta=True, aggression=10, stem="Instrumental", post=True,
              threshold=0.0001, mirroring=True),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.set_num_threads(2)
    gen = torch.Generator().manual_seed(20261217)
    rng = np.random.default_rng(20261217)

    raw_set = copy.deepcopy(mk.SET_4BAND)
    raw_set["aggr_correction"] = {"left": 0.05, "right": -0.1}
    with open(os.path.join(OUT, "set_4band_v51.json"), "w") as f:
        json.dump(raw_set, f, indent=4)
    mp = mk.int_keys(raw_set)

    length = 4410
    t = np.arange(length) / 44100.0
    wave = np.stack([0.4 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 3100 * t),
                     0.3 * np.sin(2 * np.pi * 660 * t + 0.5) + 0.2 * np.sin(2 * np.pi * 9000 * t)])
    wave = np.float32(wave + 0.05 * rng.standard_normal(wave.shape))

    net = ref.CascadedNet(2 * mp["bins"], 51000, 4, 8)
    net.eval()
    mk.randomize(net, gen, shared=True)  # views into a few storages: a small file
    X, _, _ = tp.loading_mix(wave, mp, True, False)
    X = np.complex64(X)
    x = torch.from_numpy(np.abs(X)[None, :, :, :128].copy())
    x = x / x.max()
    mk.calibrate_norms(net, x)
    mk.calibrate_head(net, x, gen)
    torch.save(collections.OrderedDict(net.state_dict()), os.path.join(OUT, "v51_tiny.pth"))
    net64 = copy.deepcopy(net).double()

    tensors = {"wave": wave}  # the test analyses the wave itself (the codec has its own fixtures)
    index = {"length": length, "cases": {}}
    for name, c in CASES.items():
        aggr = tp.aggressiveness_of(c["aggression"], mp)
        y, v, batches = tp.inference(X.astype(np.complex128), net64, c["window"], c["batch"], c["tta"], aggr,
                                     c["stem"], c["post"], c["threshold"], dtype=torch.float64)
        _, h, high_end = tp.loading_mix(wave, mp, True, c["mirroring"])
        wy = tp.spec_to_wav(y, mp, True, h, high_end)
        wv = tp.spec_to_wav(v, mp, True, h, high_end)
        # the mask is what the spectrograms carry: y = mask * X, v = (1 - mask) * X
        mask = np.abs(y) / np.maximum(np.abs(X.astype(np.complex128)), 1e-30)
        tensors.update({name + "_mask": mask, name + "_wave_y": wy, name + "_wave_v": wv})
        index["cases"][name] = dict(c, batches=batches)
        print(name, "batches", batches, "mask range", float(mask.min()), float(mask.max()), flush=True)
    mk.save_raw(os.path.join(OUT, "engine.io.snxr"), tensors)
    with open(os.path.join(OUT, "index.json"), "w") as f:
        json.dump(index, f, indent=4)


if __name__ == "__main__":
    main()
