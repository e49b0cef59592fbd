"""Reference definitions of the MDX-Net networks, in PyTorch.

ConvTDFNet (checkpoint models) and TFC_TDF_net (MDX23C models, with its STFT), written
so that their parameter names match the weight files our C++ networks load. Used by
tools/make_net_fixtures.py and by other fixture generators (ONNX export).

Run with Debian's interpreter: /usr/bin/python3 (it has python3-torch).
"""

import torch
import torch.nn as nn

# --------------------------------------------------------------------------------------
# ConvTDF (module "modules" of the checkpoint models)
# --------------------------------------------------------------------------------------


def conv_tdf_norm(optimizer):
    """Norm factory of the checkpoint models: the optimizer name picks the norm."""
    if optimizer == "rmsprop":
        return nn.BatchNorm2d
    if optimizer == "adamw":
        return lambda c: nn.GroupNorm(2, c)
    raise ValueError(f"unsupported optimizer {optimizer!r}")


class TFC(nn.Module):
    def __init__(self, c, l, k, norm):
        super().__init__()
        self.H = nn.ModuleList()
        for _ in range(l):
            self.H.append(
                nn.Sequential(
                    nn.Conv2d(c, c, kernel_size=k, stride=1, padding=k // 2),
                    norm(c),
                    nn.ReLU(),
                )
            )

    def forward(self, x):
        for h in self.H:
            x = h(x)
        return x


class DenseTFC_TDF(nn.Module):
    """TFC followed by an optional TDF along the last axis (`TFC_TDF` of the checkpoint models)."""

    def __init__(self, c, l, f, k, bn, bias=True, norm=nn.BatchNorm2d):
        super().__init__()
        self.use_tdf = bn is not None
        self.tfc = TFC(c, l, k, norm)
        if self.use_tdf:
            if bn == 0:
                self.tdf = nn.Sequential(nn.Linear(f, f, bias=bias), norm(c), nn.ReLU())
            else:
                self.tdf = nn.Sequential(
                    nn.Linear(f, f // bn, bias=bias),
                    norm(c),
                    nn.ReLU(),
                    nn.Linear(f // bn, f, bias=bias),
                    norm(c),
                    nn.ReLU(),
                )

    def forward(self, x):
        x = self.tfc(x)
        return x + self.tdf(x) if self.use_tdf else x


class ConvTDFNet(nn.Module):
    """U-Net over a stacked real/imaginary spectrogram window; skips multiply."""

    def __init__(self, target_name, lr, optimizer, dim_c, dim_f, dim_t, n_fft, hop_length,
                 num_blocks, l, g, k, bn, bias, overlap, **unused):
        super().__init__()
        self.hparams = dict(target_name=target_name, lr=lr, optimizer=optimizer, dim_c=dim_c,
                            dim_f=dim_f, dim_t=dim_t, n_fft=n_fft, hop_length=hop_length,
                            num_blocks=num_blocks, l=l, g=g, k=k, bn=bn, bias=bias,
                            overlap=overlap)
        self.dim_c, self.dim_f, self.dim_t = dim_c, dim_f, dim_t
        self.n_fft, self.hop_length = n_fft, hop_length
        self.n_bins = n_fft // 2 + 1
        self.n = num_blocks // 2
        scale = (2, 2)
        norm = conv_tdf_norm(optimizer)

        # Stored with the weights, not used by the forward pass.
        self.window = nn.Parameter(torch.hann_window(n_fft, periodic=True), requires_grad=False)
        self.freq_pad = nn.Parameter(torch.zeros([1, dim_c, self.n_bins - dim_f, dim_t]),
                                     requires_grad=False)

        self.first_conv = nn.Sequential(nn.Conv2d(dim_c, g, kernel_size=1, stride=1), norm(g),
                                        nn.ReLU())
        f = dim_f
        c = g
        self.encoding_blocks = nn.ModuleList()
        self.ds = nn.ModuleList()
        for _ in range(self.n):
            self.encoding_blocks.append(DenseTFC_TDF(c, l, f, k, bn, bias=bias, norm=norm))
            self.ds.append(nn.Sequential(nn.Conv2d(c, c + g, kernel_size=scale, stride=scale),
                                         norm(c + g), nn.ReLU()))
            f = f // 2
            c += g
        self.bottleneck_block = DenseTFC_TDF(c, l, f, k, bn, bias=bias, norm=norm)
        self.decoding_blocks = nn.ModuleList()
        self.us = nn.ModuleList()
        for _ in range(self.n):
            self.us.append(nn.Sequential(
                nn.ConvTranspose2d(c, c - g, kernel_size=scale, stride=scale), norm(c - g),
                nn.ReLU()))
            f = f * 2
            c -= g
            self.decoding_blocks.append(DenseTFC_TDF(c, l, f, k, bn, bias=bias, norm=norm))
        self.final_conv = nn.Sequential(nn.Conv2d(c, dim_c, kernel_size=1, stride=1))

    def forward(self, x):
        x = self.first_conv(x)
        x = x.transpose(-1, -2)
        ds_outputs = []
        for i in range(self.n):
            x = self.encoding_blocks[i](x)
            ds_outputs.append(x)
            x = self.ds[i](x)
        x = self.bottleneck_block(x)
        for i in range(self.n):
            x = self.us[i](x)
            x = x * ds_outputs[-i - 1]
            x = self.decoding_blocks[i](x)
        x = x.transpose(-1, -2)
        return self.final_conv(x)


# --------------------------------------------------------------------------------------
# TFC-TDF v3 (MDX23C models)
# --------------------------------------------------------------------------------------


class STFT:
    """Waveforms <-> stacked real/imaginary spectrogram channels, lowest dim_f rows."""

    def __init__(self, n_fft, hop_length, dim_f):
        self.n_fft = n_fft
        self.hop_length = hop_length
        self.window = torch.hann_window(window_length=n_fft, periodic=True)
        self.dim_f = dim_f

    def __call__(self, x):
        window = self.window.to(x.device)
        batch_dims = x.shape[:-2]
        c, t = x.shape[-2:]
        x = x.reshape([-1, t])
        x = torch.stft(x, n_fft=self.n_fft, hop_length=self.hop_length, window=window,
                       center=True, return_complex=True)
        x = torch.view_as_real(x)
        x = x.permute([0, 3, 1, 2])
        x = x.reshape([*batch_dims, c, 2, -1, x.shape[-1]]).reshape(
            [*batch_dims, c * 2, -1, x.shape[-1]])
        return x[..., :self.dim_f, :]

    def inverse(self, x):
        window = self.window.to(x.device)
        batch_dims = x.shape[:-3]
        c, f, t = x.shape[-3:]
        n = self.n_fft // 2 + 1
        f_pad = torch.zeros([*batch_dims, c, n - f, t], dtype=x.dtype, device=x.device)
        x = torch.cat([x, f_pad], -2)
        x = x.reshape([*batch_dims, c // 2, 2, n, t]).reshape([-1, 2, n, t])
        x = x.permute([0, 2, 3, 1])
        x = x[..., 0] + x[..., 1] * 1.0j
        x = torch.istft(x, n_fft=self.n_fft, hop_length=self.hop_length, window=window,
                        center=True)
        return x.reshape([*batch_dims, c // 2, -1])


def get_norm(norm_type):
    def norm(c):
        if norm_type == "BatchNorm":
            return nn.BatchNorm2d(c)
        if norm_type == "InstanceNorm":
            return nn.InstanceNorm2d(c, affine=True)
        if "GroupNorm" in norm_type:
            g = int(norm_type.replace("GroupNorm", ""))
            return nn.GroupNorm(num_groups=g, num_channels=c)
        return nn.Identity()

    return norm


def get_act(act_type):
    if act_type == "gelu":
        return nn.GELU()
    if act_type == "relu":
        return nn.ReLU()
    if act_type[:3] == "elu":
        return nn.ELU(float(act_type.replace("elu", "")))
    raise ValueError(f"unknown activation {act_type!r}")


class Upscale(nn.Module):
    def __init__(self, in_c, out_c, scale, norm, act):
        super().__init__()
        self.conv = nn.Sequential(
            norm(in_c), act,
            nn.ConvTranspose2d(in_c, out_c, kernel_size=scale, stride=scale, bias=False))

    def forward(self, x):
        return self.conv(x)


class Downscale(nn.Module):
    def __init__(self, in_c, out_c, scale, norm, act):
        super().__init__()
        self.conv = nn.Sequential(
            norm(in_c), act,
            nn.Conv2d(in_c, out_c, kernel_size=scale, stride=scale, bias=False))

    def forward(self, x):
        return self.conv(x)


class TFC_TDF(nn.Module):
    def __init__(self, in_c, c, l, f, bn, norm, act):
        super().__init__()
        self.blocks = nn.ModuleList()
        for _ in range(l):
            block = nn.Module()
            block.tfc1 = nn.Sequential(norm(in_c), act,
                                       nn.Conv2d(in_c, c, 3, 1, 1, bias=False))
            block.tdf = nn.Sequential(norm(c), act, nn.Linear(f, f // bn, bias=False),
                                      norm(c), act, nn.Linear(f // bn, f, bias=False))
            block.tfc2 = nn.Sequential(norm(c), act, nn.Conv2d(c, c, 3, 1, 1, bias=False))
            block.shortcut = nn.Conv2d(in_c, c, 1, 1, 0, bias=False)
            self.blocks.append(block)
            in_c = c

    def forward(self, x):
        for block in self.blocks:
            s = block.shortcut(x)
            x = block.tfc1(x)
            x = x + block.tdf(x)
            x = block.tfc2(x)
            x = x + s
        return x


class TFC_TDF_net(nn.Module):
    """config: a nested dict of the YAML document (audio / model / training keys)."""

    def __init__(self, config):
        super().__init__()
        audio, model, training = config["audio"], config["model"], config["training"]
        norm = get_norm(model["norm"])
        act = get_act(model["act"])

        target = training.get("target_instrument")
        self.num_target_instruments = 1 if target else len(training["instruments"])
        self.num_subbands = k = model["num_subbands"]
        dim_c = k * audio["num_channels"] * 2
        n = model["num_scales"]
        scale = tuple(model["scale"])
        l = model["num_blocks_per_scale"]
        c = model["num_channels"]
        g = model["growth"]
        bn = model["bottleneck_factor"]
        f = audio["dim_f"] // k

        self.first_conv = nn.Conv2d(dim_c, c, 1, 1, 0, bias=False)
        self.encoder_blocks = nn.ModuleList()
        for _ in range(n):
            block = nn.Module()
            block.tfc_tdf = TFC_TDF(c, c, l, f, bn, norm, act)
            block.downscale = Downscale(c, c + g, scale, norm, act)
            f = f // scale[1]
            c += g
            self.encoder_blocks.append(block)
        self.bottleneck_block = TFC_TDF(c, c, l, f, bn, norm, act)
        self.decoder_blocks = nn.ModuleList()
        for _ in range(n):
            block = nn.Module()
            block.upscale = Upscale(c, c - g, scale, norm, act)
            f = f * scale[1]
            c -= g
            block.tfc_tdf = TFC_TDF(2 * c, c, l, f, bn, norm, act)
            self.decoder_blocks.append(block)
        self.final_conv = nn.Sequential(
            nn.Conv2d(c + dim_c, c, 1, 1, 0, bias=False), act,
            nn.Conv2d(c, self.num_target_instruments * dim_c, 1, 1, 0, bias=False))
        self.stft = STFT(audio["n_fft"], audio["hop_length"], audio["dim_f"])

    def cac2cws(self, x):
        k = self.num_subbands
        b, c, f, t = x.shape
        x = x.reshape(b, c, k, f // k, t)
        return x.reshape(b, c * k, f // k, t)

    def cws2cac(self, x):
        k = self.num_subbands
        b, c, f, t = x.shape
        x = x.reshape(b, c // k, k, f, t)
        return x.reshape(b, c // k, f * k, t)

    def forward_spec(self, x):
        """Spectrogram B x 4 x dim_f x frames -> B x (S*4) x dim_f x frames (or B x S x ...)."""
        mix = x = self.cac2cws(x)
        first = x = self.first_conv(x)
        x = x.transpose(-1, -2)
        encoder_outputs = []
        for block in self.encoder_blocks:
            x = block.tfc_tdf(x)
            encoder_outputs.append(x)
            x = block.downscale(x)
        x = self.bottleneck_block(x)
        for block in self.decoder_blocks:
            x = block.upscale(x)
            x = torch.cat([x, encoder_outputs.pop()], 1)
            x = block.tfc_tdf(x)
        x = x.transpose(-1, -2)
        x = x * first
        x = self.final_conv(torch.cat([mix, x], 1))
        x = self.cws2cac(x)
        if self.num_target_instruments > 1:
            b, c, f, t = x.shape
            x = x.reshape(b, self.num_target_instruments, -1, f, t)
        return x

    def forward(self, x):
        return self.stft.inverse(self.forward_spec(self.stft(x)))
