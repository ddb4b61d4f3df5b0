"""Speech synthesis with every English voice Debian's main archive offers, and English spoken by
its voices of other languages, at 16 kHz mono 16-bit.

Engines and voice families (a family is one recorded speaker, or one synthesiser's own voices):
  espeak-ng  every English accent (8) with every voice variant of espeak-ng-data/voices/!v
  kal        Festival's kal diphone voice (festvox-kallpc16k, and its 8 kHz sibling festvox-kallpc8k)
             and Flite's kal and kal16: the same recorded speaker
  slt        Festival's HTS voice (festvox-us-slt-hts) and Flite's slt: the same recorded speaker
  awb, rms   Flite's other built-in voices
  it-lp ...  Festival's voices of other languages (Italian, Czech, Finnish, Russian, Catalan,
             Hindi) speaking English through a phone mapping (mapped_voices.py): eleven more recorded
             speakers, each a family of its own
  ked        Festival's ked diphone voice (festvox-kdlpc16k, festvox-kdlpc8k): HELD OUT, never used
             for training or validation, only by the benchmark
The 8 kHz siblings conflict with the 16 kHz packages, so `apt-get download` fetches them and
their files are unpacked under work/voices/ (see the README); without them the 16 kHz voice is
used and the result band-limited to 8 kHz, which is what the 8 kHz voice delivers too.

Every clip is further varied with sox: speed (resampling, which moves pitch and formants together
like a longer or shorter vocal tract), tempo (duration only) and pitch (pitch only).

As a script: synthesises training text (work/text/train.txt from text_corpus.py, plus a share of
the grammar's training sentences) into shards of int16 audio under work/corpus/, each sentence
once with a random training voice. Shards appear one by one, so training can start on the first
ones while the rest are made.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import mapped_voices
from mapped_voices import scheme_string

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
SAMPLE_RATE = 16000
VOICES_8K = os.path.join(ROOT, "work", "voices", "usr", "share", "festival", "voices", "english")

BASE_VOICES = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc",
               "en-gb-x-gbclan", "en-gb-x-gbcwmd"]
VARIANT_DIR = "/usr/lib/x86_64-linux-gnu/espeak-ng-data/voices/!v"
FALLBACK_VARIANTS = ["f1", "f2", "f3", "f4", "f5", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "klatt", "klatt2",
                     "klatt3", "Andy", "Annie", "david", "john", "linda", "max", "michel", "paul", "robert", "steph",
                     "travis", "edward"]
HELDOUT_FAMILY = "ked"

# (family, engine, voice, 8 kHz, share of the training clips)
VOICES = [
    ("espeak-ng", "espeak", None, False, 0.40),
    ("kal", "festival", "kal_diphone", False, 0.06),
    ("kal", "festival", "kal_diphone", True, 0.04),
    ("kal", "flite", "kal", False, 0.04),
    ("kal", "flite", "kal16", False, 0.04),
    ("slt", "festival", "cmu_us_slt_arctic_hts", False, 0.12),
    ("slt", "flite", "slt", False, 0.08),
    ("awb", "flite", "awb", False, 0.11),
    ("rms", "flite", "rms", False, 0.11),
    *((family, "festival-mapped", voice, False, 0.035) for voice, (family, *_) in mapped_voices.VOICES.items()),
    ("ked", "festival", "ked_diphone", False, 0.0),
    ("ked", "festival", "ked_diphone", True, 0.0),
]


def espeak_variants():
    try:
        names = sorted(os.listdir(VARIANT_DIR))
    except OSError:
        names = FALLBACK_VARIANTS
    return [""] + ["+" + n for n in names]


VARIANTS = espeak_variants()


def voice_name(spec):
    return f"{spec['family']}/{spec['engine']}/{spec['voice']}{'-8k' if spec['narrow'] else ''}"


def random_voice(rng, families=None, perturb=True):
    """A voice and its variation: a dict with family, engine, voice, narrow, speed, pitch, tempo, warp."""
    pool = [v for v in VOICES if v[4] > 0 and (families is None or v[0] in families)]
    family, engine, voice, narrow, _ = rng.choices(pool, weights=[v[4] for v in pool])[0]
    spec = {"family": family, "engine": engine, "voice": voice, "narrow": narrow,
            "speed": 170, "pitch": 50, "tempo": 1.0, "warp": 1.0, "cents": 0}
    if engine == "espeak":
        spec["voice"] = rng.choice(BASE_VOICES) + rng.choice(VARIANTS)
        spec["speed"], spec["pitch"] = rng.randint(120, 230), rng.randint(15, 85)
    if perturb:
        if rng.random() < 0.6:
            spec["warp"] = rng.uniform(0.88, 1.12)
        if rng.random() < 0.5:
            spec["tempo"] = rng.uniform(0.8, 1.25)
        if engine != "espeak" and rng.random() < 0.5:
            spec["cents"] = rng.randint(-400, 400)
    return spec


def fixed_voice(family, engine, voice, narrow=False, speed=170, pitch=50):
    return {"family": family, "engine": engine, "voice": voice, "narrow": narrow, "speed": speed, "pitch": pitch,
            "tempo": 1.0, "warp": 1.0, "cents": 0}


def _to_pcm(wav_bytes, spec):
    effects = []
    if spec["warp"] != 1.0:
        effects += ["speed", f"{spec['warp']:.4f}"]
    if spec["tempo"] != 1.0:
        effects += ["tempo", "-s", f"{spec['tempo']:.4f}"]
    if spec["cents"]:
        effects += ["pitch", str(spec["cents"])]
    if spec["narrow"]:
        effects += ["rate", "8000"]
    effects += ["rate", str(SAMPLE_RATE)]
    sox = subprocess.run(["sox", "-V1", "-D", "-t", "wav", "-", "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-"]
                         + effects, input=wav_bytes, check=True, capture_output=True)
    return np.frombuffer(sox.stdout, dtype="<i2").astype(np.int16)


def synthesise(text, voice="en-us", speed=170, pitch=50):
    """The text spoken by an espeak-ng voice, as int16 samples at 16 kHz."""
    return synthesise_spec(text, fixed_voice("espeak-ng", "espeak", voice, speed=speed, pitch=pitch))


def synthesise_spec(text, spec):
    """One clip with an espeak-ng or Flite voice (Festival voices go through synthesise_many)."""
    if spec["engine"] == "espeak":
        wav = subprocess.run(["espeak-ng", "-v", spec["voice"], "-s", str(spec["speed"]), "-p", str(spec["pitch"]),
                              "--stdout", text], check=True, capture_output=True).stdout
    elif spec["engine"] == "flite":
        with tempfile.NamedTemporaryFile(suffix=".wav") as out:
            subprocess.run(["flite", "-voice", spec["voice"], "-t", text, "-o", out.name], check=True, capture_output=True)
            wav = out.read()
    else:
        return synthesise_many([(text, spec)])[0]
    return _to_pcm(wav, spec)


def _festival_batch(engine, voice, narrow, items):
    """Runs one Festival process for several texts in one voice; returns the WAV bytes of each
    (None for a text the voice could not speak)."""
    mapped = engine == "festival-mapped"
    with tempfile.TemporaryDirectory() as tmp:
        paths = [os.path.join(tmp, f"{i}.wav") for i in range(len(items))]
        if mapped:
            script_text = mapped_voices.batch_script(voice, [text for text, _ in items], paths)
        else:
            lines = []
            local = os.path.join(VOICES_8K, voice)
            if narrow and os.path.isdir(local):
                lines += [f"(set! {voice}_dir {scheme_string(local + '/')})",
                          f"(set! voice-locations (cons (cons '{voice} {scheme_string(local + '/')}) voice-locations))",
                          f"(load {scheme_string(os.path.join(local, 'festvox', voice + '.scm'))})"]
            lines.append(f"(voice_{voice})")
            for i, (text, _) in enumerate(items):
                lines.append(f"(set! utt (Utterance Text {scheme_string(text)}))")
                lines.append("(utt.synth utt)")
                lines.append(f"(utt.save.wave utt {scheme_string(paths[i])} 'riff)")
            script_text = "\n".join(lines) + "\n"
        script = os.path.join(tmp, "run.scm")
        with open(script, "w", encoding="utf-8") as f:
            f.write(script_text)
        # Should Festival end early on a mapped batch, the texts it spoke are kept.
        subprocess.run(["festival", "-b", script], check=not mapped, capture_output=True, timeout=600)
        out = []
        for path in paths:
            if mapped and not os.path.exists(path):
                out.append(None)
                continue
            with open(path, "rb") as f:
                out.append(f.read())
        return out


def synthesise_many(items, jobs=1, batch=40):
    """[(text, spec)] -> [int16 samples], in order. Festival texts are grouped per voice."""
    results = [None] * len(items)
    festival, single = {}, []
    for i, (text, spec) in enumerate(items):
        if spec["engine"] in ("festival", "festival-mapped"):
            festival.setdefault((spec["engine"], spec["voice"], spec["narrow"]), []).append(i)
        else:
            single.append(i)
    tasks = []
    for (engine, voice, narrow), indices in festival.items():
        for start in range(0, len(indices), batch):
            tasks.append((engine, voice, narrow, indices[start:start + batch]))
    tasks += [("single", None, None, [i]) for i in single]

    def run(task):
        engine, voice, narrow, indices = task
        if engine == "single":
            i = indices[0]
            results[i] = synthesise_spec(*items[i])
            return
        wavs = _festival_batch(engine, voice, narrow, [items[i] for i in indices])
        for i, wav in zip(indices, wavs):
            results[i] = np.zeros(0, dtype=np.int16) if wav is None else _to_pcm(wav, items[i][1])

    with ThreadPoolExecutor(jobs) as pool:
        list(pool.map(run, tasks))
    return results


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
    audio = synthesise_many(items, jobs)
    keep = [i for i, a in enumerate(audio) if len(a) > 1600]
    lengths = np.array([len(audio[i]) for i in keep], dtype=np.int64)
    np.savez(path + ".tmp.npz", audio=np.concatenate([audio[i] for i in keep]), lengths=lengths,
             texts=np.array([items[i][0] for i in keep]), voices=np.array([voice_name(items[i][1]) for i in keep]))
    os.replace(path + ".tmp.npz", path)


def training_texts(grammar_share, rng):
    with open(os.path.join(ROOT, "work", "text", "train.txt"), encoding="utf-8") as f:
        everyday = [line.strip() for line in f if line.strip()]
    with open(os.path.join(ROOT, "data", "train_sentences.txt"), encoding="utf-8") as f:
        grammar = [line.strip() for line in f if line.strip()]
    count = int(len(everyday) * grammar_share / (1.0 - grammar_share))
    # A share above what the list holds repeats sentences (each draw gets its own voice).
    chosen = rng.sample(grammar, min(count, len(grammar)))
    if count > len(grammar):
        chosen += rng.choices(grammar, k=count - len(grammar))
    return everyday + chosen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=os.path.join(ROOT, "work", "corpus2"))
    parser.add_argument("--shard-size", type=int, default=400)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--grammar-share", type=float, default=0.12,
                        help="share of the old grammar's training sentences among the texts")
    parser.add_argument("--max-words", type=int, default=18, help="longer texts are skipped (long clips)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--families", help="comma-separated voice families to draw from (default: every training family)")
    parser.add_argument("--max-clips", type=int, help="stop after so many texts")
    args = parser.parse_args()
    families = set(args.families.split(",")) if args.families else None

    rng = random.Random(args.seed)
    texts = [t for t in training_texts(args.grammar_share, rng) if len(t.split()) <= args.max_words]
    rng.shuffle(texts)
    items = [(t, random_voice(rng, families)) for t in texts[:args.max_clips]]
    assert all(spec["family"] != HELDOUT_FAMILY for _, spec in items)
    os.makedirs(args.out, exist_ok=True)
    for n, start in enumerate(range(0, len(items), args.shard_size)):
        path = os.path.join(args.out, f"shard-{args.seed:02d}-{n:04d}.npz")
        if os.path.exists(path):
            continue
        make_shard(path, items[start:start + args.shard_size], args.jobs)
        print(f"wrote {path}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
