"""Reference definitions of the band-split (Tarn) networks and of the multi-band codec.

Networks: plain PyTorch modules whose member names give the parameter names the weight
files carry (legacy CascadedASPPNet and the newer CascadedNet with its LSTM branch).
Codec: the band analysis and synthesis written directly in numpy (float64 arithmetic,
rounded to float32 where the program keeps float32 arrays), with libsamplerate called
through ctypes for the "sinc_fastest" resampler.

Used by tools/make_tarn_fixtures.py. Run with Debian's interpreter: /usr/bin/python3.
"""

import ctypes
import ctypes.util
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

# --------------------------------------------------------------------------------------
# Shared blocks
# --------------------------------------------------------------------------------------


def crop_center(h1, h2):
    w1, w2 = h1.size(3), h2.size(3)
    if w1 == w2:
        return h1
    if w1 < w2:
        raise ValueError("h1_shape[3] must be greater than h2_shape[3]")
    s = (w1 - w2) // 2
    return h1[:, :, :, s:s + w2]


class Conv2DBNActiv(nn.Module):
    def __init__(self, nin, nout, ksize=3, stride=1, pad=1, dilation=1, activ=nn.ReLU):
        super().__init__()
        self.conv = nn.Sequential(
            nn.Conv2d(nin, nout, kernel_size=ksize, stride=stride, padding=pad,
                      dilation=dilation, bias=False),
            nn.BatchNorm2d(nout),
            activ(),
        )

    def forward(self, x):
        return self.conv(x)


class SeperableConv2DBNActiv(nn.Module):
    def __init__(self, nin, nout, ksize=3, stride=1, pad=1, dilation=1, activ=nn.ReLU):
        super().__init__()
        self.conv = nn.Sequential(
            nn.Conv2d(nin, nin, kernel_size=ksize, stride=stride, padding=pad,
                      dilation=dilation, groups=nin, bias=False),
            nn.Conv2d(nin, nout, kernel_size=1, bias=False),
            nn.BatchNorm2d(nout),
            activ(),
        )

    def forward(self, x):
        return self.conv(x)


class Decoder(nn.Module):
    """Shared by both generations; `conv_name` is "conv" (legacy) or "conv1" (newer)."""

    def __init__(self, nin, nout, ksize=3, stride=1, pad=1, activ=nn.ReLU, dropout=False,
                 conv_name="conv"):
        super().__init__()
        self.conv_name = conv_name
        setattr(self, conv_name, Conv2DBNActiv(nin, nout, ksize, 1, pad, activ=activ))
        self.dropout = nn.Dropout2d(0.1) if dropout else None

    def forward(self, x, skip=None):
        x = F.interpolate(x, scale_factor=2, mode="bilinear", align_corners=True)
        if skip is not None:
            skip = crop_center(skip, x)
            x = torch.cat([x, skip], dim=1)
        h = getattr(self, self.conv_name)(x)
        if self.dropout is not None:
            h = self.dropout(h)
        return h


# --------------------------------------------------------------------------------------
# Legacy generation
# --------------------------------------------------------------------------------------


class Encoder(nn.Module):
    def __init__(self, nin, nout, ksize=3, stride=1, pad=1, activ=nn.LeakyReLU):
        super().__init__()
        self.conv1 = Conv2DBNActiv(nin, nout, ksize, 1, pad, activ=activ)
        self.conv2 = Conv2DBNActiv(nout, nout, ksize, stride, pad, activ=activ)

    def forward(self, x):
        skip = self.conv1(x)
        return self.conv2(skip), skip


SIX_BRANCHES = (129605,)
SEVEN_BRANCHES = (537238, 537227, 33966)


class ASPPModule(nn.Module):
    def __init__(self, nn_architecture, nin, nout, dilations=(4, 8, 16), activ=nn.ReLU):
        super().__init__()
        self.conv1 = nn.Sequential(nn.AdaptiveAvgPool2d((1, None)),
                                   Conv2DBNActiv(nin, nin, 1, 1, 0, activ=activ))
        self.conv2 = Conv2DBNActiv(nin, nin, 1, 1, 0, activ=activ)
        self.conv3 = SeperableConv2DBNActiv(nin, nin, 3, 1, dilations[0], dilations[0], activ=activ)
        self.conv4 = SeperableConv2DBNActiv(nin, nin, 3, 1, dilations[1], dilations[1], activ=activ)
        self.conv5 = SeperableConv2DBNActiv(nin, nin, 3, 1, dilations[2], dilations[2], activ=activ)
        self.branches = 5
        if nn_architecture in SIX_BRANCHES:
            self.conv6 = SeperableConv2DBNActiv(nin, nin, 3, 1, dilations[2], dilations[2], activ=activ)
            self.branches = 6
        elif nn_architecture in SEVEN_BRANCHES:
            self.conv6 = SeperableConv2DBNActiv(nin, nin, 3, 1, dilations[2], dilations[2], activ=activ)
            self.conv7 = self.conv6  # one block under two names
            self.branches = 7
        self.bottleneck = nn.Sequential(
            Conv2DBNActiv(nin * self.branches, nout, 1, 1, 0, activ=activ), nn.Dropout2d(0.1))

    def forward(self, x):
        _, _, h, w = x.size()
        feats = [F.interpolate(self.conv1(x), size=(h, w), mode="bilinear", align_corners=True),
                 self.conv2(x), self.conv3(x), self.conv4(x), self.conv5(x)]
        if self.branches >= 6:
            feats.append(self.conv6(x))
        if self.branches == 7:
            feats.append(self.conv7(x))
        return self.bottleneck(torch.cat(feats, dim=1))


class BaseASPPNet(nn.Module):
    def __init__(self, nn_architecture, nin, ch, dilations=(4, 8, 16)):
        super().__init__()
        self.nn_architecture = nn_architecture
        self.enc1 = Encoder(nin, ch, 3, 2, 1)
        self.enc2 = Encoder(ch, ch * 2, 3, 2, 1)
        self.enc3 = Encoder(ch * 2, ch * 4, 3, 2, 1)
        self.enc4 = Encoder(ch * 4, ch * 8, 3, 2, 1)
        if nn_architecture == 129605:
            self.enc5 = Encoder(ch * 8, ch * 16, 3, 2, 1)
            self.aspp = ASPPModule(nn_architecture, ch * 16, ch * 32, dilations)
            self.dec5 = Decoder(ch * (16 + 32), ch * 16, 3, 1, 1)
        else:
            self.aspp = ASPPModule(nn_architecture, ch * 8, ch * 16, dilations)
        self.dec4 = Decoder(ch * (8 + 16), ch * 8, 3, 1, 1)
        self.dec3 = Decoder(ch * (4 + 8), ch * 4, 3, 1, 1)
        self.dec2 = Decoder(ch * (2 + 4), ch * 2, 3, 1, 1)
        self.dec1 = Decoder(ch * (1 + 2), ch, 3, 1, 1)

    def forward(self, x):
        h, e1 = self.enc1(x)
        h, e2 = self.enc2(h)
        h, e3 = self.enc3(h)
        h, e4 = self.enc4(h)
        if self.nn_architecture == 129605:
            h, e5 = self.enc5(h)
            h = self.aspp(h)
            h = self.dec5(h, e5)
        else:
            h = self.aspp(h)
        h = self.dec4(h, e4)
        h = self.dec3(h, e3)
        h = self.dec2(h, e2)
        return self.dec1(h, e1)


def determine_model_capacity(n_fft_bins, nn_architecture):
    sp = [31191, 33966, 129605]
    hp = [123821, 123812]
    hp2 = [537238, 537227]
    if nn_architecture in sp:
        table = ((2, 16), (2, 16), (18, 8, 1, 1, 0), (8, 16), (34, 16, 1, 1, 0), (16, 32),
                 (32, 2, 1), (16, 2, 1), (16, 2, 1))
    elif nn_architecture in hp:
        table = ((2, 32), (2, 32), (34, 16, 1, 1, 0), (16, 32), (66, 32, 1, 1, 0), (32, 64),
                 (64, 2, 1), (32, 2, 1), (32, 2, 1))
    elif nn_architecture in hp2:
        table = ((2, 64), (2, 64), (66, 32, 1, 1, 0), (32, 64), (130, 64, 1, 1, 0), (64, 128),
                 (128, 2, 1), (64, 2, 1), (64, 2, 1))
    else:
        raise ValueError(nn_architecture)
    return CascadedASPPNet(n_fft_bins, table, nn_architecture)


class CascadedASPPNet(nn.Module):
    def __init__(self, n_fft, table, nn_architecture, head_bias=False):
        super().__init__()
        self.stg1_low_band_net = BaseASPPNet(nn_architecture, *table[0])
        self.stg1_high_band_net = BaseASPPNet(nn_architecture, *table[1])
        self.stg2_bridge = Conv2DBNActiv(*table[2])
        self.stg2_full_band_net = BaseASPPNet(nn_architecture, *table[3])
        self.stg3_bridge = Conv2DBNActiv(*table[4])
        self.stg3_full_band_net = BaseASPPNet(nn_architecture, *table[5])
        self.out = nn.Conv2d(*table[6], bias=head_bias)
        self.aux1_out = nn.Conv2d(*table[7], bias=head_bias)
        self.aux2_out = nn.Conv2d(*table[8], bias=head_bias)
        self.max_bin = n_fft // 2
        self.output_bin = n_fft // 2 + 1
        self.offset = 128

    def forward(self, x):
        x = x[:, :, :self.max_bin]
        bandw = x.size(2) // 2
        aux1 = torch.cat([self.stg1_low_band_net(x[:, :, :bandw]),
                          self.stg1_high_band_net(x[:, :, bandw:])], dim=2)
        h = torch.cat([x, aux1], dim=1)
        aux2 = self.stg2_full_band_net(self.stg2_bridge(h))
        h = torch.cat([x, aux1, aux2], dim=1)
        h = self.stg3_full_band_net(self.stg3_bridge(h))
        mask = torch.sigmoid(self.out(h))
        return F.pad(mask, (0, 0, 0, self.output_bin - mask.size(2)), mode="replicate")

    def predict_mask(self, x):
        mask = self.forward(x)
        if self.offset > 0:
            mask = mask[:, :, :, self.offset:-self.offset]
        return mask


# --------------------------------------------------------------------------------------
# Newer generation
# --------------------------------------------------------------------------------------


class EncoderNew(nn.Module):
    def __init__(self, nin, nout, ksize=3, stride=1, pad=1, activ=nn.LeakyReLU):
        super().__init__()
        self.conv1 = Conv2DBNActiv(nin, nout, ksize, stride, pad, activ=activ)
        self.conv2 = Conv2DBNActiv(nout, nout, ksize, 1, pad, activ=activ)

    def forward(self, x):
        return self.conv2(self.conv1(x))


class ASPPModuleNew(nn.Module):
    def __init__(self, nin, nout, dilations=(4, 8, 12), activ=nn.ReLU, dropout=False):
        super().__init__()
        self.conv1 = nn.Sequential(nn.AdaptiveAvgPool2d((1, None)),
                                   Conv2DBNActiv(nin, nout, 1, 1, 0, activ=activ))
        self.conv2 = Conv2DBNActiv(nin, nout, 1, 1, 0, activ=activ)
        self.conv3 = Conv2DBNActiv(nin, nout, 3, 1, dilations[0], dilations[0], activ=activ)
        self.conv4 = Conv2DBNActiv(nin, nout, 3, 1, dilations[1], dilations[1], activ=activ)
        self.conv5 = Conv2DBNActiv(nin, nout, 3, 1, dilations[2], dilations[2], activ=activ)
        self.bottleneck = Conv2DBNActiv(nout * 5, nout, 1, 1, 0, activ=activ)
        self.dropout = nn.Dropout2d(0.1) if dropout else None

    def forward(self, x):
        _, _, h, w = x.size()
        feat1 = F.interpolate(self.conv1(x), size=(h, w), mode="bilinear", align_corners=True)
        out = torch.cat([feat1, self.conv2(x), self.conv3(x), self.conv4(x), self.conv5(x)], dim=1)
        out = self.bottleneck(out)
        if self.dropout is not None:
            out = self.dropout(out)
        return out


class LSTMModule(nn.Module):
    def __init__(self, nin_conv, nin_lstm, nout_lstm):
        super().__init__()
        self.conv = Conv2DBNActiv(nin_conv, 1, 1, 1, 0)
        self.lstm = nn.LSTM(input_size=nin_lstm, hidden_size=nout_lstm // 2, bidirectional=True)
        self.dense = nn.Sequential(nn.Linear(nout_lstm, nin_lstm), nn.BatchNorm1d(nin_lstm),
                                   nn.ReLU())

    def forward(self, x):
        n, _, nbins, nframes = x.size()
        h = self.conv(x)[:, 0]           # N, F, T
        h = h.permute(2, 0, 1)           # T, N, F
        h, _ = self.lstm(h)
        h = self.dense(h.reshape(-1, h.size(-1)))
        h = h.reshape(nframes, n, 1, nbins)
        return h.permute(1, 2, 3, 0)


class BaseNet(nn.Module):
    def __init__(self, nin, nout, nin_lstm, nout_lstm, dilations=((4, 2), (8, 4), (12, 6))):
        super().__init__()
        self.enc1 = Conv2DBNActiv(nin, nout, 3, 1, 1)
        self.enc2 = EncoderNew(nout, nout * 2, 3, 2, 1)
        self.enc3 = EncoderNew(nout * 2, nout * 4, 3, 2, 1)
        self.enc4 = EncoderNew(nout * 4, nout * 6, 3, 2, 1)
        self.enc5 = EncoderNew(nout * 6, nout * 8, 3, 2, 1)
        self.aspp = ASPPModuleNew(nout * 8, nout * 8, dilations, dropout=True)
        self.dec4 = Decoder(nout * (6 + 8), nout * 6, 3, 1, 1, conv_name="conv1")
        self.dec3 = Decoder(nout * (4 + 6), nout * 4, 3, 1, 1, conv_name="conv1")
        self.dec2 = Decoder(nout * (2 + 4), nout * 2, 3, 1, 1, conv_name="conv1")
        self.lstm_dec2 = LSTMModule(nout * 2, nin_lstm, nout_lstm)
        self.dec1 = Decoder(nout * (1 + 2) + 1, nout * 1, 3, 1, 1, conv_name="conv1")

    def forward(self, x):
        e1 = self.enc1(x)
        e2 = self.enc2(e1)
        e3 = self.enc3(e2)
        e4 = self.enc4(e3)
        e5 = self.enc5(e4)
        h = self.aspp(e5)
        h = self.dec4(h, e4)
        h = self.dec3(h, e3)
        h = self.dec2(h, e2)
        h = torch.cat([h, self.lstm_dec2(h)], dim=1)
        return self.dec1(h, e1)


class CascadedNet(nn.Module):
    def __init__(self, n_fft, nn_arch_size=51000, nout=32, nout_lstm=128, head_bias=False):
        super().__init__()
        self.max_bin = n_fft // 2
        self.output_bin = n_fft // 2 + 1
        self.nin_lstm = self.max_bin // 2
        self.offset = 64
        nout = 64 if nn_arch_size == 218409 else nout
        self.stg1_low_band_net = nn.Sequential(
            BaseNet(2, nout // 2, self.nin_lstm // 2, nout_lstm),
            Conv2DBNActiv(nout // 2, nout // 4, 1, 1, 0))
        self.stg1_high_band_net = BaseNet(2, nout // 4, self.nin_lstm // 2, nout_lstm // 2)
        self.stg2_low_band_net = nn.Sequential(
            BaseNet(nout // 4 + 2, nout, self.nin_lstm // 2, nout_lstm),
            Conv2DBNActiv(nout, nout // 2, 1, 1, 0))
        self.stg2_high_band_net = BaseNet(nout // 4 + 2, nout // 2, self.nin_lstm // 2,
                                          nout_lstm // 2)
        self.stg3_full_band_net = BaseNet(3 * nout // 4 + 2, nout, self.nin_lstm, nout_lstm)
        self.out = nn.Conv2d(nout, 2, 1, bias=head_bias)
        self.aux_out = nn.Conv2d(3 * nout // 4, 2, 1, bias=head_bias)

    def forward(self, x):
        x = x[:, :, :self.max_bin]
        bandw = x.size(2) // 2
        l1_in = x[:, :, :bandw]
        h1_in = x[:, :, bandw:]
        l1 = self.stg1_low_band_net(l1_in)
        h1 = self.stg1_high_band_net(h1_in)
        aux1 = torch.cat([l1, h1], dim=2)
        l2 = self.stg2_low_band_net(torch.cat([l1_in, l1], dim=1))
        h2 = self.stg2_high_band_net(torch.cat([h1_in, h1], dim=1))
        aux2 = torch.cat([l2, h2], dim=2)
        f3 = self.stg3_full_band_net(torch.cat([x, aux1, aux2], dim=1))
        mask = torch.sigmoid(self.out(f3))
        return F.pad(mask, (0, 0, 0, self.output_bin - mask.size(2)), mode="replicate")

    def predict_mask(self, x):
        mask = self.forward(x)
        if self.offset > 0:
            mask = mask[:, :, :, self.offset:-self.offset]
            assert mask.size(3) > 0
        return mask


# --------------------------------------------------------------------------------------
# Codec (numpy)
# --------------------------------------------------------------------------------------


def hann(n):
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)


def stft(x, n_fft, hl):
    """x: 1-D float array -> (n_fft/2+1) x F complex128, zero-padded centred frames."""
    pad = n_fft // 2
    xp = np.concatenate([np.zeros(pad), np.asarray(x, np.float64), np.zeros(pad)])
    frames = 1 + len(x) // hl
    w = hann(n_fft)
    cols = [np.fft.rfft(xp[i * hl:i * hl + n_fft] * w) for i in range(frames)]
    return np.stack(cols, axis=1)


def istft(s, hl):
    """s: B x F complex -> hl * (F - 1) real samples."""
    bins, frames = s.shape
    n_fft = 2 * (bins - 1)
    w = hann(n_fft)
    total = n_fft + hl * (frames - 1)
    y = np.zeros(total)
    env = np.zeros(total)
    for i in range(frames):
        y[i * hl:i * hl + n_fft] += np.fft.irfft(s[:, i], n_fft) * w
        env[i * hl:i * hl + n_fft] += w * w
    ok = env > 1e-11
    y[ok] /= env[ok]
    return y[n_fft // 2:n_fft // 2 + hl * (frames - 1)]


class _SrcData(ctypes.Structure):
    _fields_ = [("data_in", ctypes.POINTER(ctypes.c_float)),
                ("data_out", ctypes.POINTER(ctypes.c_float)),
                ("input_frames", ctypes.c_long), ("output_frames", ctypes.c_long),
                ("input_frames_used", ctypes.c_long), ("output_frames_gen", ctypes.c_long),
                ("end_of_input", ctypes.c_int), ("src_ratio", ctypes.c_double)]


_SRC = None


def resample(wave, sr_in, sr_out):
    """libsamplerate's fastest sinc converter per channel; ceil(L * ratio) samples; equal
    rates return the wave itself."""
    global _SRC
    if sr_in == sr_out:
        return wave
    if _SRC is None:
        _SRC = ctypes.CDLL(ctypes.util.find_library("samplerate") or "libsamplerate.so.0")
    ratio = sr_out / sr_in
    n_out = int(math.ceil(wave.shape[-1] * ratio - 1e-9))
    out = np.zeros((wave.shape[0], n_out), np.float32)
    for c in range(wave.shape[0]):
        x = np.ascontiguousarray(wave[c], np.float32)
        y = np.zeros(n_out, np.float32)
        d = _SrcData()
        d.data_in = x.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        d.data_out = y.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        d.input_frames = len(x)
        d.output_frames = n_out
        d.end_of_input = 1
        d.src_ratio = ratio
        err = _SRC.src_simple(ctypes.byref(d), 2, 1)  # SRC_SINC_FASTEST
        assert err == 0, err
        out[c] = y
    return out


def _flag(mp, key):
    return bool(mp.get(key, False))


def wave_to_spectrogram(wave, hl, n_fft, mp, band, v51):
    wave = np.asarray(wave, np.float32)
    if wave.ndim == 1:
        wave = np.stack([wave, wave])
    l, r = wave[0].astype(np.float64), wave[1].astype(np.float64)
    if not v51:
        if _flag(mp, "reverse"):
            a, b = l[::-1], r[::-1]
        elif _flag(mp, "mid_side"):
            a, b = (l + r) / 2, l - r
        elif _flag(mp, "mid_side_b2"):
            a, b = r + 0.5 * l, l - 0.5 * r
        else:
            a, b = l, r
    else:
        a, b = l, r
    s = np.stack([stft(np.float32(a), n_fft, hl), stft(np.float32(b), n_fft, hl)])
    if v51:
        mode = mp["band"][band].get("convert_channels")
        s0, s1 = s[0], s[1]
        if mode == "mid_side_c":
            s = np.stack([s0 + 0.25 * s1, s1 - 0.25 * s0])
        elif mode == "mid_side":
            s = np.stack([(s0 + s1) / 2, s0 - s1])
        elif mode == "stereo_n":
            s = np.stack([(s0 + 0.25 * s1) / 0.9375, (s1 + 0.25 * s0) / 0.9375])
    return s


def lp_mask(n, start, stop):
    return np.concatenate([np.ones(start - 1), np.linspace(1, 0, stop - start + 1),
                           np.zeros(n - stop)])[:, None]


def hp_mask(n, start, stop):
    return np.concatenate([np.zeros(stop + 1), np.linspace(0, 1, 1 + start - stop),
                           np.ones(n - start - 2)])[:, None]


def fft_lp(s, start, stop):
    g = 1.0
    for b in range(start, stop):
        g -= 1 / (stop - start)
        s[:, b, :] *= g
    s[:, stop:, :] = 0
    return s


def fft_hp(s, start, stop):
    g = 1.0
    for b in range(start, stop, -1):
        g -= 1 / (start - stop)
        s[:, b, :] *= g
    s[:, 0:stop + 1, :] = 0
    return s


def combine(specs, mp, v51):
    n = len(mp["band"])
    frames = min(specs[d].shape[2] for d in specs)
    out = np.zeros((2, mp["bins"] + 1, frames), np.complex128)
    offset = 0
    for d in range(1, n + 1):
        b = mp["band"][d]
        h = b["crop_stop"] - b["crop_start"]
        out[:, offset:offset + h, :frames] = specs[d][:, b["crop_start"]:b["crop_stop"], :frames]
        offset += h
    assert offset <= mp["bins"], "Too much bins"
    if mp["pre_filter_start"] > 0:
        if v51:
            out *= lp_mask(out.shape[1], mp["pre_filter_start"], mp["pre_filter_stop"])
        elif n == 1:
            out = fft_lp(out, mp["pre_filter_start"], mp["pre_filter_stop"])
        else:
            gp = 1.0
            for b in range(mp["pre_filter_start"] + 1, mp["pre_filter_stop"]):
                g = math.pow(10, -(b - mp["pre_filter_start"]) * (3.5 - gp) / 20.0)
                gp = g
                out[:, b, :] *= g
    return out


def spectrogram_to_wave(s, hl, mp, band, v51):
    l, r = istft(s[0], hl), istft(s[1], hl)
    if v51:
        mode = mp["band"][band].get("convert_channels")
        if mode == "mid_side_c":
            return np.stack([l / 1.0625 - r / 4.25, r / 1.0625 + l / 4.25])
        if mode == "mid_side":
            return np.stack([l + r / 2, l - r / 2])
        if mode == "stereo_n":
            return np.stack([l - 0.25 * r, r - 0.25 * l])
        return np.stack([l, r])
    if _flag(mp, "reverse"):
        return np.stack([l[::-1], r[::-1]])
    if _flag(mp, "mid_side"):
        return np.stack([l + r / 2, l - r / 2])
    if _flag(mp, "mid_side_b2"):
        return np.stack([r / 1.25 + 0.4 * l, l / 1.25 - 0.4 * r])
    return np.stack([l, r])


def cmb_to_wave(spec_m, mp, v51, extra_bins_h=0, extra_bins=None):
    n = len(mp["band"])
    frames = spec_m.shape[2]
    offset = 0
    wave = None
    for d in range(1, n + 1):
        bp = mp["band"][d]
        rows = bp["n_fft"] // 2 + 1
        s = np.zeros((2, rows, frames), np.complex128)
        h = bp["crop_stop"] - bp["crop_start"]
        s[:, bp["crop_start"]:bp["crop_stop"], :] = spec_m[:, offset:offset + h, :]
        offset += h
        if d == n:
            if extra_bins_h:
                max_bin = bp["n_fft"] // 2
                s[:, max_bin - extra_bins_h:max_bin, :] = extra_bins[:, :extra_bins_h, :frames]
            if bp["hpf_start"] > 0:
                if v51:
                    s *= hp_mask(rows, bp["hpf_start"], bp["hpf_stop"] - 1)
                else:
                    s = fft_hp(s, bp["hpf_start"], bp["hpf_stop"] - 1)
            w = spectrogram_to_wave(s, bp["hl"], mp, d, v51)
            wave = w if n == 1 else wave + w
        else:
            sr_next = mp["band"][d + 1]["sr"]
            if d > 1:
                if v51:
                    s *= hp_mask(rows, bp["hpf_start"], bp["hpf_stop"] - 1)
                else:
                    s = fft_hp(s, bp["hpf_start"], bp["hpf_stop"] - 1)
            if v51:
                s *= lp_mask(rows, bp["lpf_start"], bp["lpf_stop"])
            else:
                s = fft_lp(s, bp["lpf_start"], bp["lpf_stop"])
            w = spectrogram_to_wave(s, bp["hl"], mp, d, v51)
            part = w if d == 1 else wave + w
            wave = resample(np.float32(part), bp["sr"], sr_next).astype(np.float64)
    return wave


def analysis(top_wave, mp, v51):
    n = len(mp["band"])
    specs = {}
    wave = np.asarray(top_wave, np.float32)
    for d in range(n, 0, -1):
        bp = mp["band"][d]
        if d < n:
            wave = resample(wave, mp["band"][d + 1]["sr"], bp["sr"])
        specs[d] = wave_to_spectrogram(wave, bp["hl"], bp["n_fft"], mp, d, v51)
    return specs


def mirroring(mode, spec_m, input_high_end, mp):
    h = input_high_end.shape[1]
    p = mp["pre_filter_start"]
    mirror = np.flip(np.abs(spec_m[:, p - 10 - h:p - 10, :]), 1)
    if mode == "mirroring":
        cand = mirror * np.exp(1j * np.angle(input_high_end))
    else:
        cand = mirror * (input_high_end * 1.7)
    return np.where(np.abs(input_high_end) <= np.abs(cand), input_high_end, cand)
