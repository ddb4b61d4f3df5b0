"""Echo scenes made on the fly: a far-end signal played through a loudspeaker into a room and
picked up by the microphone together with a near-end talker and background noise.

A scene holds the microphone signal, the reference (what was sent to the loudspeaker), the
near-end speech as it reaches the microphone (the canceller's target), the echo, and per-sample
activity flags of the far end and the near end. Training scenes mix everything at random;
held-out scenes use their own voices (see speech.py), their own echo delays and rooms drawn from
another random stream, in a fixed layout of stretches for the benchmark.
"""
import numpy as np

SAMPLE_RATE = 16000
MS = SAMPLE_RATE // 1000

# Echo delays (loudspeaker to microphone, ms) reserved for the held-out scenes; training delays
# keep at least DELAY_GUARD_MS away from each of them.
HELDOUT_DELAYS_MS = (15, 70, 135, 195, 240)
DELAY_GUARD_MS = 5
MAX_DELAY_MS = 250


def db(x):
    return 10.0 ** (x / 20.0)


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-20))


def fft_convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)
    return y[: len(x)].astype(np.float32)


def coloured_noise(rng, n, kind):
    """White, pink or brown noise of unit RMS."""
    white = rng.standard_normal(n)
    if kind == "white":
        out = white
    else:
        spectrum = np.fft.rfft(white)
        f = np.arange(len(spectrum), dtype=np.float64)
        f[0] = 1.0
        spectrum /= f ** (0.5 if kind == "pink" else 1.0)
        out = np.fft.irfft(spectrum, n)
    return (out / (rms(out) + 1e-12)).astype(np.float32)


def room_response(rng, delay, rt60, direct_gain=1.0):
    """Echo path: `delay` samples of silence, the direct sound, a few early reflections and an
    exponentially decaying noise tail with the given RT60, shaped by a random smooth loudspeaker
    and microphone response."""
    tail = int(min(rt60 * 1.2, 0.7) * SAMPLE_RATE)
    h = np.zeros(delay + tail + 1, dtype=np.float64)
    h[delay] = direct_gain
    t = np.arange(1, tail + 1, dtype=np.float64)
    decay = np.exp(-6.9 * t / (rt60 * SAMPLE_RATE))
    h[delay + 1:] = rng.standard_normal(tail) * decay * rng.uniform(0.04, 0.2)
    for _ in range(rng.integers(2, 7)):
        k = delay + int(rng.uniform(1.0, 25.0) * MS)
        if k < len(h):
            h[k] += rng.uniform(-0.6, 0.6) * direct_gain
    # Loudspeaker and microphone colouring: a random smooth gain curve over frequency, with a
    # high-pass below a small loudspeaker's range.
    spectrum = np.fft.rfft(h)
    f = np.linspace(0.0, 1.0, len(spectrum))
    knots = rng.uniform(-6.0, 6.0, 8)
    curve = db(np.interp(f, np.linspace(0.0, 1.0, 8), knots))
    cutoff = rng.uniform(0.005, 0.04)
    curve *= (f / cutoff) ** 2 / (1.0 + (f / cutoff) ** 2)
    h = np.fft.irfft(spectrum * curve, len(h))
    h[:delay] = 0.0
    return (h / (np.sqrt(np.sum(h * h)) + 1e-12)).astype(np.float32)


def loudspeaker(rng, x):
    """A random static loudspeaker non-linearity (soft clipping, asymmetric or cubic), or none."""
    kind = rng.choice(["none", "none", "tanh", "asym", "cubic"])
    peak = np.max(np.abs(x)) + 1e-9
    drive = rng.uniform(0.6, 2.5) / peak
    u = x * drive
    if kind == "tanh":
        y = np.tanh(u)
    elif kind == "asym":
        y = np.where(u > 0, np.tanh(u), np.tanh(0.6 * u) / 0.6)
    elif kind == "cubic":
        y = u - 0.15 * u ** 3 / max(1.0, float(np.max(np.abs(u))) ** 2)
    else:
        y = u
    return (y / drive).astype(np.float32)


def tones(rng, n):
    """Music-like far end: notes of a few harmonics with attack and decay."""
    out = np.zeros(n, dtype=np.float32)
    pos = 0
    while pos < n:
        length = int(rng.uniform(0.12, 0.6) * SAMPLE_RATE)
        f0 = 110.0 * 2.0 ** (rng.integers(0, 36) / 12.0)
        t = np.arange(length) / SAMPLE_RATE
        note = np.zeros(length)
        for k in range(1, rng.integers(2, 7)):
            if f0 * k < SAMPLE_RATE / 2 - 200:
                note += rng.uniform(0.1, 1.0) / k * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 6.3))
        note *= np.exp(-t * rng.uniform(1.0, 8.0)) * np.minimum(1.0, t / 0.01)
        end = min(n, pos + length)
        out[pos:end] += note[: end - pos]
        pos += int(length * rng.uniform(0.5, 1.0))
    return out


def noise_bursts(rng, n):
    out = coloured_noise(rng, n, rng.choice(["white", "pink", "brown"]))
    gate = np.zeros(n, dtype=np.float32)
    pos = 0
    while pos < n:
        on = int(rng.uniform(0.05, 0.8) * SAMPLE_RATE)
        gate[pos:pos + on] = rng.uniform(0.2, 1.0)
        pos += on + int(rng.uniform(0.05, 0.8) * SAMPLE_RATE)
    return out * smooth_gate(gate)


def speech_track(rng, corpus, n):
    """Utterances from the corpus one after another, with short random pauses, for n samples."""
    out = np.zeros(n, dtype=np.float32)
    pos = int(rng.uniform(0.0, 0.3) * SAMPLE_RATE)
    while pos < n:
        u = corpus[rng.integers(len(corpus))]
        start = rng.integers(0, max(1, len(u) // 2)) if pos == 0 else 0
        u = u[start:] * db(rng.uniform(-4.0, 4.0))
        end = min(n, pos + len(u))
        out[pos:end] = u[: end - pos]
        pos = end + int(rng.uniform(0.05, 0.5) * SAMPLE_RATE)
    return out


def smooth_gate(gate, ramp=160):
    kernel = np.ones(ramp, dtype=np.float32) / ramp
    return np.convolve(gate, kernel, mode="same").astype(np.float32)


def activity(rng, n):
    """Per-sample far-end and near-end activity: segments of far only, near only, double talk
    and (rarely) nobody."""
    far = np.zeros(n, dtype=np.float32)
    near = np.zeros(n, dtype=np.float32)
    pos = 0
    while pos < n:
        length = int(rng.uniform(0.8, 2.5) * SAMPLE_RATE)
        kind = rng.choice(["far", "near", "double", "none"], p=[0.3, 0.17, 0.46, 0.07])
        far[pos:pos + length] = kind in ("far", "double")
        near[pos:pos + length] = kind in ("near", "double")
        pos += length
    return far, near


def training_delay(rng):
    while True:
        d = rng.uniform(0.0, MAX_DELAY_MS)
        if all(abs(d - h) > DELAY_GUARD_MS for h in HELDOUT_DELAYS_MS):
            return int(d * MS)


def echo_of(rng, far, delay, rt60):
    """The loudspeaker's output through the room, with an optional echo-path change."""
    played = loudspeaker(rng, far)
    echo = fft_convolve(played, room_response(rng, delay, rt60))
    if rng.random() < 0.25:
        # The path changes (someone moves the laptop): crossfade to a new response.
        moved = fft_convolve(played, room_response(
            rng, max(0, delay + int(rng.uniform(-20, 20) * MS)), rng.uniform(0.1, 0.6)))
        at = int(rng.uniform(0.3, 0.8) * len(far))
        fade = np.clip((np.arange(len(far)) - at) / (0.05 * SAMPLE_RATE), 0.0, 1.0)
        echo = (echo * (1.0 - fade) + moved * fade * db(rng.uniform(-6, 6))).astype(np.float32)
    return echo


def training_scene(rng, corpus, seconds=4.0):
    n = int(seconds * SAMPLE_RATE)
    far_active, near_active = activity(rng, n)
    kind = rng.choice(["speech", "noise", "tones", "silence"], p=[0.75, 0.1, 0.1, 0.05])
    if kind == "speech":
        far = speech_track(rng, corpus, n)
    elif kind == "noise":
        far = noise_bursts(rng, n)
    elif kind == "tones":
        far = tones(rng, n)
    else:
        far = np.zeros(n, dtype=np.float32)
        far_active[:] = 0
    far = far * smooth_gate(far_active)
    far = far / (rms(far[far_active > 0]) if far_active.any() else 1.0) * db(rng.uniform(-32, -14))
    if rng.random() < 0.3:
        # A volume change of the far end partway through.
        step = np.ones(n, dtype=np.float32)
        step[int(rng.uniform(0.2, 0.8) * n):] = db(rng.uniform(-10, 10))
        far *= step
    near_speech = rng.random() < 0.9
    near = speech_track(rng, corpus, n) if near_speech else np.zeros(n, dtype=np.float32)
    if not near_speech:
        near_active[:] = 0
    near = near * smooth_gate(near_active)
    echo = echo_of(rng, far, training_delay(rng), rng.uniform(0.05, 0.6))
    echo *= db(rng.uniform(-16, 6))  # echo level relative to the reference
    if near_active.any():
        if far_active.any() and rng.random() < 0.5:
            # Most scenes put the talker near the echo's level (10 dB below to 6 dB above),
            # where double talk needs the echo told apart from the voice rather than muted.
            level = rms(echo[far_active > 0]) * db(rng.uniform(-10, 6))
        else:
            level = db(rng.uniform(-40, -16))
        near = near / rms(near[near_active > 0]) * level
    noise = coloured_noise(rng, n, rng.choice(["white", "pink", "brown"])) * db(rng.uniform(-85, -50))
    mic = echo + near + noise
    return clip_scene(mic, far, near, echo, far_active, near_active)


def clip_scene(mic, reference, near, echo, far_active, near_active):
    peak = max(np.max(np.abs(mic)), np.max(np.abs(reference)))
    if peak > 0.98:
        scale = 0.98 / peak
        mic, reference, near, echo = mic * scale, reference * scale, near * scale, echo * scale
    return {
        "mic": mic.astype(np.float32),
        "reference": reference.astype(np.float32),
        "near": near.astype(np.float32),
        "echo": echo.astype(np.float32),
        "far_active": far_active > 0.5,
        "near_active": near_active > 0.5,
    }


# Held-out layout: a 5-second echo-only start (for the adaptive filters), then stretches of 3 s.
HELDOUT_LAYOUT = ["echo"] + ["double", "echo", "near", "double", "echo", "near", "double", "echo"]
HELDOUT_FIRST = 5.0
HELDOUT_STRETCH = 3.0


def heldout_stretches():
    """(kind, start, end) in samples for the held-out layout."""
    out, pos = [], 0
    for i, kind in enumerate(HELDOUT_LAYOUT):
        length = int((HELDOUT_FIRST if i == 0 else HELDOUT_STRETCH) * SAMPLE_RATE)
        out.append((kind, pos, pos + length))
        pos += length
    return out


def near_heldout_delay(index):
    """A training delay beside the held-out scene's (HELDOUT_DELAYS_MS[index % 5]), 8 ms above or
    below it in turn (never below zero): validation scenes with these see the same kind of
    delays as the benchmark without its own."""
    held = HELDOUT_DELAYS_MS[index % len(HELDOUT_DELAYS_MS)]
    offset = 8 if (index // len(HELDOUT_DELAYS_MS)) % 2 == 0 or held < 8 else -8
    return held + offset


def heldout_scene(index, corpus, validation=False, delay_ms=None):
    """Held-out scene `index`: delay HELDOUT_DELAYS_MS[index % 5], a room of its own, talkers
    from the held-out corpus; odd scenes add a soft-clipping loudspeaker.

    With validation=True the same layout and levels, but a training delay (random, or delay_ms)
    and a random stream of its own: pass the training corpus, and the scene scores checkpoints
    the way the benchmark does without touching what the benchmark holds out."""
    rng = np.random.default_rng([77, index] if validation else 1_000_003 + index)
    stretches = heldout_stretches()
    n = stretches[-1][2]
    far_active = np.zeros(n, dtype=np.float32)
    near_active = np.zeros(n, dtype=np.float32)
    for kind, a, b in stretches:
        far_active[a:b] = kind in ("echo", "double")
        near_active[a:b] = kind in ("near", "double")
    far = speech_track(rng, corpus, n) * smooth_gate(far_active)
    far = far / rms(far[far_active > 0]) * db(rng.uniform(-26, -18))
    near = speech_track(rng, corpus, n) * smooth_gate(near_active)
    near = near / rms(near[near_active > 0]) * db(rng.uniform(-30, -24))
    if validation:
        delay = training_delay(rng)
        if delay_ms is not None:
            if any(abs(delay_ms - h) <= DELAY_GUARD_MS for h in HELDOUT_DELAYS_MS):
                raise ValueError(f"{delay_ms} ms is kept for the held-out scenes")
            delay = int(delay_ms * MS)
    else:
        delay = HELDOUT_DELAYS_MS[index % len(HELDOUT_DELAYS_MS)] * MS
    rt60 = (0.2, 0.45, 0.3, 0.55, 0.25)[index % 5]
    played = far if index % 2 == 0 else np.tanh(far * 2.0 / (np.max(np.abs(far)) + 1e-9)) * (
        np.max(np.abs(far)) / 2.0)
    echo = fft_convolve(played.astype(np.float32), room_response(rng, delay, rt60))
    # Echo about as loud as the near-end talker (0 to +6 dB above it).
    echo *= rms(near[near_active > 0]) / rms(echo[far_active > 0]) * db(rng.uniform(0, 6))
    noise = coloured_noise(rng, n, "pink") * db(-70)
    scene = clip_scene(echo + near + noise, far, near, echo, far_active, near_active)
    scene["description"] = (f"delay {delay // MS} ms, RT60 {rt60:.2f} s, "
                            f"{'soft-clipping' if index % 2 else 'linear'} loudspeaker")
    return scene
