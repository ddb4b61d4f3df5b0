"""Speech synthesis with espeak-ng, resampled to 16 kHz mono 16-bit with sox.

As a script: synthesises the training sentences into shards of int16 audio under work/corpus/,
each sentence once with a random voice, speed and pitch. Shards appear one by one, so training
can start on the first ones while the rest are made.
"""
import argparse
import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
SAMPLE_RATE = 16000

BASE_VOICES = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc",
               "en-gb-x-gbclan", "en-gb-x-gbcwmd"]
VARIANTS = ["", "+f1", "+f2", "+f3", "+f4", "+f5", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7",
            "+klatt", "+klatt2", "+klatt3", "+Andy", "+Annie", "+david", "+john", "+linda", "+max",
            "+michel", "+paul", "+robert", "+steph", "+travis", "+edward"]


def random_voice(rng):
    return (rng.choice(BASE_VOICES) + rng.choice(VARIANTS), rng.randint(120, 230), rng.randint(20, 80))


def synthesise(text, voice="en-us", speed=170, pitch=50):
    """The spoken text as int16 samples at 16 kHz."""
    espeak = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "--stdout", text],
                            check=True, capture_output=True)
    sox = subprocess.run(["sox", "-V1", "-D", "-t", "wav", "-", "-t", "raw", "-r", str(SAMPLE_RATE), "-b", "16", "-e", "signed",
                          "-c", "1", "-"], input=espeak.stdout, check=True, capture_output=True)
    return np.frombuffer(sox.stdout, dtype="<i2").astype(np.int16)


def write_wav(path, samples):
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def read_wav(path):
    import wave
    with wave.open(path, "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == SAMPLE_RATE
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int16)


def make_shard(path, items, jobs):
    def one(item):
        text, (voice, speed, pitch) = item
        return synthesise(text, voice, speed, pitch)

    with ThreadPoolExecutor(jobs) as pool:
        audio = list(pool.map(one, items))
    lengths = np.array([len(a) for a in audio], dtype=np.int64)
    np.savez(path + ".tmp.npz", audio=np.concatenate(audio), lengths=lengths,
             texts=np.array([t for t, _ in items]), voices=np.array([v[0] for _, v in items]))
    os.replace(path + ".tmp.npz", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(ROOT, "work", "corpus"))
    parser.add_argument("--shard-size", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=1, help="voices per sentence")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    with open(os.path.join(ROOT, "data", "train_sentences.txt"), encoding="utf-8") as f:
        sentences = [line.strip() for line in f if line.strip()]
    rng = random.Random(args.seed)
    items = [(s, random_voice(rng)) for _ in range(args.repeats) for s in sentences]
    rng.shuffle(items)
    os.makedirs(args.out, exist_ok=True)
    for n, start in enumerate(range(0, len(items), args.shard_size)):
        path = os.path.join(args.out, f"shard-{args.seed:02d}-{n:04d}.npz")
        if os.path.exists(path):
            continue
        make_shard(path, items[start:start + args.shard_size], args.jobs)
        print(f"wrote {path}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
