"""Spoken material for the echo scenes: espeak-ng voices, resampled to 16 kHz mono with sox.

As a script: synthesises the training corpus (work/corpus/train.npz) and the held-out corpus
(work/corpus/heldout.npz). The two use disjoint voices (accent and variant both differ) and
disjoint sentences, so the benchmark's talkers are never heard in training.

  /usr/bin/python3 pipeline/speech.py --jobs 3
"""
import argparse
import os
import random
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
WORK = os.path.join(ROOT, "work")
SENTENCES = os.path.normpath(os.path.join(ROOT, "..", "..", "speech-model", "data"))
SAMPLE_RATE = 16000

# Training voices: five accents and fourteen variants.
TRAIN_BASES = ["en-us", "en-gb", "en-gb-x-rp", "en-029", "en-gb-x-gbclan"]
TRAIN_VARIANTS = ["", "+f1", "+f2", "+f3", "+f4", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6",
                  "+klatt", "+klatt2", "+david"]
# Held-out voices: other accents and other variants.
HELDOUT_BASES = ["en-gb-scotland", "en-us-nyc", "en-gb-x-gbcwmd"]
HELDOUT_VARIANTS = ["+f5", "+m7", "+klatt3", "+linda", "+john", "+steph"]


def voices(split):
    if split == "train":
        return TRAIN_BASES, TRAIN_VARIANTS
    return HELDOUT_BASES, HELDOUT_VARIANTS


def random_voice(rng, split):
    bases, variants = voices(split)
    return rng.choice(bases) + rng.choice(variants), rng.randint(120, 220), rng.randint(15, 85)


def synthesise(text, voice, speed, pitch):
    """The spoken text as float32 samples at 16 kHz."""
    espeak = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch),
                             "--stdout", text], check=True, capture_output=True)
    sox = subprocess.run(["sox", "-V1", "-t", "wav", "-", "-t", "raw", "-r", str(SAMPLE_RATE),
                          "-b", "32", "-e", "float", "-c", "1", "-"],
                         input=espeak.stdout, check=True, capture_output=True)
    return np.frombuffer(sox.stdout, dtype="<f4").astype(np.float32)


def read_sentences(name):
    with open(os.path.join(SENTENCES, name), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def build(split, count, jobs, seed):
    """`count` utterances of two or three sentences each, every one in a random voice."""
    rng = random.Random(seed)
    sentences = read_sentences("train_sentences.txt" if split == "train"
                               else "heldout_sentences.txt")
    items = []
    for _ in range(count):
        text = ", ".join(rng.sample(sentences, rng.randint(2, 3)))
        items.append((text, random_voice(rng, split)))

    def one(item):
        text, (voice, speed, pitch) = item
        return synthesise(text, voice, speed, pitch)

    with ThreadPoolExecutor(jobs) as pool:
        audio = list(pool.map(one, items))
    lengths = np.array([len(a) for a in audio], dtype=np.int64)
    names = np.array([f"{v}/{s}/{p}" for _, (v, s, p) in items])
    return np.concatenate(audio), lengths, names


def load(split):
    """The corpus of a split as a list of float32 utterances, each scaled to peak 1."""
    with np.load(os.path.join(WORK, "corpus", f"{split}.npz")) as data:
        audio, lengths = data["audio"], data["lengths"]
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    out = []
    for i in range(len(lengths)):
        a = audio[offsets[i]:offsets[i + 1]].astype(np.float32)
        out.append(a / (np.max(np.abs(a)) + 1e-9))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--train", type=int, default=1200)
    parser.add_argument("--heldout", type=int, default=60)
    args = parser.parse_args()
    os.makedirs(os.path.join(WORK, "corpus"), exist_ok=True)
    for split, count, seed in (("heldout", args.heldout, 2), ("train", args.train, 1)):
        audio, lengths, names = build(split, count, args.jobs, seed)
        path = os.path.join(WORK, "corpus", f"{split}.npz")
        np.savez(path + ".tmp.npz", audio=audio, lengths=lengths, names=names)
        os.replace(path + ".tmp.npz", path)
        print(f"{split}: {count} utterances, {len(audio) / SAMPLE_RATE / 60:.1f} min", flush=True)


if __name__ == "__main__":
    main()
