# SPDX-License-Identifier: GPL-3.0-or-later
"""The voice network and its fixed synthesis stage, shared by training and export.

The network predicts, per 256-sample frame, a log spectral envelope (80 mel bands), log-F0
and a voicing logit, from the phoneme ids and predicted durations. The synthesis stage has
no trained weights: a band-limited pulse train at F0 mixed with noise by voicing, a
short-time Fourier transform as a convolution with a DFT basis, multiplied by the envelope,
and the inverse transform as a transposed convolution. Everything here exports to ONNX
(opset 17) with torch 1.13.
"""
import math

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

SAMPLE_RATE = 22050
HOP = 256
N_FFT = 1024
N_BINS = N_FFT // 2 + 1
N_MELS = 80
MAX_HARMONIC_HZ = 0.45 * SAMPLE_RATE  # the first voices' pulses reach this high
MAX_HARMONICS = 100
# Noise amplitude that puts white noise at about the level of one harmonic in the
# transform; the trained envelope absorbs whatever level is used, so it only has to stay
# the same between training and export.
NOISE_GAIN = 13.0
VOICED_NOISE = 0.05           # breath kept under voiced frames
DEFAULT_NOISE_SCALE = 0.667
DURATION_JITTER = 0.05        # largest relative duration change, times the noise width
# Two noise tables of coprime lengths: their sum repeats only every 4093 * 4099 samples
# (about 13 minutes), so the noise is deterministic without sounding periodic.
NOISE_TABLE_LENGTHS = (4093, 4099)


def mel_frequencies(n_mels=N_MELS, fmax=SAMPLE_RATE / 2):
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    return mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(fmax), n_mels + 2))


def mel_filterbank():
    """Triangular filters [N_MELS, N_BINS], each summing to one: a band's value is the
    weighted mean magnitude of its bins."""
    edges = mel_frequencies()
    bins = np.arange(N_BINS) * SAMPLE_RATE / N_FFT
    bank = np.zeros((N_MELS, N_BINS))
    for m in range(N_MELS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        rise = (bins - lo) / (mid - lo)
        fall = (hi - bins) / (hi - mid)
        bank[m] = np.maximum(0.0, np.minimum(rise, fall))
        if bank[m].sum() == 0:  # a band narrower than a bin: take the nearest bin
            bank[m, int(np.argmin(np.abs(bins - mid)))] = 1.0
        bank[m] /= bank[m].sum()
    return bank.astype(np.float32)


def mel_to_bins_matrix():
    """Linear interpolation [N_BINS, N_MELS] from the band centres to every bin, in the
    log domain: the envelope between two centres is a straight line in log magnitude."""
    centres = mel_frequencies()[1:-1]
    bins = np.arange(N_BINS) * SAMPLE_RATE / N_FFT
    matrix = np.zeros((N_BINS, N_MELS))
    for b, f in enumerate(bins):
        if f <= centres[0]:
            matrix[b, 0] = 1.0
        elif f >= centres[-1]:
            matrix[b, -1] = 1.0
        else:
            m = int(np.searchsorted(centres, f)) - 1
            t = (f - centres[m]) / (centres[m + 1] - centres[m])
            matrix[b, m], matrix[b, m + 1] = 1.0 - t, t
    return matrix.astype(np.float32)


def noise_tables():
    rng = np.random.default_rng(20261224)
    return [torch.tensor(rng.standard_normal(n).astype(np.float32) / math.sqrt(2.0))
            for n in NOISE_TABLE_LENGTHS]


class Synthesis(nn.Module):
    """Envelope, F0 and voicing per frame to a waveform. No trained weights.
    max_harmonic_hz: the highest harmonic of the pulse train; above it even voiced frames
    are noise, as a voice's upper band is, instead of a buzz of harmonics."""

    def __init__(self, max_harmonic_hz=MAX_HARMONIC_HZ):
        super().__init__()
        self.max_harmonic_hz = float(max_harmonic_hz)
        self.register_buffer("mel_to_bins", torch.tensor(mel_to_bins_matrix()))
        table_a, table_b = noise_tables()
        self.register_buffer("noise_a", table_a)
        self.register_buffer("noise_b", table_b)

    def noise(self, n_samples, zero):
        index = torch.arange(n_samples) + zero
        return (self.noise_a[index % NOISE_TABLE_LENGTHS[0]] +
                self.noise_b[index % NOISE_TABLE_LENGTHS[1]])

    def excitation(self, f0, voiced, noise_scale, zero):
        """f0 (Hz) and voiced (0..1) [1, F] -> excitation [1, F * HOP]."""
        n_samples = f0.shape[1] * HOP
        f0_s = F.interpolate(f0.unsqueeze(1), scale_factor=float(HOP), mode="linear",
                             align_corners=False).squeeze(1)
        v_s = F.interpolate(voiced.unsqueeze(1), scale_factor=float(HOP), mode="linear",
                            align_corners=False).squeeze(1)
        cycles = torch.cumsum(f0_s / SAMPLE_RATE, dim=1)
        phase = cycles - torch.floor(cycles)
        # The sum of the first K harmonics in closed form (a Dirichlet kernel):
        # sum_{h=1..K} cos(h t) = sin((K + 1/2) t) / (2 sin(t / 2)) - 1/2.
        harmonics = torch.clamp(torch.floor(self.max_harmonic_hz / torch.clamp(f0_s, min=1.0)),
                                1.0, float(MAX_HARMONICS))
        theta = 2.0 * math.pi * phase
        half = torch.sin(0.5 * theta)
        near_zero = torch.abs(half) < 1e-4
        safe_half = torch.where(near_zero, torch.ones_like(half), half)
        pulses = torch.sin((harmonics + 0.5) * theta) / (2.0 * safe_half) - 0.5
        pulses = torch.where(near_zero, harmonics, pulses)
        noise = self.noise(n_samples, zero).unsqueeze(0)
        noise_level = NOISE_GAIN * noise_scale / DEFAULT_NOISE_SCALE
        return v_s * pulses + noise_level * (1.0 - v_s * (1.0 - VOICED_NOISE)) * noise

    @staticmethod
    def bases(zero):
        """DFT bases computed at run time from a run-time zero, so that the exported graph
        holds a few ops instead of megabytes of folded constants. k * t is reduced modulo
        N_FFT in int64 first: cos(2 pi k t / N) is inaccurate in float32 for large k t."""
        t = torch.arange(N_FFT) + zero
        k = torch.arange(N_BINS) + zero
        angle = (2.0 * math.pi / N_FFT) * ((k.unsqueeze(1) * t.unsqueeze(0)) % N_FFT).float()
        window = 0.5 - 0.5 * torch.cos((2.0 * math.pi / N_FFT) * t.float())
        cos, sin = torch.cos(angle), torch.sin(angle)
        forward = torch.cat([cos * window, -sin * window], 0).unsqueeze(1)
        # The inverse: real part of (1/N) sum_k c_k Y_k e^{+i angle}, c_k = 2 except at the
        # edges, times the synthesis window, over the overlap-added squared window (1.5
        # for a Hann window at a quarter hop).
        weight = torch.full((N_BINS, 1), 2.0)
        weight[0, 0] = 1.0
        weight[-1, 0] = 1.0
        scale = weight / (N_FFT * 1.5)
        inverse = torch.cat([cos * window * scale, -sin * window * scale], 0).unsqueeze(1)
        return forward, inverse

    def stft(self, signal, forward):
        """[1, S] -> real and imaginary parts [1, N_BINS, S / HOP + 1]."""
        padded = F.pad(signal.unsqueeze(1), (N_FFT // 2, N_FFT // 2))
        spectrum = F.conv1d(padded, forward, stride=HOP)
        return spectrum[:, :N_BINS], spectrum[:, N_BINS:]

    def forward(self, log_envelope, f0, voiced, noise_scale, zero):
        """log_envelope [1, N_MELS, F], f0 and voiced [1, F] -> waveform [1, F * HOP]."""
        n_samples = f0.shape[1] * HOP
        signal = self.excitation(f0, voiced, noise_scale, zero)
        forward, inverse = self.bases(zero)
        real, imag = self.stft(signal, forward)
        # F + 1 transform frames for F envelope frames: the last one is repeated.
        log_envelope = torch.cat([log_envelope, log_envelope[:, :, -1:]], 2)
        envelope = torch.exp(torch.matmul(self.mel_to_bins, log_envelope))
        shaped = torch.cat([real * envelope, imag * envelope], 1)
        waveform = F.conv_transpose1d(shaped, inverse, stride=HOP)
        return waveform[:, 0, N_FFT // 2:N_FFT // 2 + n_samples]


class ResidualConv(nn.Module):
    def __init__(self, channels, kernel, dilation=1):
        super().__init__()
        self.conv = nn.Conv1d(channels, channels, kernel, padding=dilation * (kernel // 2),
                              dilation=dilation)
        self.scale = nn.Parameter(torch.ones(1, channels, 1))
        self.shift = nn.Parameter(torch.zeros(1, channels, 1))

    def forward(self, x, mask):
        # Layer normalisation over the channels, written out: it works on [B, C, T] as it
        # is, without the transposes nn.LayerNorm would need.
        z = x + F.gelu(self.conv(x * mask))
        mean = z.mean(1, keepdim=True)
        variance = ((z - mean) ** 2).mean(1, keepdim=True)
        return ((z - mean) / torch.sqrt(variance + 1e-5) * self.scale + self.shift) * mask


class VoiceNet(nn.Module):
    """Ids [B, N] -> durations per id and, given frame-level durations, the frame features."""

    # The first voices' shape; larger ones give more channels and decoder layers.
    DILATIONS = (1, 2, 4, 8, 1, 2, 4, 8)

    def __init__(self, n_ids, n_speakers=1, text_channels=96, frame_channels=128,
                 decoder_layers=6, encoder_layers=4):
        super().__init__()
        self.embedding = nn.Embedding(n_ids, text_channels)
        self.speaker = nn.Embedding(n_speakers, text_channels) if n_speakers > 1 else None
        self.encoder = nn.ModuleList([ResidualConv(text_channels, 5)
                                      for _ in range(encoder_layers)])
        self.duration = nn.Conv1d(text_channels, 1, 3, padding=1)
        self.frame_in = nn.Conv1d(text_channels + 2, frame_channels, 1)
        # The speaker again at the frames: the envelope is where voices differ most.
        self.frame_speaker = (nn.Embedding(n_speakers, frame_channels)
                              if n_speakers > 1 else None)
        self.decoder = nn.ModuleList([ResidualConv(frame_channels, 5, d)
                                      for d in self.DILATIONS[:decoder_layers]])
        self.frame_out = nn.Conv1d(frame_channels, N_MELS + 2, 1)

    def encode(self, ids, id_mask, sid=None):
        """-> hidden [B, C, N], log(1 + frames) per id [B, N]."""
        x = self.embedding(ids).transpose(1, 2)
        if self.speaker is not None and sid is not None:
            x = x + self.speaker(sid).unsqueeze(2)
        mask = id_mask.unsqueeze(1)
        x = x * mask
        for layer in self.encoder:
            x = layer(x, mask)
        return x, self.duration(x).squeeze(1) * id_mask

    @staticmethod
    def regulate(hidden, durations, n_frames):
        """Expands hidden [B, C, N] by integer durations [B, N] to [B, C + 2, n_frames].
        Each frame finds its id by counting the cumulative ends at or before it (a
        comparison and a gather, which export, where repeat_interleave does not), and is
        given its relative position within the id and the id's length."""
        ends = torch.cumsum(durations, 1)
        frames = torch.arange(n_frames, device=hidden.device).unsqueeze(0).unsqueeze(2)
        index = (ends.unsqueeze(1) <= frames.to(ends.dtype)).sum(2)
        index = torch.clamp(index, max=durations.shape[1] - 1)
        gathered = torch.gather(hidden, 2, index.unsqueeze(1).expand(-1, hidden.shape[1], -1))
        length = torch.gather(durations, 1, index).to(hidden.dtype)
        start = torch.gather(ends, 1, index).to(hidden.dtype) - length
        position = (frames.squeeze(2).to(hidden.dtype) - start + 0.5) / torch.clamp(length, min=1.0)
        return torch.cat([gathered, position.unsqueeze(1),
                          torch.log1p(length).unsqueeze(1) - 2.0], 1)

    def decode(self, frames, frame_mask, sid=None):
        """-> log envelope [B, N_MELS, T], log-F0 [B, T], voicing logit [B, T]."""
        mask = frame_mask.unsqueeze(1)
        x = self.frame_in(frames)
        if self.frame_speaker is not None and sid is not None:
            x = x + self.frame_speaker(sid).unsqueeze(2)
        x = x * mask
        for layer in self.decoder:
            x = layer(x, mask)
        out = self.frame_out(x)
        # Offsets near the targets' means, so that training starts close to them.
        return out[:, :N_MELS] - 6.5, out[:, N_MELS] + 5.0, out[:, N_MELS + 1]


def stretch_frames(features, durations, new_durations, n_frames):
    """Resamples features [B, C, sum(durations) + 1] so that each id's frames last
    new_durations instead, linearly between neighbouring frames, to [B, C, n_frames]: what
    the features would be spoken slower or faster, each phone evenly. Where the durations
    are equal the features come out as they went in."""
    ends = torch.cumsum(durations, 1)
    new_ends = torch.cumsum(new_durations, 1)
    frames = torch.arange(n_frames, device=features.device).unsqueeze(0)
    index = (new_ends.unsqueeze(1) <= frames.unsqueeze(2).to(new_ends.dtype)).sum(2)
    index = torch.clamp(index, max=durations.shape[1] - 1)
    length = torch.gather(durations, 1, index).to(features.dtype)
    new_length = torch.gather(new_durations, 1, index).to(features.dtype)
    start = torch.gather(ends, 1, index).to(features.dtype) - length
    new_start = torch.gather(new_ends, 1, index).to(features.dtype) - new_length
    ratio = torch.where(new_length > 0, length / torch.clamp(new_length, min=1.0),
                        torch.ones_like(length))
    source = start + (frames.to(features.dtype) - new_start + 0.5) * ratio - 0.5
    # The frame past the last id's stays the frame past it.
    last = durations.sum(1, keepdim=True).to(features.dtype)
    past = frames >= new_ends[:, -1:]
    source = torch.where(past, last, torch.minimum(torch.clamp(source, min=0.0), last))
    lo = torch.floor(source)
    t = (source - lo).unsqueeze(1)
    lo = lo.long()
    hi = torch.minimum(lo + 1, last.long())
    channels = features.shape[1]
    below = torch.gather(features, 2, lo.unsqueeze(1).expand(-1, channels, -1))
    above = torch.gather(features, 2, hi.unsqueeze(1).expand(-1, channels, -1))
    return below * (1.0 - t) + above * t


class ExportedVoice(nn.Module):
    """The graph the engine runs: input, input_lengths, scales (and sid) -> output, the
    waveform [1, 1, (sum(durations) + 1) * HOP], and durations, the frames each id lasts
    [1, N] int64. The one frame beyond the durations' sum ends the waveform after the last
    id (see forward)."""

    def __init__(self, net, max_harmonic_hz=MAX_HARMONIC_HZ, frame_stretch=(0.0, 0.0)):
        super().__init__()
        self.net = net
        # How length scales away from 1 are made: the shares of a length scale below 1
        # (faster speech) and above 1 (slower) made by resampling the frames the network
        # decodes at a scale nearer 1 (0: the network decodes the scaled durations
        # themselves; 1: it decodes its own, and each id's frames are squeezed or stretched
        # evenly into the scaled ones).
        self.frame_stretch = tuple(float(share) for share in frame_stretch)
        self.synthesis = Synthesis(max_harmonic_hz)
        table_a, _ = noise_tables()
        self.register_buffer("jitter", torch.tanh(table_a[:1024]))

    def forward(self, ids, input_lengths, scales, sid=None):
        zero = input_lengths[0] * 0
        n = ids.shape[1]
        positions = torch.arange(n) + zero
        id_mask = (positions.unsqueeze(0) < input_lengths.unsqueeze(1)).float()
        hidden, log_durations = self.net.encode(ids, id_mask, sid)
        noise_scale, length_scale, noise_w = scales[0], scales[1], scales[2]
        jitter = 1.0 + DURATION_JITTER * noise_w * self.jitter[positions % 1024]
        natural = torch.clamp(torch.exp(log_durations) - 1.0, min=0.0)
        frames = natural * length_scale * jitter
        durations = torch.round(frames * id_mask).long()
        resampled = self.frame_stretch != (0.0, 0.0)
        if resampled:
            faster = torch.clamp(length_scale, max=1.0)
            slower = torch.clamp(length_scale, min=1.0)
            decoded_scale = (torch.pow(faster, 1.0 - self.frame_stretch[0])
                             * torch.pow(slower, 1.0 - self.frame_stretch[1]))
            decoded = torch.round(natural * decoded_scale * jitter * id_mask).long()
        else:
            decoded = durations
        # One frame more than the ids ask for, on the last id, so that even the empty
        # text yields a (silent) waveform.
        n_frames = durations.sum() + 1
        regulated = self.net.regulate(hidden, decoded, decoded.sum() + 1 if resampled else n_frames)
        frame_mask = torch.ones(1, regulated.shape[2])
        log_envelope, log_f0, voicing = self.net.decode(regulated, frame_mask, sid)
        if resampled:
            features = torch.cat([log_envelope, log_f0.unsqueeze(1), voicing.unsqueeze(1)], 1)
            features = stretch_frames(features, decoded, durations, n_frames)
            log_envelope, log_f0, voicing = features[:, :N_MELS], features[:, N_MELS], features[:, N_MELS + 1]
        f0 = torch.exp(torch.clamp(log_f0, 3.5, 6.5))
        voiced = torch.sigmoid(voicing)
        waveform = self.synthesis(log_envelope, f0, voiced, noise_scale, zero)
        return waveform.unsqueeze(0), durations
