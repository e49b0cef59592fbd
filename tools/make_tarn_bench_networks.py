"""Full-size Tarn networks with random weights for the long-input memory benchmark
(bench/long_input). The files are written outside the repository and never committed.

    /usr/bin/python3 tools/make_tarn_bench_networks.py DIR [--narrow-only]

writes DIR/tarn_legacy_123821.pth (an older-generation network of the 123821 size: the
weight file is padded to that many KiB, as the engine chooses the network by the file's
size) and DIR/tarn_v51_full.pth (a newer-generation network, FFT size 1536, nout 32,
nout_lstm 128, as tools/tarn_bench_reference.py makes it), and DIR/tarn_v51_narrow.pth (the
same structure with nout 4 and nout_lstm 8, run with --nout 4 --nout-lstm 8: a network that
costs little, for the slope over long inputs). All take the 4-band set
data/lib_v5/tarn_network/modelparams/4band_v3.json (768 bins).
"""
import collections
import io
import os
import sys
import zipfile

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tarn_fixtures as mk  # noqa: E402
import tarn_bench_reference as bench  # noqa: E402
import tarn_reference as ref  # noqa: E402

N_FFT = 1536


def save_with_size(state, path, kib):
    """torch.save, then padded with an unused archive entry to `kib` KiB (rounded up)."""
    buf = io.BytesIO()
    torch.save(state, buf)
    data = buf.getvalue()
    target = kib * 1024 - 512
    if len(data) < target:
        # a stored (uncompressed) entry the loader never reads
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            prefix = z.namelist()[0].split("/")[0]
        out = io.BytesIO(data)
        with zipfile.ZipFile(out, "a", compression=zipfile.ZIP_STORED) as z:
            z.writestr(prefix + "/padding", b"\0" * max(0, target - len(data) - 200))
        data = out.getvalue()
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(2)
    gen = torch.Generator().manual_seed(5)
    only_narrow = len(sys.argv) > 2 and sys.argv[2] == "--narrow-only"
    if not only_narrow:
        legacy = ref.determine_model_capacity(N_FFT, 123821)
        legacy.eval()
        mk.randomize(legacy, gen)
        x = torch.rand([1, 2, N_FFT // 2 + 1, 256], generator=gen)
        mk.calibrate_norms(legacy, x)
        path = os.path.join(out, "tarn_legacy_123821.pth")
        size = save_with_size(collections.OrderedDict(legacy.state_dict()), path, 123821)
        print(f"{path}: {size / 1024:.0f} KiB")
    narrow = ref.CascadedNet(N_FFT, 56817, 4, 8)
    narrow.eval()
    mk.randomize(narrow, gen)
    x = torch.rand([1, 2, N_FFT // 2 + 1, 256], generator=gen)
    mk.calibrate_norms(narrow, x)
    mk.calibrate_head(narrow, x, gen)
    path = os.path.join(out, "tarn_v51_narrow.pth")
    torch.save(collections.OrderedDict(narrow.state_dict()), path)
    print(f"{path}: {os.path.getsize(path) / 1024:.0f} KiB")
    if not os.path.exists(os.path.join(out, "tarn_v51_full.pth")):
        bench.make(out, 1)
    print(f"{os.path.join(out, 'tarn_v51_full.pth')}: {os.path.getsize(os.path.join(out, 'tarn_v51_full.pth')) / 1024:.0f} KiB")


if __name__ == "__main__":
    main()
