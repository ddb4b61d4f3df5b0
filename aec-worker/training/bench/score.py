"""Scores the cancellers' outputs on the held-out scenes and prints the table.

  /usr/bin/python3 score.py DIR name=label ...

For each canceller (file NN.<name>.f32 per scene, aligned with the microphone by the bench
program) and each scene, after a small lag search (0 to 16 ms, best match with the near-end
speech in the near-end-only stretches; a post-filter may add latency):
  - echo reduction: 10 log10(microphone energy / output energy) over the echo-only stretches,
    from the third second of the scene on (adaptive filters get two seconds to converge);
  - near-end level change: 20 log10 of the least-squares gain of the near-end speech in the
    output over the near-end-only stretches (0 dB = unchanged);
  - double-talk SDR: 10 log10(near-end energy / energy of output minus near end) over the
    double-talk stretches, so residual echo and near-end distortion both count.
Every stretch is scored from 0.1 s after its start. The table shows the mean over the scenes and
the worst scene; a second table the echo reduction per scene.
"""
import os
import sys

import numpy as np

RATE = 16000
SETTLE = int(0.1 * RATE)
CONVERGE = 2 * RATE
MAX_LAG = 256


def read(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def regions(layout, kind, n, skip_start=0):
    mask = np.zeros(n, dtype=bool)
    for k, a, b in layout:
        if k == kind:
            mask[max(a + SETTLE, skip_start):b] = True
    return mask


def best_lag(y, near, spans):
    best, best_score = 0, -1.0
    for lag in range(MAX_LAG + 1):
        score = abs(sum(np.dot(y[a + lag:b + lag], near[a:b]) for a, b in spans if b + lag <= len(y)))
        if score > best_score:
            best, best_score = lag, score
    return best


def scene_scores(y, mic, near, layout):
    n = len(mic)
    near_only = regions(layout, "near", n)
    lag = best_lag(y, near, [(a + SETTLE, b) for k, a, b in layout if k == "near"])
    y = np.concatenate([y[lag:], np.zeros(lag)])
    echo_only = regions(layout, "echo", n, CONVERGE)
    double = regions(layout, "double", n)
    erle = 10 * np.log10(np.sum(mic[echo_only] ** 2) / (np.sum(y[echo_only] ** 2) + 1e-20))
    gain = np.dot(y[near_only], near[near_only]) / np.dot(near[near_only], near[near_only])
    level = 20 * np.log10(max(abs(gain), 1e-10))
    sdr = 10 * np.log10(np.sum(near[double] ** 2) / (np.sum((y[double] - near[double]) ** 2) + 1e-20))
    return erle, level, sdr, lag


def main():
    folder = sys.argv[1]
    cancellers = [arg.split("=", 1) for arg in sys.argv[2:]]
    with open(os.path.join(folder, "layout.txt")) as f:
        layout = [(k, int(a), int(b)) for k, a, b in (line.split() for line in f)]
    with open(os.path.join(folder, "scenes.txt")) as f:
        scenes = [line.rstrip("\n").split(" ", 1) for line in f]
    speed = {}
    with open(os.path.join(folder, "speed.txt")) as f:
        for line in f:
            name, audio, cpu = line.split()
            speed[name] = float(audio) / float(cpu)

    results = {}
    for name, _ in cancellers:
        rows = []
        for scene, _ in scenes:
            mic = read(os.path.join(folder, f"{scene}.mic.f32"))
            near = read(os.path.join(folder, f"{scene}.near.f32"))
            y = read(os.path.join(folder, f"{scene}.{name}.f32"))
            rows.append(scene_scores(y, mic, near, layout))
        results[name] = np.array(rows)

    seconds = layout[-1][2] / RATE
    print(f"{len(scenes)} held-out scenes of {seconds:.0f} s (voices, rooms and delays never used "
          "in training)")
    header = (f"{'canceller':44s} {'echo reduction':>16s} {'near-end level':>16s} "
              f"{'double-talk SDR':>16s} {'speed':>10s}")
    print(header)
    print(f"{'':44s} {'mean / worst dB':>16s} {'mean / worst dB':>16s} {'mean / worst dB':>16s} "
          f"{'s/CPU-s':>10s}")
    for name, label in cancellers:
        r = results[name]
        worst_level = r[np.argmax(np.abs(r[:, 1])), 1]
        print(f"{label:44s} {r[:, 0].mean():7.1f} / {r[:, 0].min():5.1f} "
              f"{r[:, 1].mean():+7.2f} / {worst_level:+5.2f} "
              f"{r[:, 2].mean():7.1f} / {r[:, 2].min():5.1f} {speed.get(name, float('nan')):10.1f}")
    print()
    print("echo reduction per scene (dB):")
    for i, (scene, description) in enumerate(scenes):
        cells = "  ".join(f"{results[name][i, 0]:5.1f}" for name, _ in cancellers)
        print(f"  {scene} {description:48s} {cells}")
    print("  columns: " + ", ".join(label for _, label in cancellers))


if __name__ == "__main__":
    main()
