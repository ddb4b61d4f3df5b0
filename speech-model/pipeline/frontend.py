"""The log-mel front end, computed the way the speech engine computes it.

Frames start every HOP samples from sample 0 without centring or end padding (input shorter than
one window is padded to one window); each frame is multiplied by a periodic Hann window, its
power spectrum (re^2 + im^2 of a real FFT of length N_FFT) is multiplied by triangular HTK-mel
filters, and each band becomes ln(max(energy, LOG_FLOOR)), then (value - mean) * istd. The
window and the filters are stored in the model file so both sides use the same numbers.
"""
import math

import numpy as np
import torch

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
N_MELS = 40
LOG_FLOOR = 1e-6
# Samples are 16-bit values divided by this, as the worker reads WAV files.
PCM_SCALE = 32767.0


def hann_window(n=N_FFT):
    i = np.arange(n, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * math.pi * i / n)).astype(np.float32)


def _hz_to_mel(hz):
    return 2595.0 * np.log10(1.0 + hz / 700.0)


def _mel_to_hz(mel):
    return 700.0 * (10.0 ** (mel / 2595.0) - 1.0)


def mel_filters(n_mels=N_MELS, n_fft=N_FFT, sample_rate=SAMPLE_RATE):
    """[n_mels, n_fft/2 + 1] triangular filters with peak 1, evenly spaced in HTK mel to Nyquist."""
    bins = n_fft // 2 + 1
    top = _hz_to_mel(sample_rate / 2.0)
    points = _mel_to_hz(top * np.arange(n_mels + 2, dtype=np.float64) / (n_mels + 1))
    hz = sample_rate / 2.0 * np.arange(bins, dtype=np.float64) / (bins - 1)
    filters = np.zeros((n_mels, bins), dtype=np.float64)
    for m in range(n_mels):
        left, centre, right = points[m], points[m + 1], points[m + 2]
        up = (hz - left) / (centre - left)
        down = (right - hz) / (right - centre)
        filters[m] = np.maximum(0.0, np.minimum(up, down))
    return filters.astype(np.float32)


def frame_count(samples):
    """Frames the front end makes from a number of samples."""
    return 1 if samples <= N_FFT else 1 + (samples - N_FFT) // HOP


class FrontEnd(torch.nn.Module):
    def __init__(self, mean=None, istd=None):
        super().__init__()
        self.register_buffer("window", torch.from_numpy(hann_window()))
        self.register_buffer("filters", torch.from_numpy(mel_filters()))
        self.register_buffer("mean", torch.zeros(N_MELS) if mean is None else torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("istd", torch.ones(N_MELS) if istd is None else torch.as_tensor(istd, dtype=torch.float32))

    def log_mel(self, samples):
        """samples [batch, n] float32 -> un-normalised log-mel [batch, frames, N_MELS]."""
        if samples.shape[-1] < N_FFT:
            samples = torch.nn.functional.pad(samples, (0, N_FFT - samples.shape[-1]))
        frames = samples.unfold(-1, N_FFT, HOP) * self.window
        spectrum = torch.fft.rfft(frames, n=N_FFT)
        power = spectrum.real * spectrum.real + spectrum.imag * spectrum.imag
        energy = torch.matmul(power, self.filters.t())
        return torch.log(torch.clamp(energy, min=LOG_FLOOR))

    def forward(self, samples):
        return (self.log_mel(samples) - self.mean) * self.istd
