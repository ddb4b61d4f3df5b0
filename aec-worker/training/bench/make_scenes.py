"""Writes the held-out echo scenes for the benchmark into a folder.

  /usr/bin/python3 make_scenes.py DIR [count]

Per scene: NN.mic.f32 and NN.ref.f32 (the cancellers' inputs), NN.near.f32 (the near-end speech
as it reaches the microphone) and a line in scenes.txt describing it. The layout of stretches is
written to layout.txt as kind, first sample, end sample.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pipeline"))
from scenes import heldout_scene, heldout_stretches  # noqa: E402
from speech import load  # noqa: E402


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    os.makedirs(out, exist_ok=True)
    corpus = load("heldout")
    with open(os.path.join(out, "scenes.txt"), "w") as descriptions:
        for i in range(count):
            scene = heldout_scene(i, corpus)
            for key, suffix in (("mic", "mic"), ("reference", "ref"), ("near", "near")):
                scene[key].astype("<f4").tofile(os.path.join(out, f"{i:02d}.{suffix}.f32"))
            descriptions.write(f"{i:02d} {scene['description']}\n")
    with open(os.path.join(out, "layout.txt"), "w") as layout:
        for kind, start, end in heldout_stretches():
            layout.write(f"{kind} {start} {end}\n")


if __name__ == "__main__":
    main()
