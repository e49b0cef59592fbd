"""Yardstick of bench/tarn_engine: the Tarn pipeline (tools/tarn_pipeline.py) in
python3-torch + numpy, float32, on the same file and weights as our engine.

  tarn_bench_reference.py make DIR [SECONDS] [NET]
      writes DIR/song.wav (a music-like synthetic stereo mix, 32-bit float, 44,100 Hz) and
      the network NET's weight file:
        v51 (default): DIR/tarn_v51_full.pth, a newer-generation network of full width (FFT
          size 1536, nout 32, nout_lstm 128; random weights, batch norms calibrated on the
          song);
        legacy: DIR/tarn_legacy_123821.pth, an older-generation network of the 123821 size
          (tools/make_tarn_bench_networks.py's, padded to that size as the engine chooses
          the network by the file's size)
  tarn_bench_reference.py run DIR SET THREADS WINDOW BATCH [NET]
      runs the pipeline on the decoded song with the band parameter set SET (JSON file),
      writes DIR/reference_primary.f32 (v51) or DIR/reference_legacy_primary.f32 (legacy)
      (2 x samples, float32) and prints one JSON line of phase times (s), their CPU time
      (s) and the peak resident memory (MB)
  tarn_bench_reference.py export DIR WINDOW [NET]
      writes DIR/tarn_v51_full.onnx or DIR/tarn_legacy_123821.onnx: the same network and
      weights as an ONNX graph taking N x 2 x 769 x WINDOW magnitudes (N free), for ONNX
      Runtime

Run with Debian's interpreter: /usr/bin/python3. Files stay outside the repository.
"""

import collections
import json
import os
import resource
import sys
import time

import numpy as np
import scipy.io.wavfile
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_tarn_fixtures as mk  # noqa: E402
import tarn_pipeline as tp  # noqa: E402
import tarn_reference as ref  # noqa: E402

N_FFT, NOUT, NOUT_LSTM = 1536, 32, 128
LEGACY_SIZE = 123821
# network -> (weight file stem, newer generation, reference output)
NETS = {"v51": ("tarn_v51_full", True, "reference_primary.f32"),
        "legacy": (f"tarn_legacy_{LEGACY_SIZE}", False, "reference_legacy_primary.f32")}


def network(name, n_fft):
    """The reference network NAME for transforms of n_fft, untrained."""
    if name == "v51":
        return ref.CascadedNet(n_fft, 56817, NOUT, NOUT_LSTM)
    return ref.determine_model_capacity(n_fft, LEGACY_SIZE)


def synthetic_song(seconds, seed=7):
    rng = np.random.default_rng(seed)
    n = int(seconds * 44100)
    t = np.arange(n) / 44100.0
    left, right = np.zeros(n), np.zeros(n)
    for k, f in enumerate((110.0, 220.5, 330.0, 441.0, 587.3, 880.0, 1318.5, 2637.0, 5274.0, 9100.0)):
        env = 0.6 + 0.4 * np.sin(2 * np.pi * (0.1 + 0.05 * k) * t)
        left += env * np.sin(2 * np.pi * f * t) * (0.08 / (1 + 0.3 * k))
        right += env * np.sin(2 * np.pi * f * 1.003 * t + k) * (0.08 / (1 + 0.3 * k))
    return np.float32(np.stack([left, right]) + 0.01 * rng.standard_normal((2, n)))


def make(out, seconds, name="v51"):
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(2)
    song_path = os.path.join(out, "song.wav")
    scipy.io.wavfile.write(song_path + ".part.wav", 44100, synthetic_song(seconds).T.copy())
    os.replace(song_path + ".part.wav", song_path)
    stem, _, _ = NETS[name]
    path = os.path.join(out, stem + ".pth")
    if name == "legacy":
        from make_tarn_bench_networks import save_with_size
        gen = torch.Generator().manual_seed(5)
        net = network(name, N_FFT).eval()
        mk.randomize(net, gen)
        mk.calibrate_norms(net, torch.rand([1, 2, N_FFT // 2 + 1, 256], generator=gen))
        save_with_size(collections.OrderedDict(net.state_dict()), path + ".part", LEGACY_SIZE)
        os.replace(path + ".part", path)
        return
    gen = torch.Generator().manual_seed(11)
    net = network(name, N_FFT)
    net.eval()
    mk.randomize(net, gen)
    x = torch.rand([1, 2, N_FFT // 2 + 1, 512], generator=gen)
    mk.calibrate_norms(net, x)
    mk.calibrate_head(net, x, gen)
    torch.save(collections.OrderedDict(net.state_dict()), path + ".part")
    os.replace(path + ".part", path)


def run(out, set_path, threads, window, batch, name="v51"):
    torch.set_num_threads(threads)
    tp.use_fast_transforms()
    with open(set_path) as f:
        mp = mk.int_keys(json.load(f))
    _, song = scipy.io.wavfile.read(os.path.join(out, "song.wav"))
    wave = np.ascontiguousarray(song.T, np.float32)
    times = {}

    stem, v51, result = NETS[name]
    t = time.perf_counter()
    net = network(name, 2 * mp["bins"])
    net.load_state_dict(torch.load(os.path.join(out, stem + ".pth"), map_location="cpu"))
    net.eval()
    times["load_s"] = time.perf_counter() - t

    t = time.perf_counter()
    cpu = time.process_time()
    X, h, high_end = tp.loading_mix(wave, mp, v51, False)
    X = np.complex64(X)
    times["analysis_s"] = time.perf_counter() - t

    t = time.perf_counter()
    aggr = tp.aggressiveness_of(5, mp)
    y, v, batches = tp.inference(X, net, window, batch, False, aggr, "Vocals")
    times["inference_s"] = time.perf_counter() - t

    t = time.perf_counter()
    wy = np.float32(tp.spec_to_wav(y, mp, v51))
    wv = np.float32(tp.spec_to_wav(v, mp, v51))
    times["synthesis_s"] = time.perf_counter() - t
    times["cpu_s"] = time.process_time() - cpu  # analysis, inference and synthesis, every thread

    wy.tofile(os.path.join(out, result))
    times["total_s"] = times["analysis_s"] + times["inference_s"] + times["synthesis_s"]
    times["batches"] = batches
    times["samples"] = int(wy.shape[1])
    times["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    times["torch"] = torch.__version__
    del wv
    print(json.dumps(times), flush=True)


def export(out, window, name="v51"):
    from make_tarn_fixtures import for_export
    stem, _, _ = NETS[name]
    net = network(name, N_FFT)
    net.load_state_dict(torch.load(os.path.join(out, stem + ".pth"), map_location="cpu"))
    for_export(net.eval())
    x = torch.zeros([1, 2, N_FFT // 2 + 1, window])
    path = os.path.join(out, stem + ".onnx")
    with torch.no_grad():
        torch.onnx.export(net, x, path + ".part", input_names=["input"], output_names=["output"],
                          dynamic_axes={"input": {0: "batch"}, "output": {0: "batch"}}, opset_version=13)
    os.replace(path + ".part", path)


if __name__ == "__main__":
    args = sys.argv[1:]
    net_name = args.pop() if len(args) > 1 and args[-1] in NETS else "v51"
    if len(args) in (2, 3) and args[0] == "make":
        make(args[1], float(args[2]) if len(args) > 2 else 180.0, net_name)
    elif len(args) == 6 and args[0] == "run":
        run(args[1], args[2], int(args[3]), int(args[4]), int(args[5]), net_name)
    elif len(args) == 3 and args[0] == "export":
        export(args[1], int(args[2]), net_name)
    else:
        sys.exit(__doc__)
