"""How much a finer spectral resolution of the far end is worth to a plain gain, without any
network, on the validation scenes near the held-out delays (validate.py --near-delays):

  /usr/bin/python3 pipeline/resolution_check.py [--scenes 10] [--resolutions 32 64 128 257]
      [--lag true tracked] [--estimates oracle lsq adaptive] [--coarse-gain]
      [--code CODE [--rel-step DB] [--rel-silent]] [--over 1 2 4 8]

For each resolution (mel-spaced bands: up to 64 of at least two bins, more of at least one, so
that 128 resolve every bin below about 2.3 kHz; or 257 for every bin) and each echo estimate E
it prints E's error in dB against the true echo's power at that resolution (bands within 30 dB
of the hop's loudest and above -60 dB, as estimate_check.py measures it) and the benchmark's
measures for the plain gain max(0.03, 1 - k E / M), M the microphone's power at that
resolution, spread to the bins (or per bin), run through the block pipeline, for each k of
--over. The estimates:

- oracle: the true echo's power at that resolution;
- lsq: least squares per band over 45 hops of the true reference's power from a hop before the
  true delay, fitted per scene to that scene's own echo (the ideal of a per-band linear echo
  path in power). The fit is not held above zero, only floored there, so its dB error is
  dominated by the hops where it is zero; its gain figures are what count;
- adaptive: the delay-line stage's estimator (delay_line.py, estimator=True) at that
  resolution: the reference read at the first six offsets after the lag, summed in power with
  the fixed early-tail weights, times a gain in dB per band that follows the microphone's level
  over the estimate (error clipped to -10..+2 dB, taken at 0.05 a hop where the estimate is loud
  enough), from the zero state. The lag is the true delay in hops (`true`, rounded) or the
  shipped stage's own soft choice from its 32-band codes (`tracked`). --coarse-gain adds the
  same with the gains kept per band of the shipped 32 (so in the same 32 floats of the state)
  while the reference is read at the finer resolution.

By default the reference and the microphone are unquantised; --code chooses a quantised code of
the reference for the adaptive estimate (see reference_code: 7-bit codes as the shipped line,
codes relative to the hop's loudest band, and per-bin codes rebuilt from 32 band levels with a
harmonic comb or a bit per bin), the microphone then quantised to the shipped 7-bit codes.
The codes that would replace the line also run with the lag chosen from the 32 band levels
rebuilt from them (`code-tracked`). `--code rel3 --rel-step 6 --rel-silent --resolutions 80
--coarse-gain` is the stage's fine line (delay_line.py, fine=True).
"""
import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import delay_line as dl  # noqa: E402
from estimate_check import (FLOOR, band_powers, error_stats,  # noqa: E402
                            gain_scores, hop_kinds)
from model import HOP  # noqa: E402
from scenes import MS, heldout_stretches, near_heldout_delay  # noqa: E402
from validate import validation_scenes  # noqa: E402

LSQ_TAPS = 45
ROWS = dl.STORED + 1  # lags 0..35 of the line


def resolution_matrix(resolution):
    """[257, R] averaging matrix of the resolution (identity for 257)."""
    if resolution == dl.BINS:
        return torch.eye(dl.BINS)
    return dl.mel_band_matrix(resolution, min_width=2 if resolution <= 64 else 1)


def to_db(power):
    """The stage's dB scale: power with its floor, clipped to the codes' range."""
    db = 10.0 * torch.log10(power + dl.POWER_FLOOR)
    return torch.clamp(db, dl.DB_MIN, dl.DB_MIN + (dl.LEVELS - 1) * dl.DB_STEP)


def quantise(db, step=dl.DB_STEP, levels=dl.LEVELS):
    """dB values to the nearest of `levels` steps from DB_MIN (and back to dB)."""
    code = torch.clamp(torch.floor((db - dl.DB_MIN) / step + 0.5), 0.0, levels - 1.0)
    return code * step + dl.DB_MIN


def quantise_7bit(db):
    return quantise(db)


# The harmonic code: per hop the reference's 32 band levels (6-bit codes, 1.75 dB steps) and
# a comb for the voiced far end's harmonics: its fundamental (one of COMB_F0S) and depth (dB,
# COMB_DEPTH_STEP steps, COMB_DEPTHS levels), fitted by least squares to the per-bin levels
# over the band levels in bins COMB_BINS, where a 512-sample block resolves the harmonics.
COMB_F0S = torch.exp(torch.linspace(float(np.log(70.0)), float(np.log(400.0)), 64))
COMB_BINS = (2, 80)
COMB_DEPTH_STEP = 2.0
COMB_DEPTHS = 8


def comb_templates():
    """[len(COMB_F0S), 257]: cos(2 pi f / f0) on the comb's bins, zero mean there, 0 elsewhere."""
    f = torch.arange(dl.BINS, dtype=torch.float64) * (8000.0 / (dl.BINS - 1))
    t = torch.cos(2.0 * torch.pi * f[None, :] / COMB_F0S.double()[:, None])
    region = torch.zeros(dl.BINS, dtype=torch.bool)
    region[COMB_BINS[0]:COMB_BINS[1]] = True
    t = torch.where(region, t - t[:, region].mean(1, keepdim=True), torch.zeros_like(t))
    return t.float()


def harmonic_codes(ref_bins):
    """Reference powers per bin [S, T, 257] -> (the band levels in dB, quantised, on their bins
    [S, T, 257]; the comb's fundamental as an index into COMB_F0S [S, T]; its depth code
    0..COMB_DEPTHS - 1 [S, T])."""
    to_bands = dl.mel_band_matrix(dl.BANDS)
    spread = (to_bands > 0).float().t()
    envelope = quantise(to_db(ref_bins @ to_bands), 2 * dl.DB_STEP, dl.LEVELS // 2) @ spread
    detail = to_db(ref_bins) - envelope
    t = comb_templates()
    energy = (t * t).sum(1)
    fit = detail @ t.t() / energy  # [S, T, F0S]: each comb's least-squares depth
    explained = torch.where(fit > 0, fit * fit * energy, torch.zeros_like(fit))
    best = torch.argmax(explained, dim=-1)
    depth = torch.gather(fit, -1, best[..., None])[..., 0]
    depth = torch.clamp(torch.floor(depth / COMB_DEPTH_STEP + 0.5), 0, COMB_DEPTHS - 1)
    return envelope, best, depth


def harmonic_code(ref_bins, comb=True):
    """The reference's per-bin levels in dB [S, T, 257] rebuilt from the harmonic code: the
    quantised band levels on their bins, plus (comb=True) the quantised comb."""
    envelope, best, depth = harmonic_codes(ref_bins)
    if not comb:
        return envelope
    return envelope + (depth * COMB_DEPTH_STEP)[..., None] * comb_templates()[best]


# The detail code: per hop the reference's 32 band levels (6-bit codes, 1.75 dB steps) and one
# bit per bin of DETAIL_BINS, set where the bin's level is above its band's level plus
# DETAIL_THRESHOLD dB; rebuilt as the band's level plus DETAIL_UP or DETAIL_DOWN dB (the mean
# detail of bins above and below the threshold on 40 training scenes of the far end, from
# 0.1 s on). 32 codes of 6 bits and 60 bits (ten more 6-bit codes) a hop: 42 codes, four to a
# float (below 2^24), 368 floats for 35 hops.
DETAIL_BINS = (2, 62)
DETAIL_THRESHOLD = -3.0
DETAIL_UP = 0.7
DETAIL_DOWN = -8.4


def detail_code(ref_bins):
    envelope, _, _ = harmonic_codes(ref_bins)
    a, b = DETAIL_BINS
    above = to_db(ref_bins[..., a:b]) - envelope[..., a:b] > DETAIL_THRESHOLD
    out = envelope.clone()
    out[..., a:b] += torch.where(above, torch.tensor(DETAIL_UP), torch.tensor(DETAIL_DOWN))
    return out


REL_STEPS = {"rel4": 3.0, "rel3": 5.0}  # dB a step unless --rel-step says otherwise
REL_LEVELS = {"rel4": 16, "rel3": 8}


def relative_code(db, step, levels, silent=False):
    """Per hop the loudest band's level (7-bit code) and each band's distance below it in
    `levels` steps of `step` dB; with `silent` the last code stands for anything farther down
    (rebuilt as DB_MIN), else farther down is held at the last step."""
    top = quantise_7bit(db.amax(-1, keepdim=True))
    steps = torch.clamp(torch.floor((top - db) / step + 0.5), 0.0, levels - 1.0)
    rebuilt = torch.clamp(top - steps * step, min=dl.DB_MIN)
    if silent:
        rebuilt = torch.where(steps == levels - 1, torch.full_like(rebuilt, dl.DB_MIN), rebuilt)
    return rebuilt


CODES = {
    "none": lambda ref_bins, m: to_db(ref_bins @ m),
    "7bit": lambda ref_bins, m: quantise_7bit(to_db(ref_bins @ m)),
    # Per-bin codes only (use with --resolutions 257): the 32 band levels on their bins
    # (unquantised, so that only the gain rule is per bin; or 6-bit codes), and the harmonic
    # code (6-bit band codes and the comb).
    "bands32": lambda ref_bins, m: to_db(ref_bins @ dl.mel_band_matrix(dl.BANDS))
    @ (dl.mel_band_matrix(dl.BANDS) > 0).float().t(),
    "bands6": lambda ref_bins, m: harmonic_code(ref_bins, comb=False),
    "harmonic": lambda ref_bins, m: harmonic_code(ref_bins),
    "detail": lambda ref_bins, m: detail_code(ref_bins),
}
PER_BIN = ("bands32", "bands6", "harmonic", "detail")


def reference_code(name, rel_step=None, rel_silent=False):
    """The code `name` as a function (ref_bins [S, T, 257], m [257, R]) -> the reference's levels
    in dB rebuilt from it; rel3 and rel4 are 3 or 4 bits of `rel_step` dB (REL_STEPS' by
    default) below the hop's loudest band (and its 7-bit level)."""
    if name in REL_STEPS:
        step = REL_STEPS[name] if rel_step is None else rel_step
        return lambda ref_bins, m: relative_code(to_db(ref_bins @ m), step, REL_LEVELS[name],
                                                 rel_silent)
    return CODES[name]


UNQUANTISED = ("none", "bands32")
OWN_LAG = ("bands6", "harmonic", "detail", "rel3", "rel4")  # codes that would replace the line


def shifted(x, lag):
    """x[:, t - lag] with the zero state (DB_MIN) before the start; x [S, T, B]."""
    if lag == 0:
        return x
    out = torch.full_like(x, dl.DB_MIN)
    out[:, lag:] = x[:, :-lag]
    return out


def tap_rows(weights):
    """Lag weights [S, T, 35] -> weights over the line's rows 0..35 for the first six offsets
    [S, T, 6, 36] (as the stage reads them)."""
    s, t, _ = weights.shape
    rows = (weights @ dl.read_matrix()).reshape(s, t, len(dl.OFFSETS), ROWS)
    return rows[:, :, :len(dl.EST_TAPS)]


def true_rows(delays, frames):
    """One-hot rows at the true delay in hops (rounded), per scene."""
    rows = torch.zeros(len(delays), frames, len(dl.EST_TAPS), ROWS)
    for i, d in enumerate(delays):
        lag = int(round(d / HOP))
        for k, offset in enumerate(dl.OFFSETS[:len(dl.EST_TAPS)]):
            rows[i, :, k, min(max(lag + offset, 0), dl.STORED)] = 1.0
    return rows


def adaptive(ref_db, mic_db, rows, coarse=None):
    """The estimator at any resolution: ref_db, mic_db [S, T, B] in dB, rows [S, T, 6, 36].
    Returns the expected echo power [S, T, B] as the hop's features would hold it (before the
    hop's microphone moves the gain). With coarse=(down [B, C], up [C, B]) the gain is kept
    per coarse band instead: the estimate's power and the microphone's (mic_db then at the
    coarse resolution) compared there, the gain in dB spread back by `up`."""
    read = torch.zeros(ref_db.shape[0], ref_db.shape[1], len(dl.EST_TAPS), ref_db.shape[2])
    for j in range(ROWS):
        w = rows[:, :, :, j]
        if bool((w != 0).any()):
            read += w[..., None] * shifted(ref_db, j)[:, :, None, :]
    taps = torch.tensor(dl.EST_TAPS)[None, None, :, None]
    estimate = 10.0 * torch.log10((taps * 10.0 ** (read / 10.0)).sum(2))
    expected = torch.empty_like(estimate)
    start = dl.DB_MIN + dl.GAIN_FROM * dl.DB_STEP
    ramp = dl.GAIN_RAMP * dl.DB_STEP
    if coarse is not None:
        down, up = coarse
        estimate_c = 10.0 * torch.log10(10.0 ** (estimate / 10.0) @ down + dl.POWER_FLOOR)
    else:
        estimate_c = estimate
    gain = torch.zeros(ref_db.shape[0], estimate_c.shape[2])
    for t in range(ref_db.shape[1]):
        e = estimate_c[:, t] + gain
        expected[:, t] = estimate[:, t] + (gain @ up if coarse is not None else gain)
        error = torch.clamp(mic_db[:, t] - e, dl.EST_DOWN, dl.EST_UP)
        active = torch.clamp((estimate_c[:, t] - start) / ramp, 0.0, 1.0)
        gain = gain + dl.EST_RATE * active * error
    return 10.0 ** (expected / 10.0)


def least_squares(ref_power, echo_power, delays):
    """Per scene and band, echo power ~ sum of LSQ_TAPS weights times the reference's power from
    a hop before the true delay on; fitted to the whole scene. Returns the fit, floored at 0."""
    s_count, frames, bands = ref_power.shape
    out = torch.zeros_like(echo_power, dtype=torch.float64)
    for s in range(s_count):
        first = int(round(delays[s] / HOP)) - 1
        r = ref_power[s].double()
        y = echo_power[s].double()
        for b0 in range(0, bands, 64):
            b1 = min(bands, b0 + 64)
            x = torch.zeros(frames, LSQ_TAPS, b1 - b0, dtype=torch.float64)
            for i in range(LSQ_TAPS):
                lag = first + i
                if lag < 0:
                    x[:lag, i] = r[-lag:, b0:b1]
                elif lag == 0:
                    x[:, i] = r[:, b0:b1]
                elif lag < frames:
                    x[lag:, i] = r[:-lag, b0:b1]
            xtx = torch.einsum("tib,tjb->bij", x, x)
            xty = torch.einsum("tib,tb->bi", x, y[:, b0:b1])
            ridge = 1e-6 * xtx.diagonal(dim1=1, dim2=2).mean(-1) + 1e-30
            eye = torch.eye(LSQ_TAPS, dtype=torch.float64)
            w = torch.linalg.solve(xtx + ridge[:, None, None] * eye, xty[..., None])[..., 0]
            out[s, :, b0:b1] = torch.einsum("tib,bi->tb", x, w)
    return torch.clamp(out, min=0.0).float()


def tracked_weights(mic_mag, ref_mag):
    """The shipped stage's lag weights [S, T, 35] (its softmax over the similarities)."""
    fixed = dl.DelayLineFeatures(False)
    with torch.no_grad():
        features, _, _ = fixed.clip(mic_mag, ref_mag)
    start = 2 * dl.BINS + dl.BANDS * (3 + len(dl.OFFSETS)) + dl.LAGS
    return features[..., start:start + dl.LAGS]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenes", type=int, default=10)
    parser.add_argument("--resolutions", type=int, nargs="+", default=[32, 64, 128, dl.BINS])
    parser.add_argument("--lag", nargs="+", choices=["true", "tracked"],
                        default=["true", "tracked"])
    parser.add_argument("--estimates", nargs="+", choices=["oracle", "lsq", "adaptive"],
                        default=["oracle", "lsq", "adaptive"])
    parser.add_argument("--code", choices=sorted([*CODES, *REL_STEPS]), default="none")
    parser.add_argument("--rel-step", type=float,
                        help="dB per step of --code rel3 or rel4 (5 and 3 dB by default)")
    parser.add_argument("--rel-silent", action="store_true",
                        help="the last code of rel3 or rel4 stands for silence")
    parser.add_argument("--coarse-gain", action="store_true",
                        help="also the adaptive estimate with its gains per band of the shipped "
                             "32 (the reference read at the finer resolution)")
    parser.add_argument("--over", type=float, nargs="+", default=[1.0, 2.0, 4.0, 8.0])
    args = parser.parse_args()
    if args.code in PER_BIN and set(args.resolutions) != {dl.BINS}:
        parser.error(f"--code {args.code} is per bin: use it with --resolutions {dl.BINS}")
    if args.rel_step is not None and args.code not in REL_STEPS:
        parser.error("--rel-step goes with --code rel3 or rel4")
    if args.rel_silent and args.code not in REL_STEPS:
        parser.error("--rel-silent goes with --code rel3 or rel4")
    torch.set_num_threads(1)
    scenes = validation_scenes(args.scenes, near_delays=True)
    delays = [near_heldout_delay(i) * MS for i in range(args.scenes)]
    layout = heldout_stretches()
    eye = torch.eye(dl.BINS)
    mic_mag, mic_bins = band_powers([s["mic"] for s in scenes], eye)
    ref_mag, ref_bins = band_powers([s["reference"] for s in scenes], eye)
    _, echo_bins = band_powers([s["echo"] for s in scenes], eye)
    frames = mic_mag.shape[1]
    kinds = hop_kinds(layout, frames)
    mic = torch.from_numpy(np.stack([s["mic"] for s in scenes]))
    ref = torch.from_numpy(np.stack([s["reference"] for s in scenes]))
    rows = {}
    if "adaptive" in args.estimates:
        if "true" in args.lag:
            rows["true"] = true_rows(delays, frames)
        if "tracked" in args.lag:
            rows["tracked"] = tap_rows(tracked_weights(mic_mag, ref_mag))
    code = reference_code(args.code, args.rel_step, args.rel_silent)

    print(f"{'resolution':>10s} {'estimate':18s} {'error echo':>13s} {'error double':>13s} "
          f"{'k':>4s} {'echo reduction':>15s} {'near end':>15s} {'double-talk SDR':>15s}",
          flush=True)
    for resolution in args.resolutions:
        m = resolution_matrix(resolution)
        spread = (m > 0).float().t()
        mic_r, ref_r, echo_r = mic_bins @ m, ref_bins @ m, echo_bins @ m
        truth_db = 10 * torch.log10(echo_r + 1e-10)
        estimates = []
        for name in args.estimates:
            if name == "oracle":
                estimates.append(("true echo", echo_r))
            elif name == "lsq":
                estimates.append(("least squares", least_squares(ref_r, echo_r, delays)))
            else:
                ref_db = code(ref_bins, m)
                mic_db = to_db(mic_r) if args.code in UNQUANTISED else quantise_7bit(to_db(mic_r))
                lags = dict(rows)
                if "tracked" in rows and args.code in OWN_LAG:
                    # The lag chosen from the code alone, as a stage that keeps only the code
                    # would choose it: the tracker on the 32 band levels rebuilt from it (the
                    # band levels alone for the per-bin codes).
                    if args.code in PER_BIN:
                        rebuilt = harmonic_code(ref_bins, comb=False)
                    else:
                        # With --rel-silent the same codes read with the last one held at its
                        # step, not silent: silence would give onsets of 30 dB and more.
                        rebuilt = reference_code(args.code, args.rel_step)(ref_bins, m) @ spread
                    lags["code-tracked"] = tap_rows(tracked_weights(
                        mic_mag, torch.sqrt(10.0 ** (rebuilt / 10.0))))
                for lag, r in lags.items():
                    estimates.append((f"adaptive, {lag} lag", adaptive(ref_db, mic_db, r)))
                    if args.coarse_gain and resolution != dl.BANDS:
                        # Gains per band of the shipped 32, the read at this resolution: from
                        # this resolution to the 32 bands through the bins, and back.
                        coarse = dl.mel_band_matrix(dl.BANDS)
                        down = (m > 0).float().t() @ coarse
                        up = (coarse > 0).float().t() @ m
                        mic_c = to_db(mic_bins @ coarse)
                        if args.code not in UNQUANTISED:
                            mic_c = quantise_7bit(mic_c)
                        estimates.append((f"32-band gain, {lag}",
                                          adaptive(ref_db, mic_c, r, (down, up))))
        for label, est in estimates:
            errs = [f"{mean:+5.1f} ± {std:4.1f}"
                    for mean, std in error_stats(est, truth_db, kinds)]
            for over in args.over:
                gains = torch.clamp(1.0 - over * est / (mic_r + 1e-10), min=FLOOR) @ spread
                er, er_worst, level, level_worst, sdr, sdr_worst = gain_scores(
                    gains, mic, ref, scenes, layout)
                print(f"{resolution:10d} {label:18s} {errs[0]:>13s} {errs[1]:>13s} {over:4g} "
                      f"{er:6.1f} / {er_worst:5.1f} {level:+6.2f} / {level_worst:+5.2f} "
                      f"{sdr:6.1f} / {sdr_worst:5.1f}", flush=True)


if __name__ == "__main__":
    main()
