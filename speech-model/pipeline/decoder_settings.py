"""Chooses the decoder settings of a model file (ctc.decoder.pause_frames,
ctc.decoder.min_word_confidence and ctc.decoder.min_text_confidence, see
transcribe-engine/README.md) on validation clips.

The clips are made once under work/decoder-valid/ from the validation sentences
(work/text/valid.txt, which no training clip and no benchmark uses), spoken by training voices:
  speech  single sentences
  pauses  files of 2-4 sentences separated by pauses of 0.3-3 s (half with a quiet noise floor)
  noise   clips of noise only (the kinds of augment.py, babble made of the validation clips)
For each setting the model file is copied with the keys set, every clip is transcribed by the
worker on one core, and the figures are printed: character and word error rates, sentence
boundaries kept (as bench/suite.py counts them) and words per minute of noise.

Usage: /usr/bin/python3 pipeline/decoder_settings.py MODEL_FILE [--pause 0,8,12] [--confidence 0,0.5]
       [--text-confidence 0,0.5] [--lm-weight 0.3,0.5] [--bonus 0,1] [--beam 16,32] [--core 0] [--build build]
Every combination of the values is tried (0: off). --lm-weight, --bonus and --beam replace the word
section's search settings (ctc.lm.weight, ctc.lm.word_bonus, ctc.lm.beam); left out, the file's stay.
"""
import argparse
import itertools
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
from metrics import error_counts  # noqa: E402
from suite import boundaries_kept, pause_and_noise_files  # noqa: E402
from synth import ROOT, fixed_voice, synthesise_many, write_wav  # noqa: E402
from word_lm import set_decoder_keys  # noqa: E402

# Training voices, other variants and speeds than the benchmark's.
VOICES = [fixed_voice("espeak-ng", "espeak", v, speed=s, pitch=p) for v, s, p in
          [("en-us+f2", 150, 45), ("en-gb+m2", 175, 35), ("en-gb-x-rp+f5", 135, 60), ("en-us-nyc+m4", 200, 40),
           ("en-029+m1", 160, 55), ("en-gb-scotland+f1", 185, 50)]]
VOICES += [fixed_voice("awb", "flite", "awb"), fixed_voice("slt", "flite", "slt"), fixed_voice("rms", "flite", "rms"),
           fixed_voice("kal", "flite", "kal16")]


def make_clips(directory, count=60):
    index = os.path.join(directory, "clips.tsv")
    if os.path.exists(index):
        return
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(ROOT, "work", "text", "valid.txt"), encoding="utf-8") as f:
        sentences = [line.strip() for line in f if line.strip()]
    # train.py's validation set speaks the same sentences with other voices (or none of them changed).
    sentences = sentences[-count:]
    audio = synthesise_many([(s, VOICES[n % len(VOICES)]) for n, s in enumerate(sentences)], jobs=1)
    rows = []
    for n, (s, pcm) in enumerate(zip(sentences, audio)):
        path = os.path.join(directory, f"speech-{n:03d}.wav")
        write_wav(path, pcm)
        rows.append(("speech", path, s))
    for name, path, parts in pause_and_noise_files(np.random.default_rng(23), directory, sentences, audio):
        rows.append((name, path, "|".join(parts)))
    with open(index + ".tmp", "w", encoding="utf-8") as f:
        f.writelines(f"{a}\t{b}\t{c}\n" for a, b, c in rows)
    os.replace(index + ".tmp", index)


def figures(worker, model_dir, rows, core=0):
    totals = {"speech": np.zeros(4), "pauses": np.zeros(4)}
    kept = boundaries = 0
    noise_words = noise_seconds = 0.0
    for kind, path, reference in rows:
        out = subprocess.run(["taskset", "-c", str(core), worker, "transcribe-file", "--engine", "gguf", "--model-dir",
                              model_dir, path], check=True, capture_output=True, text=True)
        result = json.loads(out.stdout)
        text = result["text"].strip()
        if kind == "noise":
            noise_words += len(text.split())
            noise_seconds += result["audioMs"] / 1000.0
            continue
        parts = reference.split("|")
        totals[kind] += error_counts(" ".join(parts), text)
        if kind == "pauses":
            flags = boundaries_kept(parts, text)
            kept += sum(flags)
            boundaries += len(flags)
    return (100.0 * totals["speech"][0] / totals["speech"][1], 100.0 * totals["speech"][2] / totals["speech"][3],
            100.0 * totals["pauses"][0] / totals["pauses"][1], kept, boundaries,
            noise_words / (noise_seconds / 60.0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--pause", default="0,8,12,16")
    parser.add_argument("--confidence", default="0")
    parser.add_argument("--text-confidence", default="0")
    parser.add_argument("--lm-weight", default="")
    parser.add_argument("--bonus", default="")
    parser.add_argument("--beam", default="")
    parser.add_argument("--core", type=int, default=0, help="the one core the worker runs on")
    parser.add_argument("--build", default=os.path.join(ROOT, "..", "build"))
    parser.add_argument("--clips", default=os.path.join(ROOT, "work", "decoder-valid"))
    args = parser.parse_args()
    worker = os.path.join(args.build, "bin", "zelvar-asr-mac")
    make_clips(args.clips)
    with open(os.path.join(args.clips, "clips.tsv"), encoding="utf-8") as f:
        rows = [tuple(line.rstrip("\n").split("\t")) for line in f]
    search = [(name, [cast(v) for v in getattr(args, option).split(",")] if getattr(args, option) else [None])
              for name, option, cast in [("weight", "lm_weight", float), ("bonus", "bonus", float),
                                         ("beam", "beam", int)]]
    print("| pause frames | min. word confidence | min. text confidence | LM weight | word bonus | beam | speech CER "
          "| speech WER | pauses CER | boundaries kept | noise words/min |", flush=True)
    print("|---|---|---|---|---|---|---|---|---|---|---|", flush=True)
    settings = itertools.product([int(v) for v in args.pause.split(",")],
                                 [float(v) for v in args.confidence.split(",")],
                                 [float(v) for v in args.text_confidence.split(",")],
                                 *[values for _, values in search])
    with tempfile.TemporaryDirectory() as tmp:
        for pause, confidence, text_confidence, *lm_values in settings:
            lm = {name: value for (name, _), value in zip(search, lm_values) if value is not None}
            set_decoder_keys(args.model, os.path.join(tmp, "model.gguf"), pause, confidence, text_confidence, lm)
            cer, wer, pauses_cer, kept, boundaries, wpm = figures(worker, tmp, rows, args.core)
            shown = " | ".join("file's" if value is None else f"{value:g}" for value in lm_values)
            print(f"| {pause} | {confidence:g} | {text_confidence:g} | {shown} | {cer:.2f}% | {wer:.2f}% | "
                  f"{pauses_cer:.2f}% | {kept}/{boundaries} ({100.0 * kept / max(boundaries, 1):.0f}%) | "
                  f"{wpm:.1f} |", flush=True)


if __name__ == "__main__":
    main()
