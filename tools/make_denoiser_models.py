"""Writes full-size band-split denoiser networks with random weights, for trying the
noise remover and the de-echo/de-reverb model at their real widths (never committed:
about 18 MB and 224 MB).

  make_denoiser_models.py OUT [SET]
      OUT/SNX-DeNoise-Lite.pth     FFT size 2048, nout 16, nout_lstm 128
      OUT/SNX-DeEcho-DeReverb.pth  FFT size 2 x bins of SET (default: the "4band_v3" set
                                   of data/), nout 64, nout_lstm 128
      Both are torch.save of the network's state dict, as the users' files are; batch
      norms are calibrated on random magnitudes and the output head is scaled so that the
      masks spread over (0, 1).

Run with Debian's interpreter from the repository root: /usr/bin/python3 tools/make_denoiser_models.py OUT
"""

import collections
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tarn_fixtures as mk  # noqa: E402
import tarn_reference as ref  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_SET = os.path.join(ROOT, "data", "lib_v5", "tarn_network", "modelparams", "4band_v3.json")
NOUT_LSTM = 128


def make(path, n_fft, nout, seed):
    gen = torch.Generator().manual_seed(seed)
    net = ref.CascadedNet(n_fft, 51000, nout, NOUT_LSTM)
    net.eval()
    mk.randomize(net, gen)
    x = torch.rand([2, 2, n_fft // 2 + 1, 256], generator=gen)
    mk.calibrate_norms(net, x)
    mk.calibrate_head(net, x, gen)
    torch.save(collections.OrderedDict(net.state_dict()), path)
    count = sum(t.numel() for t in net.state_dict().values())
    print(f"{path}: n_fft {n_fft}, nout {nout}, nout_lstm {NOUT_LSTM}, {count} values")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    set_path = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_SET
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(2)
    with open(set_path) as f:
        bins = json.load(f)["bins"]
    make(os.path.join(out, "SNX-DeNoise-Lite.pth"), 2048, 16, 2201)
    make(os.path.join(out, "SNX-DeEcho-DeReverb.pth"), 2 * bins, 64, 2202)


if __name__ == "__main__":
    main()
