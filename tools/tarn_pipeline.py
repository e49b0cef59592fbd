"""The Tarn separation pipeline written independently in numpy and python3-torch: band
analysis, windowed network runs with optional TTA, aggressiveness, artifact merging and
the rebuilt waves (with high-end mirroring).

Used by tools/make_tarn_engine_fixtures.py (reference outputs, double precision) and by
bench/tarn_engine (the same pipeline in float32 as the yardstick). Networks and the band
codec come from tarn_reference.py; `use_fast_transforms()` swaps its per-frame transforms
for vectorised float32 ones (the form a numpy pipeline would use for whole songs).

Run with Debian's interpreter: /usr/bin/python3.
"""

import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tarn_reference as ref  # noqa: E402

NON_ACCOM_STEMS = ("Vocals", "Other", "Bass", "Drums", "Guitar", "Piano", "Synthesizer",
                   "Strings", "Woodwinds", "Brass", "Wind Inst")
SIZES = (31191, 33966, 56817, 123821, 123812, 129605, 218409, 537238, 537227)


def network_size(file_bytes):
    kib = math.ceil(file_bytes / 1024)
    best = SIZES[0]
    for s in SIZES:
        if abs(s - kib) < abs(best - kib):
            best = s
    return best


# --------------------------------------------------------------------------------------
# Fast transforms (float32, vectorised)
# --------------------------------------------------------------------------------------

def _fast_stft(x, n_fft, hl):
    x = np.asarray(x, np.float32)
    pad = n_fft // 2
    xp = np.concatenate([np.zeros(pad, np.float32), x, np.zeros(pad, np.float32)])
    frames = 1 + len(x) // hl
    idx = np.arange(n_fft)[None, :] + hl * np.arange(frames)[:, None]
    w = np.float32(ref.hann(n_fft))
    return np.fft.rfft(xp[idx] * w, axis=1).T.astype(np.complex64)


def _fast_istft(s, hl):
    bins, frames = s.shape
    n_fft = 2 * (bins - 1)
    w = np.float32(ref.hann(n_fft))
    seg = np.fft.irfft(s, n_fft, axis=0).T.astype(np.float32) * w
    total = n_fft + hl * (frames - 1)
    y = np.zeros(total, np.float32)
    env = np.zeros(total, np.float32)
    # frames g, g + step, ... do not overlap, so each group adds without collisions
    step = -(-n_fft // hl)
    for g in range(step):
        sel = np.arange(g, frames, step)
        at = (sel[:, None] * hl + np.arange(n_fft)[None, :]).ravel()
        y[at] += seg[sel].ravel()
        env[at] += np.tile(w * w, len(sel))
    ok = env > 1e-11
    y[ok] /= env[ok]
    return y[n_fft // 2:n_fft // 2 + hl * (frames - 1)]


def use_fast_transforms():
    ref.stft = _fast_stft
    ref.istft = _fast_istft


# --------------------------------------------------------------------------------------
# Engine steps
# --------------------------------------------------------------------------------------

def loading_mix(top_wave, mp, v51, mirroring):
    """Band spectrograms from the top band's wave; returns (combined, high_end_h, high_end)."""
    specs = ref.analysis(top_wave, mp, v51)
    n = len(mp["band"])
    top = mp["band"][n]
    h, high_end = 0, None
    if mirroring:
        h = top["n_fft"] // 2 - top["crop_stop"] + (mp["pre_filter_stop"] - mp["pre_filter_start"])
        high_end = specs[n][:, top["n_fft"] // 2 - h:top["n_fft"] // 2, :]
    return ref.combine(specs, mp, v51), h, high_end


def make_padding(width, cropsize, offset):
    left = offset
    roi = cropsize - left * 2
    if roi == 0:
        roi = cropsize
    right = roi - (width % roi) + left
    return left, right, roi


def _windows(x_pad, net, window_size, roi, batch_size, dtype, progress):
    patches = (x_pad.shape[2] - 2 * net.offset) // roi
    dataset = np.asarray([x_pad[:, :, i * roi:i * roi + window_size] for i in range(patches)])
    out = []
    with torch.no_grad():
        for i in range(0, patches, batch_size):
            progress.append(i)
            pred = net.predict_mask(torch.from_numpy(dataset[i:i + batch_size]).to(dtype))
            if pred.shape[3] == 0:
                raise ValueError("window size")
            out.append(np.concatenate(pred.numpy(), axis=2))
    if not out:
        raise ValueError("window size")
    return np.concatenate(out, axis=2)


def predict_mask(X_spec, net, window_size, batch_size, tta, dtype=torch.float32):
    """The soft mask over X_spec's frames; returns (mask, |X|, angle(X), batches run)."""
    X_mag, X_phase = np.abs(X_spec), np.angle(X_spec)
    real = np.float64 if dtype == torch.float64 else np.float32
    X_mag, X_phase = X_mag.astype(real), X_phase.astype(real)
    n_frame = X_mag.shape[2]
    left, right, roi = make_padding(n_frame, window_size, net.offset)
    pad = np.pad(X_mag, ((0, 0), (0, 0), (left, right)), mode="constant")
    pad /= pad.max()
    progress = []
    mask = _windows(pad, net, window_size, roi, batch_size, dtype, progress)[:, :, :n_frame]
    if tta:
        left += roi // 2
        right += roi // 2
        pad = np.pad(X_mag, ((0, 0), (0, 0), (left, right)), mode="constant")
        pad /= pad.max()
        mask_tta = _windows(pad, net, window_size, roi, batch_size, dtype, progress)[:, :, roi // 2:]
        mask = (mask + mask_tta[:, :, :n_frame]) * 0.5
    return mask, X_mag, X_phase, len(progress)


def adjust_aggr(mask, is_non_accom_stem, aggressiveness):
    aggr = aggressiveness["value"] * 2
    if aggr != 0:
        if is_non_accom_stem:
            aggr = 1 - aggr
        aggr = [aggr, aggr]
        corr = aggressiveness.get("aggr_correction")
        if corr is not None:
            aggr[0] += corr["left"]
            aggr[1] += corr["right"]
        split = aggressiveness["split_bin"]
        for ch in range(2):
            mask[ch, :split] = np.power(mask[ch, :split], 1 + aggr[ch] / 3)
            mask[ch, split:] = np.power(mask[ch, split:], 1 + aggr[ch])
    return mask


def merge_artifacts(y_mask, thres=0.01, min_range=64, fade_size=32):
    if min_range < fade_size * 2:
        raise ValueError("min_range must be >= fade_size * 2")
    idx = np.where(y_mask.min(axis=(0, 1)) > thres)[0]
    start_idx = np.insert(idx[np.where(np.diff(idx) != 1)[0] + 1], 0, idx[0])
    end_idx = np.append(idx[np.where(np.diff(idx) != 1)[0]], idx[-1])
    artifact_idx = np.where(end_idx - start_idx > min_range)[0]
    weight = np.zeros_like(y_mask)
    if len(artifact_idx) > 0:
        start_idx = start_idx[artifact_idx]
        end_idx = end_idx[artifact_idx]
        old_e = None
        for s, e in zip(start_idx, end_idx):
            if old_e is not None and s - old_e < fade_size:
                s = old_e - fade_size * 2
            if s != 0:
                weight[:, :, s:s + fade_size] = np.linspace(0, 1, fade_size)
            else:
                s -= fade_size
            weight[:, :, e - fade_size:e] = np.linspace(1, 0, fade_size)
            weight[:, :, s + fade_size:e - fade_size] = 1
            old_e = e
    y_mask += weight * (1 - y_mask)
    return y_mask


def inference(X_spec, net, window_size, batch_size, tta, aggressiveness, primary_stem,
              post_process=False, threshold=0.2, dtype=torch.float32):
    mask, X_mag, X_phase, batches = predict_mask(X_spec, net, window_size, batch_size, tta, dtype)
    mask = adjust_aggr(mask, primary_stem in NON_ACCOM_STEMS, aggressiveness)
    if post_process:
        mask = merge_artifacts(mask, thres=threshold)
    y = mask * X_mag * np.exp(1.j * X_phase)
    v = (1 - mask) * X_mag * np.exp(1.j * X_phase)
    return y, v, batches


def spec_to_wav(spec, mp, v51, h=0, high_end=None, mode="mirroring"):
    if h and high_end is not None:
        hi = ref.mirroring(mode, spec, high_end, mp)
        return ref.cmb_to_wave(spec, mp, v51, h, hi)
    return ref.cmb_to_wave(spec, mp, v51)


def aggressiveness_of(setting, mp):
    corr = mp.get("aggr_correction")
    return {"value": setting / 100, "split_bin": mp["band"][1]["crop_stop"], "aggr_correction": corr}
