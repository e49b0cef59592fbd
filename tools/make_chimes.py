#!/usr/bin/python3
"""Writes the two chimes played at the end of a run (our own synthesis, 16-bit PCM)."""
import math
import os
import struct
import wave

RATE = 44100


def tone_seq(notes, note_len=0.16, tail=0.35):
    total = int(RATE * (note_len * len(notes) + tail))
    out = [0.0] * total
    for i, freq in enumerate(notes):
        start = int(RATE * note_len * i)
        length = total - start
        for n in range(length):
            t = n / RATE
            env = math.exp(-t * 6.0) * min(1.0, n / 200.0)
            s = math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(4 * math.pi * freq * t)
            out[start + n] += 0.22 * env * s
    return out


def write(path, samples):
    peak = max(1e-9, max(abs(s) for s in samples))
    scale = min(1.0, 0.9 / peak)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(s * scale * 32767)) for s in samples))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    dst = os.path.join(here, "..", "data", "gui_data")
    os.makedirs(dst, exist_ok=True)
    write(os.path.join(dst, "complete_chime.wav"), tone_seq([523.25, 659.25, 783.99]))  # C E G, rising
    write(os.path.join(dst, "fail_chime.wav"), tone_seq([392.0, 311.13], note_len=0.22))  # G E-flat, falling
