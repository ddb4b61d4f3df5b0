"""The delay-line mask stage: an exact, quantised delay line of the reference in the state.

Per hop the reference's power in 32 mel-spaced bands is quantised to 7-bit codes (0.875 dB
steps from -62 dB; code 0 also stands for anything quieter) and pushed onto a delay line of the
last 35 hops (about 280 ms). The microphone's bands are quantised the same way. From these the
stage keeps, by fixed formulas that do not depend on the weights:

- per lag 0..34 a smoothed similarity between the microphone's band onsets (the change of its
  codes from the last hop) and the reference's onsets at that lag, updated only as far as the
  reference moved at that lag;
- a soft choice of the lag (softmax of the similarities) and the delay line read there and a few
  hops after it (the room's tail): the echo's band levels as the reference played them;
- per band a gain from the reference read at the chosen lag to the microphone, tracked
  downwards quickly and upwards slowly, so that the talker in double talk raises it little;
  or (estimator=True) an adaptive echo estimate per band in its place: the reference's power
  read at the first six offsets after the lag, summed with fixed weights for the room's early
  tail, times a gain in dB that follows the microphone's level over the estimate (the error
  clipped to -10..+2 dB per hop, so that it falls fast and a talker raises it slowly).

A dense layer of 192 and a GRU of 60 take these with the log spectra of both blocks and give
per-bin sigmoid gains; a per-bin skip adds the microphone's level over the expected echo.

With fine=True (the estimator on a finer line) the line holds per hop the reference's power in
80 mel-spaced bands of at least one bin as 3-bit codes of 6 dB below the hop's loudest band,
with that band's 7-bit code; the similarities and the features work on the 32 band codes
rebuilt from it, and the estimator reads it per fine band (its gains stay per band of the 32),
so the skip gets the expected echo per fine band. Its state: the fine codes (350 floats), the
loudest bands' codes (12), then as above (11, 35, 32, 60), and 12 floats left at zero.

With gain_prior=True (on the fine line) the stage starts from the plain gain
max(0.03, 1 - 4 E / M) per fine band, E the expected echo the skip gets and M the microphone's
power there, spread to the bins: its logit (the gain kept 1e-3 away from 0 and 1) is added to
the net's output, skip included, so that the net learns a correction c in the logit domain and
the gain is sigmoid(logit(g0) + c). The output layer and the skip start at zero: the untrained
stage is the plain gain. The state is the fine line's.

With tuned=True (on the fine line) the lag's softmax is sharper (TUNED_SHARPNESS) and the
estimator's gains move more slowly (TUNED_EST_RATE); nothing else changes.

With tail=True (on the fine line) the estimate reads the line at all of OFFSETS with weights
that adapt to the room: the room's tail is one shape for all bands, starting from TAIL_START,
and each hop every weight moves with the estimator's error where its share of the estimate was
large (an exponentiated gradient step of TAIL_RATE), the weights' sum held. The state keeps the
weights as their logs over TAIL_START (zero at the start) in 8 of the 12 spare floats.

The worker's state tensor (512 floats) holds, flat: the delay line packed three codes to a float
(374 floats), the microphone's last codes packed the same way (11), the similarities (35), the
band gains (32; the estimator's gains in dB with estimator=True) and the GRU's output (60).
Codes are integers below 128, so c0 + 128 c1 + 16384 c2 < 2^21 is exact in float32, and Floor
of the exact power-of-two quotients unpacks it.

Training keeps the memory unpacked (the packing is exact, so the values are the same) and runs
the fixed part hop by hop without gradients (`clip_features`); only the net is trained through
time. `DelayLineMaskStep` is the exported form: it unpacks, runs the same `features_step`,
repacks.
"""
import torch
import torch.nn.functional as F
from torch import nn

BINS = 257
BANDS = 32
STORED = 35  # hops of the reference kept (lags 1..35); lag 0 is the current block
LAGS = STORED  # lags the similarity is kept for (0..34: each needs the hop after it)
LEVELS = 128
DB_MIN = -62.0
DB_STEP = 0.875
POWER_FLOOR = 1e-7
PER_FLOAT = 3
RADIX = 128.0
# Offsets after the chosen lag at which the delay line is read (-1 for a lag chosen a hop late).
OFFSETS = (-1, 0, 1, 2, 3, 5, 8, 12)
# Similarity: smoothing per hop at full reference activity, softmax sharpness, the onset energy
# (squared code steps over the bands) counted as full activity, and the norms' floor.
SIM_RATE = 0.015
SIM_SHARPNESS = 25.0
ONSET_FULL = 400.0
ONSET_EPS = 16.0
# Gain tracker (code steps): falls fast, rises slowly; counts only where the echo estimate is
# above GAIN_FROM and fully from GAIN_FROM + GAIN_RAMP.
GAIN_DOWN = 0.1
GAIN_UP = 0.01
GAIN_FROM = 30.0
GAIN_RAMP = 12.0
# The adaptive echo estimate (estimator=True, in place of the gain tracker): per band a gain in dB
# on the reference's power read at the first offsets after the chosen lag, summed with fixed
# weights that stand for the room's early tail; the gain follows the microphone's level over
# the estimate in echo (its error clipped to [EST_DOWN, EST_UP] dB, so a talker in double talk
# raises it slowly while a fall of the echo path is followed fast), wherever the estimate is
# above GAIN_FROM code steps (fully from GAIN_FROM + GAIN_RAMP).
EST_TAPS = (0.5, 1.0, 0.7, 0.5, 0.35, 0.25)  # weights of OFFSETS[:6]
EST_RATE = 0.05
EST_DOWN = -10.0
EST_UP = 2.0
# The tuned tracker (tuned=True, with the fine line): a sharper choice of the lag and estimator
# gains that move more slowly. On the validation scenes near the held-out delays the softmax's
# sharpness of 25 spread the read over neighbouring lags, and a rate of 0.05 let the talker
# and the echo's own fluctuation move the gains hop by hop.
TUNED_SHARPNESS = 50.0
TUNED_EST_RATE = 0.0125
# The fine line (fine=True, with the estimator): per hop the reference's power in FINE_BANDS
# mel-spaced bands of at least one bin (every bin below about 700 Hz) as 3-bit codes of FINE_STEP
# dB below the hop's loudest band, whose 7-bit code is kept beside them; the last code stands
# for anything farther down, read as silence by the estimate and as its step by the lag's
# similarity (silence would make onsets of 30 dB and more). The estimate reads it per fine band
# and keeps its gains per band of the 32; the similarity works on the 32 band levels rebuilt
# from it. 35 hops of 80 codes, eight to a float (c0 + 8 c1 + ... + 8^7 c7 < 2^24), and their
# 35 loudest-band codes, three to a float.
FINE_BANDS = 80
FINE_STEP = 6.0
FINE_LEVELS = 8
FINE_PER_FLOAT = 8
# The gain prior (gain_prior=True, with the fine line): per fine band the plain gain
# max(PRIOR_FLOOR, 1 - PRIOR_OVER E / M) from the expected echo E and the microphone's power M,
# spread to the bins, kept PRIOR_EPS away from 0 and 1 and turned into a logit that the net's
# output corrects.
PRIOR_OVER = 4.0
PRIOR_FLOOR = 0.03
PRIOR_EPS = 1e-3
# The adaptive tail (tail=True, with the fine line): weights of the reads at OFFSETS, one shape for
# all bands, that start from TAIL_START (the early tail's EST_TAPS and a little of the two later
# reads) and follow the estimator's error in proportion to each read's share of the estimate,
# by TAIL_RATE a hop where the estimate is loud enough; their sum stays TAIL_START's. The state
# holds log(weight / start), held above TAIL_LOG_MIN so that a weight can come back.
TAIL_START = (0.5, 1.0, 0.7, 0.5, 0.35, 0.25, 0.15, 0.08)
TAIL_RATE = 0.02
TAIL_LOG_MIN = -10.0
HIDDEN = 192
GRU_UNITS = 60
STATE_SIZE = 512
LN10_OVER_10 = 0.2302585092994046


def packed_size(codes, per_float=PER_FLOAT):
    return -(-codes // per_float)


LINE_FLOATS = packed_size(STORED * BANDS)  # 374
MIC_FLOATS = packed_size(BANDS)  # 11
LAYOUT = (("line", LINE_FLOATS), ("mic", MIC_FLOATS), ("sims", LAGS), ("gain", BANDS),
          ("gru", GRU_UNITS))
FINE_LINE_FLOATS = packed_size(STORED * FINE_BANDS, FINE_PER_FLOAT)  # 350
TOPS_FLOATS = packed_size(STORED)  # 12
FINE_LAYOUT = (("line", FINE_LINE_FLOATS), ("tops", TOPS_FLOATS), ("mic", MIC_FLOATS),
               ("sims", LAGS), ("gain", BANDS), ("gru", GRU_UNITS))
FINE_SPARE = STATE_SIZE - sum(n for _, n in FINE_LAYOUT)  # 12 floats left at zero
TAIL_FLOATS = len(TAIL_START)
if (sum(n for _, n in LAYOUT) != STATE_SIZE or FINE_SPARE < TAIL_FLOATS
        or len(TAIL_START) != len(OFFSETS)):
    raise AssertionError("the delay-line state does not fill 512 floats")


def layout(fine=False, tail=False):
    if tail:
        return FINE_LAYOUT + (("tail", TAIL_FLOATS), ("spare", FINE_SPARE - TAIL_FLOATS))
    return FINE_LAYOUT + (("spare", FINE_SPARE),) if fine else LAYOUT


def mel_band_matrix(bands, min_width=2):
    """Averages 257 bins into `bands` bands evenly spaced on the mel scale (at least `min_width`
    bins each)."""
    top = 2595.0 * torch.log10(torch.tensor(1.0 + 8000.0 / 700.0))
    edges_hz = 700.0 * (10.0 ** (torch.linspace(0.0, float(top), bands + 1) / 2595.0) - 1.0)
    edges = [0]
    for e in edges_hz[1:-1].tolist():
        edges.append(max(edges[-1] + min_width, int(round(e / 8000.0 * (BINS - 1)))))
    edges.append(BINS)
    if edges[-2] >= BINS:
        raise ValueError(f"{bands} bands of at least {min_width} bins do not fit in {BINS} bins")
    m = torch.zeros(BINS, bands)
    for b in range(bands):
        m[edges[b]:edges[b + 1], b] = 1.0
    return m / m.sum(0, keepdim=True)


def quantise(power):
    """Band powers -> codes 0..127 (floats holding integers)."""
    db = 10.0 * torch.log10(power + POWER_FLOOR)
    return torch.clamp(torch.floor((db - DB_MIN) * (1.0 / DB_STEP) + 0.5), 0.0, LEVELS - 1.0)


def pack(codes, n, per_float=PER_FLOAT, radix=RADIX):
    """[..., n] codes -> [..., ceil(n / per_float)] floats: code j, j + P, j + 2P, ... of the
    zero-padded codes in float j, as digits of `radix` (3 codes of 128 by default, or 8 of 8).
    (`n` is given, not read from the shape, so that the export traces it as a constant.)"""
    p = packed_size(n, per_float)
    if per_float * p > n:
        codes = torch.cat([codes] + [codes[..., :1] * 0.0] * (per_float * p - n), dim=-1)
    digits = torch.split(codes, p, dim=-1)
    out = digits[0]
    for i in range(1, per_float):
        out = out + digits[i] * float(radix ** i)
    return out


def unpack(packed, n, per_float=PER_FLOAT, radix=RADIX):
    """The inverse of pack: exact for codes below `radix` whose float holds an integer below
    2^24 (the quotients are powers of two)."""
    digits = []
    rest = packed
    for i in range(per_float - 1, 0, -1):
        d = torch.floor(rest * (1.0 / float(radix ** i)))
        rest = rest - d * float(radix ** i)
        digits.insert(0, d)
    digits.insert(0, rest)
    return torch.cat(digits, dim=-1)[..., :n]


def read_matrix():
    """[LAGS, len(OFFSETS) * (STORED + 1)]: lag weights -> weights over the line's rows (lags
    0..35) for each offset, past the ends clamped to the ends."""
    m = torch.zeros(LAGS, len(OFFSETS), STORED + 1)
    for lag in range(LAGS):
        for i, k in enumerate(OFFSETS):
            m[lag, i, min(max(lag + k, 0), STORED)] = 1.0
    return m.reshape(LAGS, -1)


def spread_matrix():
    """[BANDS, BINS]: each band's value on its bins."""
    return (mel_band_matrix(BANDS) > 0).float().t().contiguous()


class DelayLineFeatures(nn.Module):
    """The fixed part of the stage (no trained weights)."""

    def __init__(self, estimator=False, fine=False, gain_prior=False, tuned=False, tail=False):
        super().__init__()
        if gain_prior and not fine:
            raise ValueError("the gain prior needs the fine line")
        if tuned and not fine:
            raise ValueError("the tuned tracker is the fine line's")
        if tail and not fine:
            raise ValueError("the adaptive tail is the fine line's")
        self.estimator = estimator or fine
        self.fine = fine
        self.prior = gain_prior
        self.tail = tail
        self.sharpness = TUNED_SHARPNESS if tuned else SIM_SHARPNESS
        self.est_rate = TUNED_EST_RATE if tuned else EST_RATE
        # Not kept in checkpoints, so that those from before the estimator load as they are.
        self.register_buffer("taps", torch.tensor(EST_TAPS)[None, :, None], persistent=False)
        self.register_buffer("tail_start", torch.tensor(TAIL_START)[None, :], persistent=False)
        fine_bands = mel_band_matrix(FINE_BANDS, min_width=1)
        fine_spread = (fine_bands > 0).float().t().contiguous()
        # Fine band powers -> the 32 bands' (through the bins); gains in dB per band of the 32
        # -> per fine band (the mean over its bins); fine bands -> bins.
        self.register_buffer("fine_bands", fine_bands, persistent=False)
        self.register_buffer("fine_down", fine_spread @ mel_band_matrix(BANDS), persistent=False)
        self.register_buffer("fine_up", spread_matrix() @ fine_bands, persistent=False)
        self.register_buffer("fine_spread", fine_spread, persistent=False)
        self.register_buffer("to_bands", mel_band_matrix(BANDS))
        self.register_buffer("reads", read_matrix())
        self.register_buffer("spread", spread_matrix())
        self.register_buffer("lag_index", torch.arange(LAGS, dtype=torch.float32) / LAGS)

    def line_width(self):
        """Codes a hop on the unpacked line: 32 band codes, or 80 fine codes and the loudest
        band's code."""
        return FINE_BANDS + 1 if self.fine else BANDS

    def fine_codes(self, ref_mag):
        """[batch, 257] -> [batch, 81]: the fine codes (steps below the loudest band) and the
        loudest band's 7-bit code."""
        db = torch.clamp(10.0 * torch.log10((ref_mag * ref_mag) @ self.fine_bands + POWER_FLOOR),
                         DB_MIN, DB_MIN + (LEVELS - 1) * DB_STEP)
        top = torch.floor((torch.amax(db, dim=-1, keepdim=True) - DB_MIN) * (1.0 / DB_STEP) + 0.5)
        steps = torch.floor(((top * DB_STEP + DB_MIN) - db) * (1.0 / FINE_STEP) + 0.5)
        return torch.cat([torch.clamp(steps, 0.0, FINE_LEVELS - 1.0), top], dim=-1)

    def fine_levels(self, full):
        """[batch, rows, 81] codes -> the fine levels in dB with the last code held at its step
        and with it read as silence."""
        steps, top = full[..., :FINE_BANDS], full[..., FINE_BANDS:]
        held = torch.clamp(top * DB_STEP + DB_MIN - steps * FINE_STEP, min=DB_MIN)
        silent = torch.where(steps == FINE_LEVELS - 1.0, torch.full_like(held, DB_MIN), held)
        return held, silent

    def plain_gain(self, mic_mag, fine_expected):
        """The plain gain per bin [batch, 257]: max(PRIOR_FLOOR, 1 - PRIOR_OVER E / M) per fine
        band, E the expected echo (dB per fine band) and M the microphone's power there."""
        mic_power = (mic_mag * mic_mag) @ self.fine_bands
        echo_power = torch.exp(fine_expected * LN10_OVER_10)
        gain = torch.clamp(1.0 - PRIOR_OVER * echo_power / (mic_power + 1e-10), min=PRIOR_FLOOR)
        return gain @ self.fine_spread

    def prior_logit(self, mic_mag, fine_expected):
        """The plain gain as a logit [batch, 257], the gain kept PRIOR_EPS away from 0 and 1."""
        g = torch.clamp(self.plain_gain(mic_mag, fine_expected), PRIOR_EPS, 1.0 - PRIOR_EPS)
        return torch.log(g) - torch.log(1.0 - g)

    def step(self, mic_mag, ref_mag, line, mic_prev, sims, gain, tail=None):
        """One hop on [batch, 257] magnitudes and the unpacked memory (line [batch, 35, W],
        W = line_width(), mic_prev [batch, 32], sims [batch, 35], gain [batch, 32], and with the
        adaptive tail its log weights over TAIL_START, tail [batch, 8]). Returns (features
        [batch, F], skip [batch, 2, 257], prior [batch, 257] (the plain gain's logit, with the
        gain prior; else None), next line, mic codes, sims, gain, tail (None without it))."""
        batch = mic_mag.shape[0]
        mq = quantise((mic_mag * mic_mag) @ self.to_bands)
        if self.fine:
            coded = torch.cat([self.fine_codes(ref_mag)[:, None, :], line], dim=1)
            held, silent = self.fine_levels(coded)
            # The 32 band codes rebuilt from the fine line, for the similarity and the features.
            full = quantise(torch.exp(held * LN10_OVER_10) @ self.fine_down)
        else:
            rq = quantise((ref_mag * ref_mag) @ self.to_bands)
            full = torch.cat([rq[:, None, :], line], dim=1)  # lags 0..35
        ref_onsets = full[:, :-1, :] - full[:, 1:, :]  # lags 0..34
        mic_onsets = mq - mic_prev
        ref_energy = (ref_onsets * ref_onsets).sum(-1)
        mic_energy = (mic_onsets * mic_onsets).sum(-1, keepdim=True)
        similarity = (ref_onsets * mic_onsets[:, None, :]).sum(-1) * torch.rsqrt(
            ref_energy + ONSET_EPS) * torch.rsqrt(mic_energy + ONSET_EPS)
        moved = torch.clamp(ref_energy * (1.0 / ONSET_FULL), max=1.0)
        sims = sims + (SIM_RATE * moved) * (similarity - sims)
        weights = torch.softmax(sims * self.sharpness, dim=-1)
        rows = (weights @ self.reads).reshape(batch, len(OFFSETS), STORED + 1)
        echo = rows @ full  # [batch, offsets, bands] in code steps
        at_lag = echo[:, OFFSETS.index(0), :]
        fine_expected = None
        if self.fine:
            # The estimate per fine band (dB), its power in the 32 bands, the gain per band of
            # the 32 in dB as the estimator's, spread back to the fine bands.
            if tail is None:
                taps = self.taps
                powers = torch.exp((rows[:, :len(EST_TAPS), :] @ silent) * LN10_OVER_10)
            else:
                taps = (self.tail_start * torch.exp(tail))[:, :, None]
                powers = torch.exp((rows @ silent) * LN10_OVER_10)
            early = (taps * powers).sum(1)
            fine_estimate = torch.log(early) * (1.0 / LN10_OVER_10)
            coarse = early @ self.fine_down + POWER_FLOOR
            coarse_db = torch.log(coarse) * (1.0 / LN10_OVER_10)
            estimate = (coarse_db - DB_MIN) * (1.0 / DB_STEP)  # codes
            expected = estimate + gain * (1.0 / DB_STEP)
            error = torch.clamp((mq - expected) * DB_STEP, EST_DOWN, EST_UP)
            active = torch.clamp((estimate - GAIN_FROM) * (1.0 / GAIN_RAMP), 0.0, 1.0)
            fine_expected = fine_estimate + gain @ self.fine_up
            gain = gain + (self.est_rate * active) * error
            if tail is not None:
                tail = self.tail_step(tail, taps, powers, coarse, active, error)
            shift = expected - at_lag
        elif self.estimator:
            # `gain` holds the estimator's gain in dB; the estimate is made before this hop's
            # microphone moves it. Codes c stand for powers 10^((c DB_STEP + DB_MIN) / 10).
            read = torch.exp(echo[:, :len(EST_TAPS), :] * (DB_STEP * LN10_OVER_10))
            early = (self.taps * read).sum(1)
            estimate = torch.log(early) * (1.0 / (DB_STEP * LN10_OVER_10))  # codes, no offset
            expected = estimate + gain * (1.0 / DB_STEP)
            error = torch.clamp((mq - expected) * DB_STEP, EST_DOWN, EST_UP)
            active = torch.clamp((estimate - GAIN_FROM) * (1.0 / GAIN_RAMP), 0.0, 1.0)
            gain = gain + (EST_RATE * active) * error
            shift = expected - at_lag
        else:
            heard = mq - at_lag
            active = torch.clamp((at_lag - GAIN_FROM) * (1.0 / GAIN_RAMP), 0.0, 1.0)
            rate = torch.where(heard < gain, torch.full_like(gain, GAIN_DOWN),
                               torch.full_like(gain, GAIN_UP))
            gain = gain + active * rate * (heard - gain)
            shift = gain
            expected = at_lag + gain
        loudest = torch.amax(echo, dim=1) + shift
        features = torch.cat([
            torch.log(mic_mag + 1e-3) * (1.0 / 3.0),
            torch.log(ref_mag + 1e-3) * (1.0 / 3.0),
            (mq - 64.0) * (1.0 / 32.0),
            ((echo - 64.0) * (1.0 / 32.0)).reshape(batch, -1),
            shift * (1.0 / 32.0),
            (mq - expected) * (1.0 / 16.0),
            sims,
            weights,
            (weights * self.lag_index).sum(-1, keepdim=True),
        ], dim=-1)
        mic_codes = (20.0 * torch.log10(mic_mag + 1e-6) - DB_MIN) * (1.0 / DB_STEP)
        if fine_expected is None:
            expected_bins = expected @ self.spread
        else:
            expected_bins = (fine_expected @ self.fine_spread - DB_MIN) * (1.0 / DB_STEP)
        skip = torch.stack([(mic_codes - expected_bins) * (1.0 / 16.0),
                            (mic_codes - loudest @ self.spread) * (1.0 / 16.0)], dim=1)
        prior = self.prior_logit(mic_mag, fine_expected) if self.prior else None
        kept = coded if self.fine else full
        return features, skip, prior, kept[:, :STORED, :], mq, sims, gain, tail

    def tail_step(self, tail, taps, powers, coarse, active, error):
        """The tail's log weights after a hop: each read's share of the estimate per band
        [batch, 8, 32] times the estimator's clipped error (dB, [batch, 32]) weighed by how
        active the band is, averaged over the active bands, moves its weight by TAIL_RATE in
        the log; then the sum is restored."""
        share = taps * (powers @ self.fine_down) / coarse[:, None, :]
        pushed = (share * (active * error)[:, None, :]).sum(-1)
        tail = tail + TAIL_RATE * pushed / (active.sum(-1, keepdim=True) + 1e-3)
        total = (self.tail_start * torch.exp(tail)).sum(-1, keepdim=True)
        return torch.clamp(tail - torch.log(total * (1.0 / sum(TAIL_START))), min=TAIL_LOG_MIN)

    @staticmethod
    def size():
        return 2 * BINS + BANDS * (3 + len(OFFSETS)) + 2 * LAGS + 1

    def clip(self, mic_mag, ref_mag):
        """[batch, frames, 257] magnitudes -> features [batch, frames, F], skip [batch, frames,
        2, 257] and the prior's logits [batch, frames, 257] (None without the prior), from the
        zero memory, hop by hop."""
        batch = mic_mag.shape[0]
        line = mic_mag.new_zeros(batch, STORED, self.line_width())
        mic_prev = mic_mag.new_zeros(batch, BANDS)
        sims = mic_mag.new_zeros(batch, LAGS)
        gain = mic_mag.new_zeros(batch, BANDS)
        tail = mic_mag.new_zeros(batch, TAIL_FLOATS) if self.tail else None
        feats, skips, priors = [], [], []
        for t in range(mic_mag.shape[1]):
            f, s, p, line, mic_prev, sims, gain, tail = self.step(
                mic_mag[:, t], ref_mag[:, t], line, mic_prev, sims, gain, tail)
            feats.append(f)
            skips.append(s)
            priors.append(p)
        prior = torch.stack(priors, 1) if self.prior else None
        return torch.stack(feats, 1), torch.stack(skips, 1), prior


class DelayLineMaskStage(nn.Module):
    """With gain_prior=True (the fine line's plain gain as a prior) the net's output, the skip
    included, is a correction c to the plain gain g0 in the logit domain: the gain is
    sigmoid(logit(g0) + c). The output layer and the skip start at zero, so the untrained stage
    is the plain gain."""

    def __init__(self, estimator=False, fine=False, gain_prior=False, head=0, tuned=False,
                 tail=False):
        super().__init__()
        self.fixed = DelayLineFeatures(estimator, fine, gain_prior, tuned, tail)
        self.inlet = nn.Linear(DelayLineFeatures.size(), HIDDEN)
        self.gru = nn.GRU(HIDDEN, GRU_UNITS, batch_first=True)
        # head > 0: a dense layer of that many units on the dense layer's and the GRU's outputs,
        # whose output joins theirs at the output layer (stateless, so the state is unchanged).
        self.head = nn.Linear(HIDDEN + GRU_UNITS, head) if head else None
        self.outlet = nn.Linear(HIDDEN + GRU_UNITS + head, BINS)
        self.skip = nn.Parameter(torch.zeros(2, BINS) if gain_prior else torch.ones(2, BINS))
        nn.init.constant_(self.outlet.bias, 0.0)
        if gain_prior:
            nn.init.constant_(self.outlet.weight, 0.0)

    def net(self, features, skip, prior=None, h=None):
        x = torch.tanh(self.inlet(features))
        y, h = self.gru(x, h)
        logits = self.outlet(self.joined(torch.cat([x, y], dim=-1))) + (skip * self.skip).sum(-2)
        if prior is not None:
            logits = logits + prior
        return torch.sigmoid(logits), h

    def joined(self, xy):
        """The output layer's input: the dense layer's and the GRU's outputs, then the head's."""
        if self.head is None:
            return xy
        return torch.cat([xy, torch.tanh(self.head(xy))], dim=-1)

    def forward(self, mic_mag, ref_mag, state=None):
        with torch.no_grad():
            features, skip, prior = self.fixed.clip(mic_mag, ref_mag)
        return self.net(features, skip, prior)


class DelayLineMaskStep(nn.Module):
    """input_3 [1,1,257] mic magnitudes, input_5 [1,2,128,2] state, input_4 [1,1,257] reference
    magnitudes -> gain mask [1,1,257], next state."""

    def __init__(self, stage):
        super().__init__()
        self.stage = stage
        g = stage.gru
        self.register_buffer("w_ih", g.weight_ih_l0.detach().t().contiguous())
        self.register_buffer("w_hh", g.weight_hh_l0.detach().t().contiguous())
        self.register_buffer("b_ih", g.bias_ih_l0.detach().clone())
        self.register_buffer("b_hh", g.bias_hh_l0.detach().clone())

    def forward(self, mic_mag, state, ref_mag):
        s = self.stage
        mic = mic_mag.reshape(1, BINS)
        ref = ref_mag.reshape(1, BINS)
        fine = s.fixed.fine
        parts = layout(fine, s.fixed.tail)
        parts = dict(zip([n for n, _ in parts],
                         torch.split(state.reshape(1, STATE_SIZE), [n for _, n in parts], dim=1)))
        if fine:
            codes = unpack(parts["line"], STORED * FINE_BANDS, FINE_PER_FLOAT, FINE_LEVELS)
            tops = unpack(parts["tops"], STORED)
            line = torch.cat([codes.reshape(1, STORED, FINE_BANDS), tops.reshape(1, STORED, 1)],
                             dim=2)
        else:
            line = unpack(parts["line"], STORED * BANDS).reshape(1, STORED, BANDS)
        mic_prev = unpack(parts["mic"], BANDS)
        features, skip, prior, line, mq, sims, gain, tail = s.fixed.step(
            mic, ref, line, mic_prev, parts["sims"], parts["gain"], parts.get("tail"))
        x = torch.tanh(s.inlet(features))
        h = parts["gru"]
        gi = x @ self.w_ih + self.b_ih
        gh = h @ self.w_hh + self.b_hh
        i_r, i_z, i_n = torch.split(gi, GRU_UNITS, dim=1)
        h_r, h_z, h_n = torch.split(gh, GRU_UNITS, dim=1)
        r = torch.sigmoid(i_r + h_r)
        z = torch.sigmoid(i_z + h_z)
        n = torch.tanh(i_n + r * h_n)
        h = (1.0 - z) * n + z * h
        logits = s.outlet(s.joined(torch.cat([x, h], dim=1))) + (skip * s.skip).sum(1)
        if prior is not None:
            logits = logits + prior
        if fine:
            kept = [pack(line[:, :, :FINE_BANDS].reshape(1, STORED * FINE_BANDS),
                         STORED * FINE_BANDS, FINE_PER_FLOAT, FINE_LEVELS),
                    pack(line[:, :, FINE_BANDS], STORED)]
            spare = ([] if tail is None else [tail]) + [parts["spare"] * 0.0]
        else:
            kept = [pack(line.reshape(1, STORED * BANDS), STORED * BANDS)]
            spare = []
        state = torch.cat(kept + [pack(mq, BANDS), sims, gain, h] + spare, dim=1)
        return torch.sigmoid(logits).reshape(1, 1, BINS), state.reshape(1, 2, 128, 2)
