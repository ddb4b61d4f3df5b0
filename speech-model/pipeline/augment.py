"""Training-time changes to clean synthetic speech: silence around the speech, room-like
reverberation, level changes, background noise and 16-bit rounding."""
import numpy as np

from frontend import PCM_SCALE, SAMPLE_RATE


def _coloured_noise(rng, n):
    white = rng.standard_normal(n)
    kind = rng.integers(3)
    if kind == 0:
        return white
    spectrum = np.fft.rfft(white)
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    spectrum /= f ** (0.5 if kind == 1 else 1.0)  # pink or brown
    noise = np.fft.irfft(spectrum, n)
    return noise / (np.std(noise) + 1e-12)


def _room_response(rng):
    rt60 = rng.uniform(0.1, 0.7)
    n = int(rt60 * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    response = rng.standard_normal(n) * np.exp(-6.9 * t / rt60) * rng.uniform(0.1, 0.6)
    delay = rng.integers(0, int(0.01 * SAMPLE_RATE))
    response[:delay] = 0.0
    response[0] = 1.0
    return response / np.sqrt(np.sum(response ** 2))


def _convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:n]


def augment(rng, pcm):
    """int16 samples -> float32 samples scaled like the worker's input, changed at random."""
    x = pcm.astype(np.float64) / PCM_SCALE
    # Trim or extend the silence around the speech.
    voiced = np.flatnonzero(np.abs(x) > 1e-3)
    if len(voiced) and rng.random() < 0.5:
        x = x[max(0, voiced[0] - rng.integers(0, 1600)):voiced[-1] + rng.integers(1, 3200)]
    lead, tail = rng.integers(0, 4800) if rng.random() < 0.5 else 0, rng.integers(0, 4800) if rng.random() < 0.5 else 0
    x = np.concatenate([np.zeros(lead), x, np.zeros(tail)])
    if rng.random() < 0.35:
        wet = _convolve(x, _room_response(rng))[: len(x) + int(0.1 * SAMPLE_RATE)]
        x = wet
    peak = np.max(np.abs(x)) + 1e-9
    x *= 10.0 ** (rng.uniform(-24.0, -1.0) / 20.0) / peak
    if rng.random() < 0.6:
        rms = np.sqrt(np.mean(x ** 2)) + 1e-9
        snr = rng.uniform(5.0, 40.0)
        x = x + _coloured_noise(rng, len(x)) * rms * 10.0 ** (-snr / 20.0)
    x = np.clip(np.round(x * PCM_SCALE), -32768, 32767) / PCM_SCALE
    return x.astype(np.float32)
