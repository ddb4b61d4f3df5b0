"""Training-time changes to clean synthetic speech, and the examples built from several clips.

augment(): silence trimmed or added around the speech; a room (a synthetic response: direct sound,
a few early reflections and an exponentially decaying tail, RT60 0.05-1.2 s); background noise
(white, pink, brown, babble made of other training clips, mains hum with harmonics, clicks, or a
mix) at 0-40 dB SNR; a channel (low-pass at 2.5-7 kHz, the 300-3400 Hz telephone band at 8 kHz
with mu-law coding, or coarse quantisation to 6-11 bits); a level from whisper-quiet (-55 dB
peak) to clipped (+8 dB); rounding to 16 bits.

joined(): several clips separated by pauses of 0.3-3 s (transcript: the texts joined by single
spaces). noise_only(): a clip of noise or near-silence whose transcript is empty.

mask_features(): masking of the network's input features (after the front end), for training:
a few bands and short stretches of frames of each example set to the bands' mean.

formant_warp(): the spectral envelope moved along the frequency axis with the pitch kept, like a
longer or shorter vocal tract with the same voice source (augment(..., warp=p) on a share p of
the clips). Resampling (the synthesis's speed changes) moves pitch and formants together.
"""
import numpy as np

from frontend import PCM_SCALE, SAMPLE_RATE


def _coloured_noise(rng, n, kind=None):
    white = rng.standard_normal(n)
    kind = rng.integers(3) if kind is None else kind
    if kind == 0:
        return white
    spectrum = np.fft.rfft(white)
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    spectrum /= f ** (0.5 if kind == 1 else 1.0)  # pink or brown
    noise = np.fft.irfft(spectrum, n)
    return noise / (np.std(noise) + 1e-12)


def _hum(rng, n):
    base = rng.choice([50.0, 60.0]) * rng.uniform(0.995, 1.005)
    t = np.arange(n) / SAMPLE_RATE
    hum = np.zeros(n)
    for harmonic in range(1, rng.integers(2, 9)):
        hum += rng.uniform(0.1, 1.0) / harmonic * np.sin(2 * np.pi * base * harmonic * t + rng.uniform(0, 2 * np.pi))
    return hum / (np.std(hum) + 1e-12)


def _clicks(rng, n):
    clicks = np.zeros(n)
    count = max(1, int(n / SAMPLE_RATE * rng.uniform(0.5, 20.0)))
    for at in rng.integers(0, n, size=count):
        width = rng.integers(1, 80)
        clicks[at:at + width] += rng.standard_normal(min(width, n - at)) * rng.uniform(0.2, 1.0)
    return clicks / (np.sqrt(np.mean(clicks ** 2)) + 1e-12)


def _babble(rng, n, others):
    """Several other voices talking at once, each over the whole stretch: its clip from a random
    point on, repeated. A voice that only joins part of the way (or ends early) leaves stretches
    where one voice talks alone, which is speech, not babble, and must not be taught or scored as
    a clip without words."""
    babble = np.zeros(n)
    for _ in range(rng.integers(3, 8)):
        clip = others[rng.integers(len(others))].astype(np.float64)
        if len(clip) == 0:
            continue
        start = rng.integers(0, n) % len(clip)
        babble += np.resize(np.roll(clip, -start), n) / (np.std(clip) + 1e-9)
    return babble / (np.std(babble) + 1e-12)


def background(rng, n, others=None):
    """n samples of one kind of background noise (or a mix of two), unit RMS."""
    kinds = ["white", "pink", "brown", "hum", "clicks"] + (["babble", "babble"] if others else [])
    chosen = [rng.choice(kinds) for _ in range(1 if rng.random() < 0.7 else 2)]
    noise = np.zeros(n)
    for kind in chosen:
        if kind in ("white", "pink", "brown"):
            part = _coloured_noise(rng, n, ["white", "pink", "brown"].index(kind))
        elif kind == "hum":
            part = _hum(rng, n)
        elif kind == "clicks":
            part = _clicks(rng, n)
        else:
            part = _babble(rng, n, others)
        noise += part * rng.uniform(0.3, 1.0)
    return noise / (np.sqrt(np.mean(noise ** 2)) + 1e-12)


def _room_response(rng):
    rt60 = rng.uniform(0.05, 1.2)
    n = int(min(rt60, 0.8) * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    response = rng.standard_normal(n) * np.exp(-6.9 * t / rt60) * rng.uniform(0.05, 0.6)
    delay = rng.integers(0, int(0.01 * SAMPLE_RATE))
    response[:delay] = 0.0
    for _ in range(rng.integers(0, 6)):
        response[rng.integers(1, min(n, int(0.05 * SAMPLE_RATE)))] += rng.uniform(-0.7, 0.7)
    response[0] = 1.0
    return response / np.sqrt(np.sum(response ** 2))


def _convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:n]


def _band(x, low_hz, high_hz):
    spectrum = np.fft.rfft(x)
    hz = np.fft.rfftfreq(len(x), 1.0 / SAMPLE_RATE)
    spectrum[(hz < low_hz) | (hz > high_hz)] = 0.0
    return np.fft.irfft(spectrum, len(x))


def _mu_law(x, bits=8):
    mu = 255.0
    peak = np.max(np.abs(x)) + 1e-9
    y = np.sign(x) * np.log1p(mu * np.minimum(np.abs(x) / peak, 1.0)) / np.log1p(mu)
    levels = 2 ** (bits - 1)
    y = np.round(y * levels) / levels
    return np.sign(y) * np.expm1(np.abs(y) * np.log1p(mu)) / mu * peak


def channel(rng, x):
    kind = rng.integers(3)
    if kind == 0:
        return _band(x, 0.0, rng.uniform(2500.0, 7000.0))
    if kind == 1:
        telephone = _band(x, rng.uniform(200.0, 400.0), rng.uniform(3200.0, 3600.0))
        return _mu_law(telephone) if rng.random() < 0.7 else telephone
    bits = int(rng.integers(6, 12))
    peak = np.max(np.abs(x)) + 1e-9
    levels = 2 ** (bits - 1)
    return np.round(x / peak * levels) / levels * peak


def _level_db(rng):
    r = rng.random()
    if r < 0.07:
        return rng.uniform(-55.0, -35.0)  # whisper-quiet
    if r < 0.13:
        return rng.uniform(0.0, 8.0)  # driven into clipping
    return rng.uniform(-32.0, -1.0)


def _finish(rng, x):
    x = x * 10.0 ** (_level_db(rng) / 20.0) / (np.max(np.abs(x)) + 1e-9)
    x = np.clip(np.round(x * PCM_SCALE), -32768, 32767) / PCM_SCALE
    return x.astype(np.float32)


WARP_FRAME = 512
WARP_HOP = 128
# Cepstral coefficients kept for the envelope: 1.5 ms, below the pitch period of any voice (a
# voice at 400 Hz repeats every 2.5 ms), so the envelope holds the formants and not the harmonics.
WARP_LIFTER = 24
WARP_RANGE = (0.85, 1.18)
# The uneven warp (augment(..., shape=p)): the factor up to WARP_LOW_HZ and the one from
# WARP_HIGH_HZ are drawn apart, and a tilt of up to WARP_TILT_DB dB per octave above WARP_TILT_HZ.
WARP_LOW_HZ = 1000.0
WARP_HIGH_HZ = 2500.0
WARP_TILT_HZ = 500.0
WARP_TILT_DB = 3.0


def _bin_hz(bins):
    """The frequency of each of the rfft's bins 0..len(bins) - 1."""
    return bins * (SAMPLE_RATE / 2.0) / (len(bins) - 1)


def warp_map(bins, factor, high=None):
    """The source bin each output bin takes its envelope from: bins / factor, or, with `high`, a
    stretch by `factor` up to WARP_LOW_HZ and by `high` from WARP_HIGH_HZ, the factor moving
    evenly in log between them (kept monotone), so that the first formant and the upper ones
    move apart as they do between speakers."""
    if high is None:
        return bins / factor
    t = np.clip((_bin_hz(bins) - WARP_LOW_HZ) / (WARP_HIGH_HZ - WARP_LOW_HZ), 0.0, 1.0)
    return np.maximum.accumulate(bins / np.exp((1.0 - t) * np.log(factor) + t * np.log(high)))


def tilt_gain(bins, tilt_db):
    """Log gain per bin of a spectral tilt of `tilt_db` dB per octave above WARP_TILT_HZ (a more
    pressed or a breathier voice), flat below it."""
    hz = np.maximum(_bin_hz(bins), WARP_TILT_HZ)
    return tilt_db * np.log2(hz / WARP_TILT_HZ) * (np.log(10.0) / 20.0)


def formant_warp(x, factor, high=None, tilt_db=0.0):
    """x (float samples) with its spectral envelope stretched by `factor` along the frequency axis
    (a formant at f moves to factor * f) and its harmonics left where they are. With `high` the
    stretch changes from `factor` at low frequencies to `high` above (warp_map); `tilt_db` adds a
    spectral tilt to the envelope (tilt_gain).

    Per frame of 512 samples (hop 128, Hann window) the envelope is the log spectrum smoothed by
    keeping its first cepstral coefficients; each bin is multiplied by the warped envelope over the
    envelope there, the phase kept, and the frames are added back with the window again. The gain
    is held within -24..+12 dB, and bins more than 50 dB below their frame's loudest are never
    raised, so the empty band above a band-limited voice stays empty."""
    n = len(x)
    if n < WARP_FRAME or (factor == 1.0 and high in (None, 1.0) and tilt_db == 0.0):
        return x
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(WARP_FRAME) / WARP_FRAME)
    count = 1 + (n + WARP_FRAME - 1) // WARP_HOP
    padded = np.concatenate([np.zeros(WARP_FRAME), x, np.zeros(count * WARP_HOP + WARP_FRAME - n)])
    starts = np.arange(count) * WARP_HOP
    frames = padded[starts[:, None] + np.arange(WARP_FRAME)[None, :]] * window
    spectrum = np.fft.rfft(frames, axis=1)
    magnitude = np.abs(spectrum)
    log_magnitude = np.log(magnitude + 1e-9)
    cepstrum = np.fft.irfft(log_magnitude, WARP_FRAME, axis=1)
    cepstrum[:, WARP_LIFTER + 1:WARP_FRAME - WARP_LIFTER] = 0.0
    envelope = np.fft.rfft(cepstrum, axis=1).real
    bins = np.arange(spectrum.shape[1], dtype=np.float64)
    source = warp_map(bins, factor, high)
    warped = np.stack([np.interp(source, bins, row) for row in envelope]) + tilt_gain(bins, tilt_db)
    gain = np.exp(np.clip(warped - envelope, np.log(10 ** (-24 / 20)), np.log(10 ** (12 / 20))))
    quiet = magnitude < magnitude.max(axis=1, keepdims=True) * 10 ** (-50 / 20)
    gain[quiet] = np.minimum(gain[quiet], 1.0)
    out_frames = np.fft.irfft(spectrum * gain, WARP_FRAME, axis=1) * window
    out = np.zeros(len(padded))
    norm = np.zeros(len(padded))
    for i, start in enumerate(starts):
        out[start:start + WARP_FRAME] += out_frames[i]
        norm[start:start + WARP_FRAME] += window ** 2
    return (out / np.maximum(norm, 1e-9))[WARP_FRAME:WARP_FRAME + n]


NARROW_HZ = (3400.0, 3900.0)


def augment(rng, pcm, others=None, warp=0.0, shape=0.0, narrow=0.0):
    """int16 samples -> float32 samples scaled like the worker's input, changed at random.
    others: other clips (int16) to make babble from. warp: the share of clips whose formants move
    (formant_warp, by a factor drawn evenly in log over WARP_RANGE), before anything else
    changes it; with warp=0 nothing is drawn for it, so the clips are those made without it.
    shape: the share of the warped clips whose warp is uneven, with a second factor for the upper
    formants and a tilt (drawn evenly over +-WARP_TILT_DB); with shape=0 nothing more is drawn.
    narrow: the share of clips heard, last, through a channel sampled at 8 kHz (nothing above an
    edge drawn over NARROW_HZ, as a telephone line or an 8 kHz voice gives); with narrow=0 nothing
    is drawn for it."""
    x = pcm.astype(np.float64) / PCM_SCALE
    if warp and rng.random() < warp:
        def draw():
            return float(np.exp(rng.uniform(*np.log(WARP_RANGE))))

        factor = draw()
        if shape and rng.random() < shape:
            x = formant_warp(x, factor, draw(), float(rng.uniform(-WARP_TILT_DB, WARP_TILT_DB)))
        else:
            x = formant_warp(x, factor)
    # Trim or extend the silence around the speech.
    voiced = np.flatnonzero(np.abs(x) > 1e-3)
    if len(voiced) and rng.random() < 0.5:
        x = x[max(0, voiced[0] - rng.integers(0, 1600)):voiced[-1] + rng.integers(1, 3200)]
    lead, tail = rng.integers(0, 4800) if rng.random() < 0.5 else 0, rng.integers(0, 4800) if rng.random() < 0.5 else 0
    x = np.concatenate([np.zeros(lead), x, np.zeros(tail)])
    if rng.random() < 0.4:
        x = _convolve(x, _room_response(rng))[: len(x) + int(0.1 * SAMPLE_RATE)]
    if rng.random() < 0.7:
        rms = np.sqrt(np.mean(x ** 2)) + 1e-9
        snr = rng.uniform(0.0, 40.0) if rng.random() < 0.8 else rng.uniform(20.0, 50.0)
        x = x + background(rng, len(x), others) * rms * 10.0 ** (-snr / 20.0)
    if rng.random() < 0.25:
        x = channel(rng, x)
    if narrow and rng.random() < narrow:
        x = _band(x, 0.0, rng.uniform(*NARROW_HZ))
    return _finish(rng, x)


def joined(rng, clips):
    """int16 clips -> one int16 clip with pauses of 0.3-3 s between them."""
    parts = []
    for i, clip in enumerate(clips):
        if i:
            parts.append(np.zeros(int(rng.uniform(0.3, 3.0) * SAMPLE_RATE), dtype=np.int16))
        # Speakers vary their level from one sentence to the next.
        parts.append(np.round(clip.astype(np.float64) * rng.uniform(0.5, 1.0)).astype(np.int16))
    return np.concatenate(parts)


def noise_only(rng, seconds, others=None):
    """A clip of background noise, or near-silence, with nothing said; float32 like augment()."""
    n = int(seconds * SAMPLE_RATE)
    if rng.random() < 0.15:
        x = rng.standard_normal(n) * (10.0 ** (rng.uniform(-90.0, -60.0) / 20.0))
        if rng.random() < 0.5:
            x[:] = 0.0
        return (np.clip(np.round(x * PCM_SCALE), -32768, 32767) / PCM_SCALE).astype(np.float32)
    x = background(rng, n, others)
    if rng.random() < 0.3:
        x = _convolve(x, _room_response(rng))[:n]
    if rng.random() < 0.25:
        x = channel(rng, x)
    return _finish(rng, x)


def mask_features(rng, features, frames, bands=2, band_width=6, stretches=2, stretch_width=20, stretch_share=0.1):
    """Sets parts of a batch of normalised log-mel features [batch, frames, bands] (a tensor) to 0,
    each band's mean after the normalisation, in place, and returns it. In item i only its first
    frames[i] frames are touched (the rest is padding): `bands` ranges of 0-band_width bands and
    `stretches` ranges of frames, each of at most stretch_width frames and together at most
    stretch_share of the item's frames (none in a clip too short for that). Widths and starts are
    drawn uniformly; ranges may overlap."""
    total_bands = features.shape[2]
    for i, length in enumerate(frames):
        length = min(int(length), features.shape[1])
        for _ in range(bands):
            width = int(rng.integers(0, min(band_width, total_bands) + 1))
            start = int(rng.integers(0, total_bands - width + 1))
            features[i, :length, start:start + width] = 0.0
        longest = min(stretch_width, int(stretch_share * length) // max(stretches, 1))
        for _ in range(stretches if longest > 0 else 0):
            width = int(rng.integers(0, longest + 1))
            start = int(rng.integers(0, length - width + 1))
            features[i, start:start + width, :] = 0.0
    return features
