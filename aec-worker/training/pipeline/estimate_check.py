"""Measures the delay-line stage's fixed echo estimate on its own, without the network, on the
validation scenes near the held-out delays (validate.py --near-delays):

  /usr/bin/python3 pipeline/estimate_check.py [--scenes 10] [--estimator]

The estimate E (the band levels the stage's features say it expects, for the shipped gain
tracker or with --estimator) runs over each whole scene from the zero state, as the exported
graph does. It prints E's error in dB against the true echo's band power (bands within 30 dB of
the hop's loudest echo band and above -60 dB, hops from 0.1 s into the echo-only and the
double-talk stretches), and the benchmark's measures for a plain band gain
max(0.03, 1 - k E / M) (M the microphone's band power) spread to the bins and run through the
block pipeline, for each k of --over; --oracle does the same with the true echo's band power.
"""
import argparse
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import delay_line as dl  # noqa: E402
from model import BLOCK, HOP, LATENCY, Canceller  # noqa: E402
from scenes import heldout_stretches  # noqa: E402
from score import SETTLE  # noqa: E402
from validate import aligned, scores, summary, validation_scenes  # noqa: E402

FLOOR = 0.03


def band_powers(signals, to_bands):
    x = torch.from_numpy(np.stack(signals))
    spectrum = torch.fft.rfft(F.pad(x, (LATENCY, 0)).unfold(1, BLOCK, HOP))
    return spectrum.abs(), (spectrum.abs() ** 2) @ to_bands


def hop_kinds(layout, frames):
    """Each hop's stretch ("echo", "double", ...; "" where none or within its first 0.1 s), by
    the block's newest sample in the scene's time."""
    newest = np.arange(frames) * HOP + HOP
    kinds = np.full(frames, "", dtype=object)
    for kind, a, b in layout:
        kinds[(newest >= a + SETTLE) & (newest < b)] = kind
    return kinds


def estimate(mic_mag, ref_mag, estimator):
    """The stage's expected echo per band, as power, from its features."""
    fixed = dl.DelayLineFeatures(estimator)
    with torch.no_grad():
        features, _, _ = fixed.clip(mic_mag, ref_mag)
    start = 2 * dl.BINS
    mq = features[..., start:start + dl.BANDS] * 32.0 + 64.0
    start += dl.BANDS * (2 + len(dl.OFFSETS))
    expected = mq - features[..., start:start + dl.BANDS] * 16.0
    return 10.0 ** ((expected * dl.DB_STEP + dl.DB_MIN) / 10.0)


def error_stats(est, truth_db, kinds):
    """The estimate's error in dB against the truth, (mean, standard deviation) over the loud
    bands (within 30 dB of the hop's loudest echo band and above -60 dB) of the echo-only and of
    the double-talk hops."""
    loud = (truth_db > truth_db.max(-1, keepdim=True).values - 30) & (truth_db > -60)
    error = 10 * torch.log10(est + 1e-10) - truth_db
    stats = []
    for kind in ("echo", "double"):
        d = error[loud & torch.from_numpy(kinds == kind)[None, :, None]]
        stats.append((float(d.mean()), float(d.std())))
    return stats


def gain_scores(gains, mic, ref, scenes, layout):
    """The benchmark's measures (validate.summary) for fixed per-bin gains [scene, hop, bin] run
    through the block pipeline in place of the mask stage."""

    class FixedGains(torch.nn.Module):
        def forward(self, mic_mag, ref_mag):
            return gains, None

    model = Canceller(delay_line=True)
    model.mask = FixedGains()
    with torch.no_grad():
        out = model(mic, ref).numpy()
    return summary([scores(aligned(out[i]), s, layout) for i, s in enumerate(scenes)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenes", type=int, default=10)
    parser.add_argument("--estimator", action="store_true")
    parser.add_argument("--oracle", action="store_true")
    parser.add_argument("--over", type=float, nargs="+", default=[1.0, 2.0, 4.0])
    args = parser.parse_args()
    torch.set_num_threads(1)
    scenes = validation_scenes(args.scenes, near_delays=True)
    layout = heldout_stretches()
    to_bands = dl.mel_band_matrix(dl.BANDS)
    mic_mag, mic_power = band_powers([s["mic"] for s in scenes], to_bands)
    ref_mag, _ = band_powers([s["reference"] for s in scenes], to_bands)
    _, echo_power = band_powers([s["echo"] for s in scenes], to_bands)
    kinds = hop_kinds(layout, mic_mag.shape[1])

    est = echo_power if args.oracle else estimate(mic_mag, ref_mag, args.estimator)
    truth_db = 10 * torch.log10(echo_power + 1e-10)
    for kind, (mean, std) in zip(("echo", "double"), error_stats(est, truth_db, kinds)):
        print(f"error in {kind:6s} hops: {mean:+.1f} dB, standard deviation {std:.1f} dB")

    spread = dl.spread_matrix()
    mic = torch.from_numpy(np.stack([s["mic"] for s in scenes]))
    ref = torch.from_numpy(np.stack([s["reference"] for s in scenes]))
    for over in args.over:
        gains = torch.clamp(1.0 - over * est / (mic_power + 1e-10), min=FLOOR) @ spread
        er, er_worst, level, level_worst, sdr, sdr_worst = gain_scores(gains, mic, ref, scenes,
                                                                       layout)
        print(f"band gain, k {over:4.1f}: echo reduction {er:5.1f} / {er_worst:5.1f}, "
              f"near end {level:+.2f} / {level_worst:+.2f}, "
              f"double-talk SDR {sdr:4.1f} / {sdr_worst:4.1f}", flush=True)

if __name__ == "__main__":
    main()
