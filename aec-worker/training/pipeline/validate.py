"""Scores checkpoints on validation scenes in the benchmark's layout and with its measures, to
choose which checkpoint to export without looking at the held-out scenes.

  /usr/bin/python3 pipeline/validate.py work/ckpt/step*.pt [--scenes 10]

The scenes (scenes.heldout_scene with validation=True) use the training voices and training
delays, drawn from a stream of their own; with --near-delays the delays sit 8 ms from the
held-out ones (the random ones flatter the echo reduction by about 10-15 dB). Per checkpoint it prints the echo reduction, the
near-end level change and the double-talk SDR (mean and worst scene), as bench/score.py does.

With --parts it also splits the double talk (from 0.1 s into each stretch): the talker and the
rest of the microphone run separately through the gains the microphone decided, and it prints,
in dB relative to the talker's energy and as means over the scenes, the talker's level in the
output (least-squares gain), the talker's distortion beyond that gain, the residual of the rest
(echo and noise), and the SDR the output would reach at its best overall gain.
"""
import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
from export import load_checkpoint  # noqa: E402
from model import LATENCY  # noqa: E402
from scenes import heldout_scene, heldout_stretches, near_heldout_delay  # noqa: E402
from score import SETTLE, scene_scores  # noqa: E402
from speech import load  # noqa: E402


def aligned(out):
    """The output moved back by the pipeline's latency, in double precision."""
    return np.concatenate([out[LATENCY:], np.zeros(LATENCY)]).astype(np.float64)


def validation_scenes(count, near_delays):
    """The first `count` validation scenes, at training delays 8 ms from the held-out ones
    (scenes.near_heldout_delay) with near_delays, else at random ones."""
    corpus = load("train")
    return [heldout_scene(i, corpus, validation=True,
                          delay_ms=near_heldout_delay(i) if near_delays else None)
            for i in range(count)]


def scores(y, scene, layout):
    """Echo reduction, near-end level change and double-talk SDR of an aligned output."""
    return scene_scores(y, scene["mic"].astype(np.float64), scene["near"].astype(np.float64),
                        layout)[:3]


def summary(rows):
    """Mean and worst of each of the three scores over the scenes: echo reduction mean / least,
    near-end level mean / farthest from 0, SDR mean / least."""
    r = np.array(rows)
    return (r[:, 0].mean(), r[:, 0].min(), r[:, 1].mean(), r[np.argmax(np.abs(r[:, 1])), 1],
            r[:, 2].mean(), r[:, 2].min())


def double_talk_parts(y, y_near, y_rest, near, layout):
    """(talker level, distortion, residual, SDR at the best gain) in the double talk, in dB
    relative to the talker's energy there."""
    s = near.astype(np.float64)
    region = np.zeros(len(s), dtype=bool)
    for kind, a, b in layout:
        if kind == "double":
            region[a + SETTLE:b] = True
    s, y, y_near, y_rest = s[region], y[region], y_near[region], y_rest[region]
    talker = np.sum(s * s)
    gain = np.dot(y_near, s) / talker
    best = np.dot(y, s) / np.dot(y, y)
    return (20 * np.log10(abs(gain) + 1e-10),
            10 * np.log10(np.sum((y_near - gain * s) ** 2) / talker + 1e-20),
            10 * np.log10(np.sum(y_rest ** 2) / talker + 1e-20),
            10 * np.log10(talker / np.sum((best * y - s) ** 2)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("checkpoints", nargs="+")
    parser.add_argument("--scenes", type=int, default=10)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--batch", type=int, default=10,
                        help="scenes run together (the scenes are of one length; batching cuts "
                             "the per-hop overhead of the delay-line stage)")
    parser.add_argument("--parts", action="store_true",
                        help="also split the double talk into talker, distortion and residual")
    parser.add_argument("--near-delays", action="store_true",
                        help="validation scenes at training delays 8 ms from the held-out ones "
                             "(scenes.near_heldout_delay) instead of random ones")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    scenes = validation_scenes(args.scenes, args.near_delays)
    layout = heldout_stretches()
    print(f"{'checkpoint':40s} {'echo reduction':>16s} {'near-end level':>16s} "
          f"{'double-talk SDR':>16s}")
    for path in args.checkpoints:
        model = load_checkpoint(path)
        rows, parts = [], []
        for first in range(0, len(scenes), args.batch):
            group = scenes[first:first + args.batch]
            mic, near, ref = (torch.from_numpy(np.stack([s[k] for s in group]))
                              for k in ("mic", "near", "reference"))
            with torch.no_grad():
                out, (out_near, out_rest), _, _ = model(mic, ref, parts=(near, mic - near))
            for i, scene in enumerate(group):
                y, y_near, y_rest = (aligned(x[i].numpy()) for x in (out, out_near, out_rest))
                rows.append(scores(y, scene, layout))
                parts.append(double_talk_parts(y, y_near, y_rest, scene["near"], layout))
        er, er_worst, level, level_worst, sdr, sdr_worst = summary(rows)
        print(f"{path:40s} {er:7.1f} / {er_worst:5.1f} {level:+7.2f} / {level_worst:+5.2f} "
              f"{sdr:7.1f} / {sdr_worst:5.1f}", flush=True)
        if args.parts:
            p = np.mean(parts, axis=0)
            print(f"{'':40s} double talk: talker {p[0]:+.1f} dB, distortion {p[1]:+.1f} dB, "
                  f"residual {p[2]:+.1f} dB, SDR at the best gain {p[3]:.1f} dB", flush=True)


if __name__ == "__main__":
    main()
