"""Trains the acoustic model with CTC on the synthesised corpus (work/corpus2/*.npz).

Each batch mixes single sentences, clips of two or three sentences separated by pauses of
0.3-3 s (transcript: the sentences joined by single spaces) and clips of noise or near-silence
whose transcript is empty; every example is changed on the fly (augment.py).

Checkpoints go to work/ckpt/: last.pt every few hundred steps and best.pt whenever the error on
the validation set (never used for training, nor part of any held-out list, spoken by training
voices only) improves. --init-gguf starts from the weights of a model file (the shipped one).
"""
import argparse
import ctypes
import datetime
import functools
import glob
import os
import queue
import signal
import random
import socket
import struct
import sys
import threading
import time
import zipfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from adversary import SpeakerAdversary, speaker_label  # noqa: E402
from augment import augment, joined, mask_features, noise_only  # noqa: E402
from frontend import PCM_SCALE  # noqa: E402
from metrics import error_counts  # noqa: E402
from model import AcousticModel, encode, from_gguf, greedy_decode, grow_convs, grow_gru, model_for_state  # noqa: E402
from synth import ROOT, VOICES, fixed_voice, synthesise_many  # noqa: E402

WORK = os.path.join(ROOT, "work")


def stored_array(path, name):
    """The array `name` of an .npz file, memory-mapped when the file stores it uncompressed (as
    np.savez does), so that the clips stay in the page cache, shared by every process reading the
    shard, instead of each process holding its own copy. A compressed member is read into memory."""
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name + ".npy")
        if info.compress_type != zipfile.ZIP_STORED:
            with archive.open(info) as f:
                return np.lib.format.read_array(f)
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
        if header[:4] != b"PK\x03\x04":
            raise ValueError(f"{path}: bad local header for {name}")
        name_length, extra_length = struct.unpack("<HH", header[26:30])
        f.seek(info.header_offset + 30 + name_length + extra_length)
        reader = {(1, 0): np.lib.format.read_array_header_1_0,
                  (2, 0): np.lib.format.read_array_header_2_0}.get(np.lib.format.read_magic(f))
        shape, fortran, dtype = reader(f) if reader else ((), True, None)
        offset = f.tell()
    if reader is None or dtype.hasobject or fortran:
        with np.load(path) as data:
            return data[name]
    if offset + dtype.itemsize * int(np.prod(shape)) > info.header_offset + 30 + name_length + extra_length + \
            info.file_size:
        raise ValueError(f"{path}: {name} is truncated")
    return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape)


class Corpus:
    def __init__(self, directory):
        self.directory = directory
        self.loaded = set()
        self.audio, self.texts = [], []
        # The voice family of each clip (the first part of its voice's name).
        self.families = []
        # Indices of the clips that speak one of the old grammar's training sentences, and of the others.
        self.grammar, self.other = [], []
        with open(os.path.join(ROOT, "data", "train_sentences.txt"), encoding="utf-8") as f:
            self.grammar_sentences = {line.strip() for line in f if line.strip()}

    def refresh(self):
        for path in sorted(glob.glob(os.path.join(self.directory, "*.npz"))):
            if path in self.loaded or path.endswith(".tmp.npz"):
                continue
            with np.load(path) as data:
                texts, lengths = data["texts"], data["lengths"]
                voices = data["voices"] if "voices" in data.files else [""] * len(texts)
            audio = stored_array(path, "audio")
            offsets = np.concatenate([[0], np.cumsum(lengths)])
            # The batch thread draws indices below len(self.audio) while this runs: the texts
            # go in first, so every index it can draw has its text.
            first = len(self.texts)
            self.families.extend(str(voice).split("/")[0] for voice in voices)
            self.texts.extend(str(text) for text in texts)
            self.audio.extend(audio[offsets[i]:offsets[i + 1]] for i in range(len(texts)))
            for i, text in enumerate(texts):
                (self.grammar if str(text) in self.grammar_sentences else self.other).append(first + i)
            self.loaded.add(path)
        return len(self.texts)


def make_batch(items):
    lengths = [len(a) for a, _ in items]
    samples = torch.zeros(len(items), max(lengths))
    for i, (a, _) in enumerate(items):
        samples[i, : len(a)] = torch.from_numpy(a)
    targets = [encode(t) for _, t in items]
    return samples, lengths, torch.tensor(sum(targets, []), dtype=torch.long), torch.tensor([len(t) for t in targets])


def validation_set():
    """Everyday validation sentences (work/text/valid.txt) and some of the grammar's, spoken by
    the training voices in turn without variation; half clean, half changed like training data;
    plus joined clips with pauses and noise-only clips. Returns the items and the group of each
    (everyday, grammar, joined, noise)."""
    path = os.path.join(WORK, "valid2.npz")
    with open(os.path.join(WORK, "text", "valid.txt"), encoding="utf-8") as f:
        sentences = [line.strip() for line in f if line.strip()][:200]
    everyday_count = len(sentences)
    with open(os.path.join(ROOT, "data", "valid_sentences.txt"), encoding="utf-8") as f:
        sentences += [line.strip() for line in f if line.strip()][:60]
    voices = [fixed_voice(family, engine, voice, narrow) for family, engine, voice, narrow, share in VOICES
              if share > 0 and engine not in ("espeak", "festival-mapped")]
    voices += [fixed_voice("espeak-ng", "espeak", v, speed=150 + 15 * i, pitch=30 + 10 * i)
               for i, v in enumerate(["en-gb+f3", "en-us+m3", "en-gb-scotland+f2", "en-029+klatt"])]
    if not os.path.exists(path):
        audio = synthesise_many([(s, voices[i % len(voices)]) for i, s in enumerate(sentences)], jobs=2)
        np.savez(path, audio=np.concatenate(audio), lengths=np.array([len(a) for a in audio]))
    with np.load(path) as data:
        audio, lengths = data["audio"], data["lengths"]
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    clips = [audio[offsets[i]:offsets[i + 1]] for i in range(len(sentences))]
    rng = np.random.default_rng(5)
    items, groups = [], []
    for i, s in enumerate(sentences):
        items.append((augment(rng, clips[i], clips) if i % 2 else (clips[i].astype(np.float32) / PCM_SCALE), s))
        groups.append("everyday" if i < everyday_count else "grammar")
    for i in range(0, 40, 2):
        items.append((augment(rng, joined(rng, clips[i:i + 2]), clips), sentences[i] + " " + sentences[i + 1]))
        groups.append("joined")
    for i in range(20):
        items.append((noise_only(rng, rng.uniform(1.0, 6.0), clips), ""))
        groups.append("noise")
    return items, groups


def evaluate(model, items, groups):
    """(CER, WER, {group: CER}) of greedy decoding; the noise group's figure is characters
    written per noise-only clip, since its reference is empty."""
    model.eval()
    totals = {g: np.zeros(4) for g in groups}
    with torch.no_grad():
        for start in range(0, len(items), 25):
            samples, lengths, _, _ = make_batch(items[start:start + 25])
            logits, frames = model(samples, lengths)
            for i in range(len(lengths)):
                totals[groups[start + i]] += error_counts(items[start + i][1], greedy_decode(logits[i, : frames[i]]))
    model.train()
    all_ = sum(totals.values())
    per_group = {g: t[0] / t[1] if t[1] else t[0] / groups.count(g) for g, t in totals.items()}
    return all_[0] / all_[1], all_[2] / all_[3], per_group


def feature_statistics(corpus, count=400):
    rng = np.random.default_rng(3)
    fe = AcousticModel().front_end
    feats = []
    for i in rng.choice(len(corpus.audio), size=min(count, len(corpus.audio)), replace=False):
        with torch.no_grad():
            feats.append(fe.log_mel(torch.from_numpy(augment(rng, corpus.audio[i]))[None])[0])
    feats = torch.cat(feats)
    return feats.mean(0), 1.0 / (feats.std(0) + 1e-5)


def recipe(rng, corpus, args):
    """(length estimate, clip indices or None for a noise-only clip of that length)."""
    r = rng.random()
    if r < args.empty:
        n = int(rng.uniform(0.5, 8.0) * 16000)
        return n, None
    count = rng.integers(2, 4) if r < args.empty + args.joined else 1
    if args.grammar is not None and corpus.grammar and corpus.other:
        # Each clip speaks one of the grammar's sentences with probability --grammar.
        chosen = [corpus.grammar[rng.integers(len(corpus.grammar))] if rng.random() < args.grammar
                  else corpus.other[rng.integers(len(corpus.other))] for _ in range(count)]
    else:
        chosen = list(rng.integers(0, len(corpus.audio), size=count))
    return sum(len(corpus.audio[i]) for i in chosen) + (count - 1) * 26400, chosen


def example(rng, corpus, recipe_, warp=0.0, shape=0.0, narrow=0.0):
    length, chosen = recipe_
    others = [corpus.audio[i] for i in rng.integers(0, len(corpus.audio), size=8)]
    if chosen is None:
        return noise_only(rng, length / 16000.0, others), ""
    if len(chosen) == 1:
        return augment(rng, corpus.audio[chosen[0]], others, warp, shape, narrow), corpus.texts[chosen[0]]
    pcm = joined(rng, [corpus.audio[i] for i in chosen])
    return augment(rng, pcm, others, warp, shape, narrow), " ".join(corpus.texts[i] for i in chosen)


def ctc_loss(log_probs, targets, frames, target_lengths):
    """CTC loss per character, averaged over the batch. An empty transcript (a noise-only clip)
    counts as many characters as would fit in its frames (about one per four), so its loss
    weighs like a sentence's instead of outweighing the whole batch."""
    losses = torch.nn.functional.ctc_loss(log_probs, targets, frames, target_lengths, blank=0, reduction="none",
                                          zero_infinity=True)
    weight = torch.where(target_lengths > 0, target_lengths.float(), torch.clamp(frames.float() / 4.0, min=1.0))
    return (losses / weight).mean()


def prepare_batches(rng, corpus, args, out):
    round_ = 0
    while True:
        # Items of similar length together: draw a pool, sort it, cut it into batches.
        pool = [recipe(rng, corpus, args) for _ in range(args.batch * 8)]
        pool = sorted(pool, key=lambda r: r[0])
        # At most --batch items and --batch-seconds of padded audio per batch: long batches are
        # disproportionately slow on the CPU.
        batches, current = [], []
        for r in pool:
            if current and (len(current) >= args.batch or (len(current) + 1) * r[0] > args.batch_seconds * 16000):
                batches.append(current)
                current = []
            current.append(r)
        batches.append(current)
        random.Random(round_).shuffle(batches)
        round_ += 1
        for chosen in batches:
            speakers = torch.tensor([speaker_label([corpus.families[i] for i in r[1] or ()]) for r in chosen])
            out.put((*make_batch([example(rng, corpus, r, args.formant_warp, args.warp_shape, args.narrow)
                                 for r in chosen]),
                     speakers))


def _average_gradients(module, world):
    """Averages the gradients of a module outside the data-parallel network over the processes (a
    parameter the step did not reach counts as a zero gradient)."""
    for p in module.parameters():
        if p.grad is None:
            p.grad = torch.zeros_like(p)
        if world > 1:
            torch.distributed.all_reduce(p.grad)
            p.grad /= world


def timed_lr(peak, fraction):
    """Warm-up over the first 3% of the budget, then a cosine decay to 2% of the peak."""
    if fraction < 0.03:
        return peak * max(fraction / 0.03, 0.05)
    fraction = min(1.0, (fraction - 0.03) / 0.97)
    return peak * (0.02 + 0.98 * 0.5 * (1.0 + np.cos(np.pi * fraction)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=20000)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--batch-seconds", type=float, default=100.0)
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--threads", type=int, default=4, help="threads of each training process")
    parser.add_argument("--procs", type=int, default=1,
                        help="training processes, each with its own batches of --batch clips; their gradients "
                             "are averaged every step (data parallel), so a step learns from procs x batch clips")
    parser.add_argument("--minutes", type=float, default=0.0,
                        help="wall-clock budget: the learning rate follows elapsed time instead of steps and "
                             "training stops when the budget is spent")
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--init", help="start from the weights (and feature statistics) of this checkpoint")
    parser.add_argument("--init-gguf", help="start from the weights (and feature statistics) of this model file")
    parser.add_argument("--grow-gru", type=int,
                        help="with --init or --init-gguf: widen the GRU to this many units per direction, "
                             "keeping what the network computes (model.grow_gru)")
    parser.add_argument("--grow-convs", type=int, metavar="CHANNELS",
                        help="with --init or --init-gguf: widen every convolution to this many channels, "
                             "keeping what the network computes (model.grow_convs)")
    parser.add_argument("--conv-layers", type=int,
                        help="with --grow-convs: add convolutions, each starting as the identity, up to this many")
    parser.add_argument("--formant-warp", type=float, default=0.0, metavar="SHARE",
                        help="share of the speech clips whose formants move with their pitch kept "
                             "(augment.formant_warp, factors 0.85-1.18)")
    parser.add_argument("--warp-shape", type=float, default=0.0, metavar="SHARE",
                        help="share of the warped clips whose warp is uneven, the upper formants "
                             "moving by a factor of their own, with a spectral tilt "
                             "(augment.warp_map, augment.tilt_gain)")
    parser.add_argument("--narrow", type=float, default=0.0, metavar="SHARE",
                        help="share of the speech clips band-limited last as by an 8 kHz channel "
                             "(augment.NARROW_HZ)")
    parser.add_argument("--corpus", default=os.path.join(WORK, "corpus2"))
    parser.add_argument("--joined", type=float, default=0.15, help="share of clips of several sentences")
    parser.add_argument("--empty", type=float, default=0.05, help="share of noise-only clips")
    parser.add_argument("--grammar", type=float,
                        help="share of the clips drawn from those speaking the old grammar's sentences "
                             "(default: as often as the corpus holds them)")
    parser.add_argument("--mask-features", action="store_true",
                        help="mask 2 random ranges of up to 6 mel bands and 2 stretches of up to 20 frames (at "
                             "most 10%% of the clip) of each training example's normalised features "
                             "(augment.mask_features); not in validation")
    parser.add_argument("--speaker-adversary", type=float, default=0.0, metavar="WEIGHT",
                        help="train a classifier of the voice family behind a gradient reversal on the GRU's "
                             "outputs, its gradient reaching the network reversed and scaled by WEIGHT "
                             "(adversary.py); 0: none")
    parser.add_argument("--keep-every", type=int, default=500, help="keep a checkpoint every so many steps")
    parser.add_argument("--ckpt", default=os.path.join(WORK, "ckpt"))
    args = parser.parse_args()

    if (args.grow_gru or args.grow_convs) and not (args.init or args.init_gguf):
        parser.error("--grow-gru and --grow-convs need --init or --init-gguf")
    if args.conv_layers and not args.grow_convs:
        parser.error("--conv-layers needs --grow-convs")
    if args.procs < 1:
        parser.error("--procs must be at least 1")
    os.makedirs(args.ckpt, exist_ok=True)
    if args.procs == 1:
        train(0, 1, None, args)
        return
    # Most of a step's work (the GRU's time steps) runs on one thread whatever --threads says, so
    # more cores are used by more processes, each on its own batches.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    torch.multiprocessing.spawn(train, args=(args.procs, port, args), nprocs=args.procs)


def _stream(seed, rank):
    """The random stream of a process: rank 0 draws what a single process draws."""
    return np.random.default_rng(seed if rank == 0 else [*np.atleast_1d(seed).tolist(), 1000 + rank])


def train(rank, world, port, args):
    """One training process: rank 0 of `world` validates, keeps the checkpoints and decides the
    learning rate and the end (from its clock), which the others receive every step."""
    if world > 1:
        # The processes end with the one that started them, so that a stopped run leaves none
        # spinning behind (PR_SET_PDEATHSIG).
        parent = os.getppid()
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)
        if os.getppid() != parent:
            return
    torch.set_num_threads(args.threads)
    # Denormal floats make the backward pass very slow on the CPU, and so do oneDNN's
    # convolutions on long batches; the plain kernels are fast for this small network.
    torch.set_flush_denormal(True)
    torch.backends.mkldnn.enabled = False
    torch.manual_seed(0)
    if world > 1:
        torch.distributed.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank,
                                             world_size=world, timeout=datetime.timedelta(hours=2))
    corpus = Corpus(args.corpus)
    while corpus.refresh() < 400:
        time.sleep(10)
    if rank == 0:
        valid, valid_groups = validation_set()

    resume = os.path.join(args.ckpt, "last.pt") if args.resume and os.path.exists(
        os.path.join(args.ckpt, "last.pt")) else None
    state = torch.load(resume) if resume else None
    if state:
        model = model_for_state(state["model"])
    elif args.init:
        weights = torch.load(args.init)["model"]
        model = model_for_state(weights)
        model.load_state_dict(weights)
    elif args.init_gguf:
        model = from_gguf(args.init_gguf)
    else:
        model = AcousticModel()
        mean, istd = feature_statistics(corpus)
        model.front_end.mean.copy_(mean)
        model.front_end.istd.copy_(istd)
    if not state and args.grow_convs:
        model = grow_convs(model, args.grow_convs, args.conv_layers)
    if not state and args.grow_gru:
        model = grow_gru(model, args.grow_gru)
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-2)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimiser, max_lr=args.lr, total_steps=args.steps, pct_start=0.05)
    step, best = 0, float("inf")
    started = time.time()
    if state:
        model.load_state_dict(state["model"])
        optimiser.load_state_dict(state["optimiser"])
        schedule.load_state_dict(state["schedule"])
        step, best = state["step"], state["best"]
        # The wall-clock budget counts from the first start, so a resumed run (e.g. with more
        # threads) keeps the learning-rate schedule.
        started = state.get("started", started)
    adversary = None
    if args.speaker_adversary:
        # Made before each process seeds its own stream (below), so all start with one classifier.
        adversary = SpeakerAdversary(model.output.in_features, args.speaker_adversary)
        adversary_optimiser = torch.optim.AdamW(adversary.parameters(), lr=1e-3, weight_decay=1e-2)
        if state and "adversary" in state:
            adversary.load_state_dict(state["adversary"])
            adversary_optimiser.load_state_dict(state["adversary_optimiser"])
        # The GRU's outputs as the output layer receives them, in training.
        gru_outputs = {}
        model.output.register_forward_hook(
            lambda module, inputs, result: gru_outputs.update(x=inputs[0]) if module.training else None)
        adversary_figures = []
    # Every process starts from the same weights; from here on their dropout differs.
    network = torch.nn.parallel.DistributedDataParallel(model) if world > 1 else model
    torch.manual_seed(rank)

    if args.mask_features:
        # Another stream than the batch thread's, so the examples drawn are those of a run without it.
        model.feature_mask = functools.partial(mask_features, _stream([step, 2], rank))
    losses = []
    model.train()
    # The examples are made in a second thread while the network trains (numpy's FFTs release
    # the interpreter lock).
    prepared = queue.Queue(maxsize=4)
    threading.Thread(target=prepare_batches, args=(_stream(step + 1, rank), corpus, args, prepared),
                     daemon=True).start()
    while step < args.steps:
        if step % 40 == 0:  # shards still being synthesised join as they appear
            corpus.refresh()
        for _ in range(8):
            samples, lengths, targets, target_lengths, speakers = prepared.get()
            logits, frames = network(samples, lengths)
            log_probs = torch.log_softmax(logits, dim=-1).transpose(0, 1)
            loss = ctc_loss(log_probs, targets, frames, target_lengths)
            optimiser.zero_grad()
            total = loss
            if adversary:
                adversary_optimiser.zero_grad()
                adversary_loss, guessed = adversary(gru_outputs.pop("x"), frames, speakers)
                if adversary_loss is not None:
                    total = loss + adversary_loss
                    adversary_figures.append((adversary_loss.item(), guessed))
            total.backward()
            if adversary:
                _average_gradients(adversary, world)
                adversary_optimiser.step()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
            # [share of the budget spent, out of time], as rank 0 sees them.
            clock = torch.tensor([(time.time() - started) / (60.0 * args.minutes) if args.minutes else 0.0, 0.0])
            clock[1] = float(bool(args.minutes) and clock[0] > 1.0)
            if world > 1:
                torch.distributed.broadcast(clock, 0)
            if args.minutes:
                for group in optimiser.param_groups:
                    group["lr"] = timed_lr(args.lr, float(clock[0]))
            optimiser.step()
            if not args.minutes:
                schedule.step()
            step += 1
            losses.append(loss.item())
            if rank == 0 and step % 50 == 0:
                print(f"step {step} loss {np.mean(losses[-50:]):.3f} lr {optimiser.param_groups[0]['lr']:.2e} "
                      f"corpus {len(corpus.texts)} {time.time() - started:.0f}s"
                      + (" adversary loss {:.3f} guessed {:.3f}".format(*np.mean(adversary_figures[-50:], axis=0))
                         if adversary and adversary_figures else ""), flush=True)
            if clock[1]:
                args.steps = step
            if rank == 0 and (step % 250 == 0 or step == args.steps):
                cer, wer, per_group = evaluate(model, valid, valid_groups)
                print(f"step {step} valid cer {cer:.4f} wer {wer:.4f} "
                      + " ".join(f"{g} {v:.4f}" for g, v in per_group.items()), flush=True)
                state = {"model": model.state_dict(), "optimiser": optimiser.state_dict(),
                         "schedule": schedule.state_dict(), "step": step, "best": min(best, cer),
                         "cer": cer, "wer": wer, "started": started}
                if adversary:
                    state.update(adversary=adversary.state_dict(), adversary_optimiser=adversary_optimiser.state_dict())
                torch.save(state, os.path.join(args.ckpt, "last.tmp"))
                os.replace(os.path.join(args.ckpt, "last.tmp"), os.path.join(args.ckpt, "last.pt"))
                if args.keep_every and step % args.keep_every == 0:
                    torch.save(state, os.path.join(args.ckpt, f"step-{step:05d}.pt"))
                if cer < best:
                    best = cer
                    torch.save(state, os.path.join(args.ckpt, "best.tmp"))
                    os.replace(os.path.join(args.ckpt, "best.tmp"), os.path.join(args.ckpt, "best.pt"))
            if step >= args.steps:
                break
    if world > 1:
        torch.distributed.destroy_process_group()


if __name__ == "__main__":
    main()
