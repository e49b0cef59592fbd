#!/usr/bin/python3
"""Reference output of the windowed fine correction of the alignment tool, computed with
numpy/scipy (float64) step by step as the alignment is defined, on a short generated
stereo pair that the C++ test rebuilds with the same formula.

Writes tests/fixtures/align/time_correction.snxr (the difference, 2 x L channel-major).
Run with Debian's interpreter: /usr/bin/python3 tools/make_align_fixtures.py
"""
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_net_fixtures import save_raw  # noqa: E402
import torch  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "align")
SR = 44100
LENGTH = 8820  # 0.2 s


def lcg_noise(n, seed):
    state = seed
    out = np.empty(n)
    for i in range(n):
        state = (1103515245 * state + 12345) % (1 << 31)
        out[i] = state / float(1 << 31) - 0.5
    return out


def inputs():
    """The pair, sample-major float32 (the C++ test builds the same)."""
    n = np.arange(LENGTH)
    mix = np.empty((LENGTH, 2))
    inst = np.empty((LENGTH, 2))
    for c in range(2):
        m = (0.3 * np.sin(2 * np.pi * (220 + 70 * c) * n / SR) + 0.2 * np.sin(2 * np.pi * 1234 * n / SR + c)
             + 0.1 * lcg_noise(LENGTH, 17 + c))
        delay = 37 + 11 * c
        d = np.zeros(LENGTH)
        d[delay:] = m[:LENGTH - delay]
        mix[:, c] = m
        inst[:, c] = -0.8 * d + 0.01 * lcg_noise(LENGTH, 91 + c)
    return mix.astype(np.float32), inst.astype(np.float32)


def phase_shift_hilbert(x, degrees):
    z = signal.hilbert(x)
    th = np.deg2rad(degrees)
    return np.cos(th) * z.real - np.sin(th) * z.imag


def get_phase_shifted_tracks(track, step):
    if step == 180:
        return [track, -track]
    rotations = range(step, 180, step) if 180 % step == 0 else range(step, 181, step)
    out = [track, -track]
    for t in rotations:
        out += [phase_shift_hilbert(track, t), phase_shift_hilbert(track, -t)]
    return out


def align_tracks(a, b, db, phase_shifts):
    base, steps = db
    b = b * 10 ** (base / 20)
    cands = [b] if phase_shifts == 190 else get_phase_shifted_tracks(b, phase_shifts)
    keyed = {}
    for g in steps:
        for c in cands:
            c2 = c * 10 ** (g / 20)
            r = signal.correlate(a, c2, mode="full", method="direct")
            delay = np.argmax(np.abs(r)) - (len(a) - 1)
            shifted = np.roll(c2, delay)
            keyed[np.mean(np.abs(a - shifted))] = shifted
    return keyed[min(keyed)]


def ensemble_wav(waves, split_size):
    pieces = [np.array_split(w, split_size) for w in waves]
    out = []
    for k in range(split_size):
        means = [np.mean(np.abs(p[k])) if p[k].size else 0.0 for p in pieces]
        out.append(pieces[int(np.argmin(means))][k])
    return np.concatenate(out)


def time_correction(mix, inst, windows, db, phase_shifts, sr=SR):
    keyed = {}
    for w in windows:
        size = int(sr * w)
        step = int(sr * w / 2)
        sub = np.zeros(mix.shape)
        div = np.zeros(mix.shape)
        win = np.hanning(size)
        for ch in range(mix.shape[1]):
            i = 0
            while i < mix.shape[0] - size:
                a = mix[i:i + size, ch] * win
                b = inst[i:i + size, ch] * win
                sub[i:i + size, ch] += a - align_tracks(a, b, db, phase_shifts)
                div[i:i + size, ch] += win
                i += step
        sub = np.where(div > 1e-6, sub / np.where(div > 1e-6, div, 1), sub)
        keyed[np.mean(np.abs(sub))] = sub
    return ensemble_wav(list(keyed.values()), 12)


def main():
    os.makedirs(OUT, exist_ok=True)
    mix, inst = inputs()
    low = (-4, list(range(8)))
    diff = time_correction(mix, inst, [0.0625, 0.125], low, 90)
    save_raw(os.path.join(OUT, "time_correction.snxr"),
             {"difference": torch.from_numpy(np.ascontiguousarray(diff.T))})
    print("difference rms", float(np.sqrt(np.mean(diff ** 2))), "mix rms", float(np.sqrt(np.mean(mix.astype(np.float64) ** 2))))


if __name__ == "__main__":
    main()
