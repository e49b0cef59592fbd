"""What the whole-run benchmarks share: the synthetic clip, the readers of the stems, the
timing of one process under /usr/bin/time and the signal-to-difference ratio."""

import glob
import os
import re
import subprocess
import sys
import time
import wave

import numpy as np

RATE = 44100


def write_clip(path, seconds, seed=3):
    """A stereo 16-bit PCM clip at 44.1 kHz: two tones, a chirp and noise per channel (so
    that every side decodes exactly the same samples). Written under a temporary name."""
    rng = np.random.default_rng(seed)
    n = int(round(seconds * RATE))
    t = np.arange(n) / RATE
    chirp = np.sin(2 * np.pi * (100 * t + 40 * t * t / max(seconds, 1)))
    x = np.stack([0.25 * np.sin(2 * np.pi * 220 * t) + 0.15 * chirp + 0.05 * rng.standard_normal(n),
                  0.25 * np.sin(2 * np.pi * 330 * t) - 0.15 * chirp + 0.05 * rng.standard_normal(n)], 1)
    pcm = (np.clip(x, -1, 1) * 32767).astype("<i2")
    with wave.open(path + ".part", "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    os.replace(path + ".part", path)


def read_pcm16(path):
    """A 16-bit stereo WAV as a 2 x samples float32 array."""
    with wave.open(path) as w:
        n, width, channels = w.getnframes(), w.getsampwidth(), w.getnchannels()
        raw = w.readframes(n)
    if width != 2 or channels != 2:
        raise SystemExit(f"{path}: {channels} channels of {width}-byte samples; expected 16-bit stereo PCM")
    return np.frombuffer(raw, "<i2").reshape(-1, 2).T.astype(np.float32) / 32768.0


def read_float_wav(path):
    """A 32-bit float WAV at 44.1 kHz as channels x samples."""
    import warnings
    from scipy.io import wavfile
    warnings.filterwarnings("ignore", category=wavfile.WavFileWarning)  # our LIST chunk
    rate, data = wavfile.read(path)
    if rate != RATE or data.dtype != np.float32:
        raise SystemExit(f"{path}: {rate} Hz {data.dtype}, expected {RATE} Hz float32")
    return data.T


def read_stem(out_dir, stem):
    """The one file named '*(STEM).wav' in OUT_DIR, or None when there is not exactly one."""
    hits = glob.glob(os.path.join(out_dir, f"*({stem}).wav"))
    return read_float_wav(hits[0]) if len(hits) == 1 else None


def fresh_dir(path):
    """PATH with no .wav left from an earlier run (an old file must not count as this run's)."""
    os.makedirs(path, exist_ok=True)
    for old in glob.glob(os.path.join(path, "*.wav")):
        os.remove(old)
    return path


def make_files(cmd, what):
    """Runs a maker of benchmark files (a network, its export) as a process of its own, so
    that this process stays small. Its output, the exporters' warnings included, is shown
    only when it fails; then the benchmark stops."""
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.stderr.write(p.stdout[-2000:] + p.stderr[-4000:])
        raise SystemExit(f"making {what} failed (exit {p.returncode})")


def timed(cmd, env=None, check=True):
    """Runs CMD under /usr/bin/time -v. Returns wall time, CPU time (user + system) and
    peak resident memory (MB) of the process, and its standard output.

    The peak is read by /usr/bin/time, never from this process's own wait: on Linux a
    process started straight from this one begins with this process's resident high-water
    mark (exec records the old address space's mark in the new process), so after a network
    had been built here its "peak" read 6.8 GB. /usr/bin/time starts the command from its
    own small process. A failed run
    stops the benchmark with its output; with check=False it returns instead
    {"failed": exit status, "error": the first line of its error output}."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True, env=env)
    wall = time.monotonic() - start
    if p.returncode != 0:
        if not check:
            lines = [x for x in (p.stderr + "\n" + p.stdout).splitlines()
                     if x.strip() and not x.startswith(("\t", "Command exited"))]
            return {"failed": p.returncode, "error": lines[0][:300] if lines else ""}
        sys.stderr.write(p.stdout[-2000:] + p.stderr[-4000:])
        raise SystemExit(f"run failed (exit {p.returncode}): {' '.join(cmd[:4])} ...")
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
    cpu = sum(float(re.search(rf"{what} time \(seconds\): ([0-9.]+)", p.stderr).group(1)) for what in ("User", "System"))
    return {"wall": wall, "cpu": cpu, "peak": rss_kb / 1024.0, "out": p.stdout}


def snr_db(ref, test):
    """10 log10(|ref|^2 / |ref - test|^2) over the common length, and the largest
    difference; infinite when the two are equal."""
    n = min(ref.shape[-1], test.shape[-1])
    if ref.shape[-1] != test.shape[-1]:
        print(f"  note: lengths differ ({ref.shape[-1]} and {test.shape[-1]} samples)")
    r, o = ref[..., :n].astype(np.float64), test[..., :n].astype(np.float64)
    diff = float(np.sum((r - o) ** 2))
    worst = float(np.max(np.abs(r - o))) if n else 0.0
    return (float("inf") if diff == 0 else 10 * np.log10(float(np.sum(r ** 2)) / diff)), worst
