"""Accuracy of the speech model on four held-out sets, beside another model file on the same clips.

  everyday   held-out everyday sentences (data/everyday_heldout.txt, then
             bench/everyday_sentences.txt) spoken by espeak-ng voices in turn
  voice      the same sentences spoken by the held-out voice family (Festival's ked diphone voice,
             16 kHz and 8 kHz), which no training or validation clip uses
  pauses     files of 2-4 held-out sentences separated by pauses of 0.3-3 s (half of them with a
             quiet noise floor); also the share of sentence boundaries kept: a boundary is kept when
             the last word of one sentence and the first of the next appear
             in the text as two tokens (not glued into one, neither of them lost)
  noise      clips of noise only (coloured noise, hum, clicks, babble of held-out clips,
             near-silence) at levels from quiet to clipped: words written per minute (goal: none)

Each clip is transcribed by a separate run of the worker on one core:
  zelvar-asr-mac transcribe-file --engine gguf --model-dir DIR clip.wav
The clips are made once (deterministically) under speech-model/work/bench/ and reused.

Usage: /usr/bin/python3 speech-model/bench/suite.py [--model-dir DIR] [--baseline-dir DIR]
       [--build build] [--count 120]
--baseline-dir (e.g. the previous model.gguf taken from git) adds its figures beside.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "pipeline"))
from augment import noise_only  # noqa: E402
from frontend import PCM_SCALE, SAMPLE_RATE  # noqa: E402
from metrics import error_counts  # noqa: E402
from synth import fixed_voice, read_wav, synthesise_many, write_wav  # noqa: E402

ESPEAK_VOICES = ["en-us", "en-gb+f3", "en-us+m3", "en-gb-scotland", "en-029+f2", "en-gb-x-rp+m5", "en-us-nyc+klatt",
                 "en-gb+f4"]


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def heldout_sentences(count):
    """The held-out everyday sentences: the generated list first, the hand-written 40 after."""
    made = read_lines(os.path.join(ROOT, "data", "everyday_heldout.txt"))
    written = read_lines(os.path.join(HERE, "everyday_sentences.txt"))
    return made[: max(0, count - len(written))] + written

def pause_and_noise_files(rng, directory, sentences, audio):
    """Writes thirty files of two to four of the sentences spoken one after another with pauses
    of 0.3-3 s (every other one under a noise floor 35 dB below the speech), then thirty files of
    noise alone, 3-10 s; yields (set, path, the sentences in the file) for each."""
    at = 0
    for n in range(30):
        k = int(rng.integers(2, 5))
        chosen = [(at + i) % len(sentences) for i in range(k)]
        at += k
        parts = []
        for i, c in enumerate(chosen):
            if i:
                parts.append(np.zeros(int(rng.uniform(0.3, 3.0) * SAMPLE_RATE)))
            parts.append(audio[c].astype(np.float64))
        x = np.concatenate(parts)
        if n % 2:
            x += rng.standard_normal(len(x)) * np.sqrt(np.mean(x ** 2)) * 10.0 ** (-35.0 / 20.0)
        path = os.path.join(directory, f"pauses-{n:03d}.wav")
        write_wav(path, np.clip(np.round(x), -32768, 32767).astype(np.int16))
        yield "pauses", path, [sentences[c] for c in chosen]
    for n in range(30):
        x = noise_only(rng, rng.uniform(3.0, 10.0), audio)
        path = os.path.join(directory, f"noise-{n:03d}.wav")
        write_wav(path, np.clip(np.round(x * PCM_SCALE), -32768, 32767).astype(np.int16))
        yield "noise", path, []


def espeak_spec(n):
    return fixed_voice("espeak-ng", "espeak", ESPEAK_VOICES[n % len(ESPEAK_VOICES)], speed=140 + (n * 17) % 70,
                       pitch=30 + (n * 13) % 40)


def make_clips(directory, count):
    """Writes the clips and clips.tsv (set, file, reference, its sentences joined by "|") once."""
    index = os.path.join(directory, "clips.tsv")
    if os.path.exists(index):
        return
    os.makedirs(directory, exist_ok=True)
    sentences = heldout_sentences(count)
    rows = []
    everyday = synthesise_many([(s, espeak_spec(n)) for n, s in enumerate(sentences)], jobs=2)
    ked = synthesise_many([(s, fixed_voice("ked", "festival", "ked_diphone", n % 2 == 1)) for n, s in enumerate(sentences)],
                          jobs=2)
    for name, audio in (("everyday", everyday), ("voice", ked)):
        for n, (s, pcm) in enumerate(zip(sentences, audio)):
            path = os.path.join(directory, f"{name}-{n:03d}.wav")
            write_wav(path, pcm)
            rows.append((name, path, s, s))
    for name, path, parts in pause_and_noise_files(np.random.default_rng(11), directory, sentences, everyday):
        rows.append((name, path, " ".join(parts), "|".join(parts)))
    with open(index + ".tmp", "w", encoding="utf-8") as f:
        f.writelines(f"{a}\t{b}\t{c}\t{d}\n" for a, b, c, d in rows)
    os.replace(index + ".tmp", index)


def transcribe(worker, model_dir, path):
    out = subprocess.run(["taskset", "-c", "0", worker, "transcribe-file", "--engine", "gguf", "--model-dir", model_dir,
                          path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def boundaries_kept(reference_sentences, hypothesis):
    """For each boundary between two sentences: True when the last word before it and the first
    word after it both appear in the hypothesis (characters aligned by a character-level edit
    alignment) as different tokens; False when they are glued into one token or one is missing."""
    reference = " ".join(reference_sentences)
    boundary_at, at = [], 0
    for s in reference_sentences[:-1]:
        at += len(s)
        boundary_at.append(at)
        at += 1
    n, m = len(reference), len(hypothesis)
    d = np.zeros((n + 1, m + 1), dtype=np.int32)
    d[:, 0] = np.arange(n + 1)
    d[0, :] = np.arange(m + 1)
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i, j] = min(d[i - 1, j] + 1, d[i, j - 1] + 1, d[i - 1, j - 1] + (reference[i - 1] != hypothesis[j - 1]))
    aligned = {}
    i, j = n, m
    while i > 0 and j > 0:
        if d[i, j] == d[i - 1, j - 1] + (reference[i - 1] != hypothesis[j - 1]):
            aligned[i - 1] = j - 1
            i, j = i - 1, j - 1
        elif d[i, j] == d[i - 1, j] + 1:
            i -= 1
        else:
            j -= 1
    token_of = np.cumsum([c == " " for c in hypothesis])  # token number of each hypothesis character
    kept = []
    for b in boundary_at:
        left_start = reference.rfind(" ", 0, b) + 1
        right_end = reference.find(" ", b + 1)
        right_end = n if right_end < 0 else right_end
        left = [aligned[k] for k in range(left_start, b) if k in aligned and hypothesis[aligned[k]] != " "]
        right = [aligned[k] for k in range(b + 1, right_end) if k in aligned and hypothesis[aligned[k]] != " "]
        kept.append(bool(left and right and token_of[max(left)] != token_of[min(right)]))
    return kept


def evaluate(worker, model_dir, rows):
    figures = {}
    for name in ("everyday", "voice", "pauses", "noise"):
        totals = np.zeros(4)
        kept = boundaries = 0
        noise_words = noise_seconds = 0.0
        audio_ms = engine_ms = 0
        for set_name, path, reference, parts in rows:
            if set_name != name:
                continue
            result = transcribe(worker, model_dir, path)
            audio_ms += result["audioMs"]
            engine_ms += result["ms"]
            text = result["text"].strip()
            if name == "noise":
                noise_words += len(text.split())
                noise_seconds += result["audioMs"] / 1000.0
                continue
            totals += error_counts(reference, text)
            if name == "pauses":
                flags = boundaries_kept(parts.split("|"), text)
                kept += sum(flags)
                boundaries += len(flags)
        f = {"rtf": audio_ms / max(engine_ms, 1)}
        if name == "noise":
            f["wpm"] = noise_words / (noise_seconds / 60.0)
            f["empty"] = noise_words == 0
        else:
            f["cer"] = 100.0 * totals[0] / totals[1]
            f["wer"] = 100.0 * totals[2] / totals[3]
        if name == "pauses":
            f["kept"] = (kept, boundaries)
        figures[name] = f
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model-dir", default=os.environ.get("MODEL_DIR", os.path.join(ROOT, "model")))
    parser.add_argument("--baseline-dir", default=os.environ.get("BASELINE_DIR"))
    parser.add_argument("--build", default=os.path.join(ROOT, "..", "build"))
    parser.add_argument("--count", type=int, default=120, help="held-out everyday sentences (the last 40 hand-written)")
    parser.add_argument("--clips", default=os.path.join(ROOT, "work", "bench"))
    args = parser.parse_args()

    worker = os.path.join(args.build, "bin", "zelvar-asr-mac")
    if not os.access(worker, os.X_OK):
        sys.exit(f"worker not built: {worker}")
    directory = os.path.join(args.clips, str(args.count))
    make_clips(directory, args.count)
    rows = []
    with open(os.path.join(directory, "clips.tsv"), encoding="utf-8") as f:
        for line in f:
            rows.append(tuple(line.rstrip("\n").split("\t")))

    models = [("model", args.model_dir)] + ([("baseline", args.baseline_dir)] if args.baseline_dir else [])
    results = {label: evaluate(worker, d, rows) for label, d in models}
    counts = {name: sum(1 for r in rows if r[0] == name) for name in ("everyday", "voice", "pauses", "noise")}
    header = "| set | measure | " + " | ".join(f"{label} ({d})" for label, d in models) + " |"
    print(header)
    print("|---|---|" + "---|" * len(models))

    def line(set_label, measure, fmt):
        print(f"| {set_label} | {measure} | " + " | ".join(fmt(results[label]) for label, _ in models) + " |")

    line(f"everyday, espeak-ng ({counts['everyday']})", "CER", lambda r: f"{r['everyday']['cer']:.2f}%")
    line(f"everyday, espeak-ng ({counts['everyday']})", "WER", lambda r: f"{r['everyday']['wer']:.2f}%")
    line(f"held-out voice ked ({counts['voice']})", "CER", lambda r: f"{r['voice']['cer']:.2f}%")
    line(f"held-out voice ked ({counts['voice']})", "WER", lambda r: f"{r['voice']['wer']:.2f}%")
    line(f"pauses ({counts['pauses']} files)", "CER", lambda r: f"{r['pauses']['cer']:.2f}%")
    line(f"pauses ({counts['pauses']} files)", "WER", lambda r: f"{r['pauses']['wer']:.2f}%")
    line(f"pauses ({counts['pauses']} files)", "boundaries kept",
         lambda r: f"{r['pauses']['kept'][0]}/{r['pauses']['kept'][1]} "
                   f"({100.0 * r['pauses']['kept'][0] / max(r['pauses']['kept'][1], 1):.0f}%)")
    line(f"noise only ({counts['noise']})", "words per minute", lambda r: f"{r['noise']['wpm']:.1f}")
    line("all", "real-time factor (one core)", lambda r: f"{np.mean([r[k]['rtf'] for k in r]):.0f}x")


if __name__ == "__main__":
    main()
