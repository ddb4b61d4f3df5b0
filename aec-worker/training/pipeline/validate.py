"""Scores checkpoints on validation scenes in the benchmark's layout and with its measures, to
choose which checkpoint to export without looking at the held-out scenes.

  /usr/bin/python3 pipeline/validate.py work/ckpt/step*.pt [--scenes 10]

The scenes (scenes.heldout_scene with validation=True) use the training voices and training
delays, drawn from a stream of their own. Per checkpoint it prints the echo reduction, the
near-end level change and the double-talk SDR (mean and worst scene), as bench/score.py does.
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
from scenes import heldout_scene, heldout_stretches  # noqa: E402
from score import scene_scores  # noqa: E402
from speech import load  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("checkpoints", nargs="+")
    parser.add_argument("--scenes", type=int, default=10)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    corpus = load("train")
    scenes = [heldout_scene(i, corpus, validation=True) for i in range(args.scenes)]
    layout = heldout_stretches()
    print(f"{'checkpoint':40s} {'echo reduction':>16s} {'near-end level':>16s} "
          f"{'double-talk SDR':>16s}")
    for path in args.checkpoints:
        model = load_checkpoint(path)
        rows = []
        for scene in scenes:
            with torch.no_grad():
                out = model(torch.from_numpy(scene["mic"])[None],
                            torch.from_numpy(scene["reference"])[None])[0].numpy()
            y = np.concatenate([out[LATENCY:], np.zeros(LATENCY)]).astype(np.float64)
            rows.append(scene_scores(y, scene["mic"].astype(np.float64),
                                     scene["near"].astype(np.float64), layout)[:3])
        r = np.array(rows)
        worst_level = r[np.argmax(np.abs(r[:, 1])), 1]
        print(f"{path:40s} {r[:, 0].mean():7.1f} / {r[:, 0].min():5.1f} "
              f"{r[:, 1].mean():+7.2f} / {worst_level:+5.2f} "
              f"{r[:, 2].mean():7.1f} / {r[:, 2].min():5.1f}", flush=True)


if __name__ == "__main__":
    main()
