"""Trains the two-stage canceller on echo scenes made on the fly (scenes.py) from the training
corpus (speech.py; run that first).

  OMP_WAIT_POLICY=PASSIVE nice -n 10 /usr/bin/python3 pipeline/train.py --minutes 60 --threads 3

Checkpoints go to work/ckpt/: last.pt every --save-every steps and best.pt whenever the loss on
the validation scenes (training voices, scenes of their own random stream) improves. The learning
rate warms up and then decays along a cosine over the wall-clock budget.

The loss gives the near end's distortion and the residual echo the same weight: it is the energy
of the output minus the near-end speech, in decibels relative to the clip (see loss_terms). A
compressed-spectrum distance over the whole clip steadies the start. --separate, --mask-target
and --si-weight add or swap terms aimed at double talk (separate_terms, mask_target_terms,
output_terms).
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import (BINS, CHAIN_BANDS, LATENCY, MEMORY_SIZE, Canceller,  # noqa: E402
                   chain_decay_for)
from scenes import training_scene  # noqa: E402
from speech import WORK, load  # noqa: E402

ERROR_FLOOR = 1e-4  # errors 40 dB below the clip's reference energy are not pushed further
SPECTRAL_WEIGHT = 5.0
DOUBLE_TALK_WEIGHT = 0.3
DOUBLE_TALK_FLOOR = 1e-3  # double-talk errors 30 dB below the talker are not pushed further
ECHO_WEIGHT = 0.2
NEAR_LEVEL_FLOOR = 1e-4  # a talker 40 dB down counts as lost
SI_FLOOR = 1e-3  # a talker 30 dB above the rest in double talk is not pushed further
ECHO_FLOOR = 1e-5  # residual echo 50 dB below the microphone is not pushed further


def memory_layout(config):
    """What the mask stage's memory holds under a checkpoint's config: none, envelopes, or a
    chain of so many bands and such a decay (checkpoints from before the chain's layout was a
    choice hold the 16-band chain)."""
    if not config.get("memory", False):
        return None
    if not config.get("chain", False):
        return "envelopes"
    bands = config.get("chain_bands", CHAIN_BANDS)
    decay = config.get("chain_decay")
    return ("chain", bands,
            round(chain_decay_for(MEMORY_SIZE // bands) if decay is None else decay, 6))


def collate(scenes):
    keys = ("mic", "reference", "near", "far_active", "near_active")
    return {k: torch.from_numpy(np.stack([s[k] for s in scenes]).astype(np.float32)) for k in keys}


class SceneStream(torch.utils.data.IterableDataset):
    def __init__(self, batch, seconds, seed):
        super().__init__()
        self.batch, self.seconds, self.seed = batch, seconds, seed

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = np.random.default_rng([self.seed, info.id if info else 0])
        corpus = load("train")
        while True:
            yield collate([training_scene(rng, corpus, self.seconds) for _ in range(self.batch)])


def delayed(x):
    return F.pad(x, (LATENCY, 0))[:, : x.shape[1]]


def compressed_magnitudes(x):
    """|STFT|^0.3, with a floor that keeps the gradient finite at silent bins."""
    spectrum = torch.stft(x, 512, 128, window=torch.hann_window(512), return_complex=True)
    return (spectrum.real ** 2 + spectrum.imag ** 2 + 1e-8) ** 0.15


def region_db(part, region, talker, floor):
    """10 log10 of the energy of `part` over `region` relative to the talker's energy there, with
    a floor (relative to the talker) below which nothing more is gained."""
    energy = (part ** 2 * region).sum(1)
    return 10.0 * torch.log10((energy + floor * talker + 1e-12) / (talker + 1e-12))


def separate_terms(model, batch, residual_floor_db, residual_weight, echo_weight=ECHO_WEIGHT):
    """(loss, spectral distance, double-talk SDR in dB, echo reduction in dB) of a batch, from
    the talker and the rest of the microphone run separately through the gains the microphone
    decided.

    The talker's distortion (its output minus itself) and the residual of the rest (echo and
    noise) are weighed on their own wherever the talker speaks: the distortion down to 30 dB
    below the talker, the residual down to `residual_floor_db` below it, where it stops mattering
    beside the distortion; a compressed-spectrum distance of the talker's output to the talker
    stays steep where the mask has closed on it. Where only the far end plays, the residual
    relative to the microphone counts down to 50 dB, and over the whole clip the output's error
    as in loss_terms.
    """
    near = batch["near"]
    y, (y_near, y_rest), _, _ = model(batch["mic"], batch["reference"],
                                      parts=(near, batch["mic"] - near))
    s = delayed(near)
    mic = delayed(batch["mic"])
    near_region = delayed(batch["near_active"])
    far_region = delayed(batch["far_active"])
    echo_region = far_region * (1.0 - near_region)
    double = far_region * near_region

    error = ((y - s) ** 2).sum(1)
    reference = (s ** 2).sum(1) + 1e-2 * (mic ** 2).sum(1) + 1e-9
    loss = (10.0 * torch.log10(error + ERROR_FLOOR * reference)).mean() - (
        10.0 * torch.log10(reference)).mean()

    talker = (s ** 2 * near_region).sum(1)
    talks = (talker > 1e-4).float()
    if talks.sum() > 0:
        distortion = region_db(y_near - s, near_region, talker, DOUBLE_TALK_FLOOR)
        loss = loss + (distortion * talks).sum() / talks.sum()
    talker_double = (s ** 2 * double).sum(1)
    both = (talker_double > 1e-4).float()
    if both.sum() > 0:
        residual = region_db(y_rest, double, talker_double, 10.0 ** (residual_floor_db / 10.0))
        loss = loss + residual_weight * (residual * both).sum() / both.sum()

    played = (mic ** 2 * echo_region).sum(1)
    has_echo = (played > 1e-4).float()
    if has_echo.sum() > 0:
        residual = (y ** 2 * echo_region).sum(1)
        ratio = 10.0 * torch.log10((residual + ECHO_FLOOR * played + 1e-12) / (played + 1e-12))
        loss = loss + echo_weight * (ratio * has_echo).sum() / has_echo.sum()
    spectral = F.mse_loss(compressed_magnitudes(y_near), compressed_magnitudes(s))

    with torch.no_grad():
        sdr = 10 * torch.log10((s ** 2 * double).sum() / (((y - s) ** 2 * double).sum() + 1e-12))
        erle = 10 * torch.log10(((mic ** 2 * echo_region).sum() + 1e-12)
                                / ((y ** 2 * echo_region).sum() + 1e-12))
    return loss, spectral, sdr, erle


def mask_target_terms(model, batch, mask_weight, near_level_weight=0.0, echo_weight=ECHO_WEIGHT,
                      dt_weight=DOUBLE_TALK_WEIGHT):
    """loss_terms plus a direct target for the mask stage: per bin the gain that brings the
    masked microphone closest to the talker, Re(S M*) / |M|^2 clipped to [0, 1], from the talker
    and the rest of the microphone as the mask stage saw them. Its cross-entropy with the mask
    is weighted by |M|^0.5 (relative to the clip's mean), so quiet bins count too; unlike the
    error of the output, its gradient does not vanish where the mask has closed."""
    near = batch["near"]
    y, _, gains, (spec_near, spec_rest) = model(batch["mic"], batch["reference"],
                                                parts=(near, batch["mic"] - near))
    loss, spectral, sdr, erle = output_terms(y, batch, near_level_weight, echo_weight,
                                             dt_weight=dt_weight)
    spec_mic = spec_near + spec_rest
    power = spec_mic.real ** 2 + spec_mic.imag ** 2
    target = ((spec_near.real * spec_mic.real + spec_near.imag * spec_mic.imag)
              / (power + 1e-10)).clamp(0.0, 1.0).detach()
    weight = (power + 1e-10) ** 0.25
    weight = (weight / weight.mean(dim=(1, 2), keepdim=True)).detach()
    g = gains.clamp(1e-7, 1.0 - 1e-7)
    cross = -(target * torch.log(g) + (1.0 - target) * torch.log(1.0 - g))
    return loss + mask_weight * (cross * weight).mean(), spectral, sdr, erle


def loss_terms(model, batch, near_level_weight=0.0, echo_weight=ECHO_WEIGHT, si_weight=0.0,
               dt_weight=DOUBLE_TALK_WEIGHT):
    """(loss, spectral distance, double-talk SDR in dB, echo reduction in dB) of a batch.

    The loss of a clip is 10 log10 of its error energy: the output minus the near-end speech,
    over the whole clip. Residual echo and near-end distortion count alike, sample energy for
    sample energy; the log makes the error relative, so quiet clips count as much as loud ones.
    The floor is 40 dB below the near-end energy, plus 20 dB below the microphone's for clips
    where the near end never talks.
    """
    return output_terms(model(batch["mic"], batch["reference"]), batch, near_level_weight,
                        echo_weight, si_weight, dt_weight)


def output_terms(y, batch, near_level_weight=0.0, echo_weight=ECHO_WEIGHT, si_weight=0.0,
                 dt_weight=DOUBLE_TALK_WEIGHT):
    """loss_terms of the output y."""
    s = delayed(batch["near"])
    mic = delayed(batch["mic"])
    near_region = delayed(batch["near_active"])
    echo_region = delayed(batch["far_active"]) * (1.0 - near_region)

    error = ((y - s) ** 2).sum(1)
    reference = (s ** 2).sum(1) + 1e-2 * (mic ** 2).sum(1) + 1e-9
    loss = (10.0 * torch.log10(error + ERROR_FLOOR * reference)).mean() - (
        10.0 * torch.log10(reference)).mean()
    # Double talk once more on its own, relative to the talker's energy there: in the clip's
    # total it competes with the echo-only stretches, and muting the microphone while both
    # talk is what the network otherwise settles for.
    double = delayed(batch["far_active"]) * near_region
    talker = (s ** 2 * double).sum(1)
    has_double = (talker > 1e-4).float()
    if has_double.sum() > 0:
        double_error = ((y - s) ** 2 * double).sum(1)
        ratio = 10.0 * torch.log10((double_error + DOUBLE_TALK_FLOOR * talker + 1e-12)
                                   / (talker + 1e-12))
        loss = loss + dt_weight * (ratio * has_double).sum() / has_double.sum()
        # Optionally the talker's level in the double talk (least-squares gain of the near-end
        # speech in the output), in dB below unity. Muting the microphone scores an SDR of 0 dB
        # and the error terms are flat around it; this term is steep there and pulls the talker
        # back (see --near-level-weight).
        fit = (y * s * double).sum(1) / (talker + 1e-12)
        gain = fit.clamp(max=1.0)
        lost = -10.0 * torch.log10(gain * gain + NEAR_LEVEL_FLOOR)
        loss = loss + near_level_weight * (lost * has_double).sum() / has_double.sum()
        # Optionally the scale-invariant SDR in the double talk: the talker's share of the
        # output against everything else (residual echo and distortion), whatever the output's
        # level. Unlike the plain error it stays steep while the microphone is muted, so it
        # keeps the talker told apart from the echo while the level term raises both.
        if si_weight > 0:
            kept = fit[:, None] * s
            kept_energy = (kept ** 2 * double).sum(1)
            rest = ((y - kept) ** 2 * double).sum(1)
            si = 10.0 * torch.log10((kept_energy + 1e-12)
                                    / (rest + SI_FLOOR * kept_energy + 1e-12))
            loss = loss - si_weight * (si * has_double).sum() / has_double.sum()
    # And the echo-only stretches on their own, so that the double-talk term does not buy its
    # gains with echo let through where nobody talks at the near end.
    played = (mic ** 2 * echo_region).sum(1)
    has_echo = (played > 1e-4).float()
    if has_echo.sum() > 0:
        residual = (y ** 2 * echo_region).sum(1)
        ratio = 10.0 * torch.log10((residual + ECHO_FLOOR * played + 1e-12) / (played + 1e-12))
        loss = loss + echo_weight * (ratio * has_echo).sum() / has_echo.sum()
    spectral = F.mse_loss(compressed_magnitudes(y), compressed_magnitudes(s))

    with torch.no_grad():
        sdr = 10 * torch.log10((s ** 2 * double).sum() / (((y - s) ** 2 * double).sum() + 1e-12))
        erle = 10 * torch.log10(((mic ** 2 * echo_region).sum() + 1e-12)
                                / ((y ** 2 * echo_region).sum() + 1e-12))
    return loss, spectral, sdr, erle


def validation_set(count=12, seconds=6.0):
    rng = np.random.default_rng(424242)
    corpus = load("train")
    return [collate([training_scene(rng, corpus, seconds) for _ in range(4)])
            for _ in range(count // 4)]


def evaluate(model, batches, terms):
    model.eval()
    totals = np.zeros(4)
    with torch.no_grad():
        for batch in batches:
            totals += [t.item() for t in terms(model, batch)]
    model.train()
    totals /= len(batches)
    return totals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--lr", type=float, default=1.5e-3)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--save-every", type=int, default=50)
    parser.add_argument("--keep-every", type=int, default=0,
                        help="also keep a copy of the weights every so many steps (stepN.pt)")
    parser.add_argument("--init", help="start from this checkpoint's weights")
    parser.add_argument("--init-stage", choices=["both", "time_domain"], default="both",
                        help="take only this stage from --init")
    parser.add_argument("--no-memory", action="store_true",
                        help="the plain mask stage (two LSTM layers, no reference envelopes)")
    parser.add_argument("--near-level-weight", type=float, default=0.0,
                        help="weight of the talker's level in double talk (dB below unity)")
    parser.add_argument("--chain", action="store_true",
                        help="the memory mask stage with the chained memory (model.py)")
    parser.add_argument("--chain-bands", type=int, default=CHAIN_BANDS,
                        help="with --chain: bands of the memory (16, 32 or 64; the stages fill "
                             "the rest of its 256 values)")
    parser.add_argument("--chain-decay", type=float,
                        help="with --chain: decay per stage (default: the stages reach 32 hops "
                             "back, model.chain_decay_for)")
    parser.add_argument("--delay-line", action="store_true",
                        help="the delay-line mask stage and the window for the time-domain stage "
                             "(delay_line.py)")
    parser.add_argument("--estimator", action="store_true",
                        help="with --delay-line: the adaptive echo estimate in place of the gain "
                             "tracker (delay_line.py)")
    parser.add_argument("--fine-line", action="store_true",
                        help="with --delay-line: the line of 80 fine bands in 3-bit codes and the "
                             "estimator on it (delay_line.py)")
    parser.add_argument("--head", type=int, default=0,
                        help="with --delay-line: a dense layer of this many units before the "
                             "mask stage's output layer; from --init without it, the output "
                             "layer keeps its weights and starts the new ones at zero")
    parser.add_argument("--gain-prior", action="store_true",
                        help="with --delay-line --fine-line: the net corrects the fine line's "
                             "plain gain in the logit domain, from a zero correction "
                             "(delay_line.py)")
    parser.add_argument("--tuned-tracker", action="store_true",
                        help="with --delay-line --fine-line: the sharper lag choice and the slower "
                             "estimator gains (delay_line.TUNED_SHARPNESS, TUNED_EST_RATE)")
    parser.add_argument("--adaptive-tail", action="store_true",
                        help="with --delay-line --fine-line: the estimate's room tail adapts "
                             "(delay_line.TAIL_START, TAIL_RATE)")
    parser.add_argument("--freeze-mask", action="store_true",
                        help="train the time-domain stage alone, the mask stage as initialised")
    parser.add_argument("--separate", action="store_true",
                        help="weigh the talker's distortion and the residual echo on their own "
                             "(separate_terms)")
    parser.add_argument("--residual-floor", type=float, default=-15.0,
                        help="with --separate: residual echo in double talk this many dB below "
                             "the talker counts no further")
    parser.add_argument("--residual-weight", type=float, default=1.0,
                        help="with --separate: weight of the residual echo in double talk")
    parser.add_argument("--echo-weight", type=float, default=ECHO_WEIGHT,
                        help="weight of the residual echo in echo-only stretches")
    parser.add_argument("--dt-weight", type=float, default=DOUBLE_TALK_WEIGHT,
                        help="weight of the error in double-talk stretches relative to the "
                             "talker (not with --separate)")
    parser.add_argument("--si-weight", type=float, default=0.0,
                        help="weight of the scale-invariant SDR in double talk")
    parser.add_argument("--mask-target", type=float, default=0.0,
                        help="weight of the mask stage's direct target (mask_target_terms)")
    parser.add_argument("--out", default=os.path.join(WORK, "ckpt"))
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    config = {"filters": 64, "memory": not args.no_memory, "chain": args.chain}
    if args.delay_line:
        config = {"delay_line": True}
        if args.estimator:
            config["estimator"] = True
        if args.fine_line:
            config["fine"] = True
        if args.head:
            config["head"] = args.head
        # The fine line's own options: the stage's keyword for each.
        for option, key in (("gain_prior", "gain_prior"), ("tuned_tracker", "tuned"),
                            ("adaptive_tail", "tail")):
            if getattr(args, option):
                if not args.fine_line:
                    sys.exit(f"--{option.replace('_', '-')} needs --fine-line")
                config[key] = True
    elif (args.estimator or args.fine_line or args.gain_prior or args.head or args.tuned_tracker
          or args.adaptive_tail):
        sys.exit("--estimator, --fine-line, --gain-prior, --head, --tuned-tracker and "
                 "--adaptive-tail need --delay-line")
    if args.chain:
        config["chain_bands"] = args.chain_bands
        config["chain_decay"] = (chain_decay_for(MEMORY_SIZE // args.chain_bands)
                                 if args.chain_decay is None else args.chain_decay)
    model = Canceller(**config)
    if args.init:
        own = model.state_dict()
        init = torch.load(args.init, map_location="cpu")
        taken = {k: v for k, v in init["model"].items()
                 if k in own and own[k].shape == v.shape and k not in ("mask.to_bands", "mask.decays")
                 and (args.init_stage == "both" or k.startswith(args.init_stage + "."))}
        outlet = init["model"].get("mask.outlet.weight")
        if (args.head and outlet is not None and "mask.outlet.weight" not in taken
                and outlet.shape[0] == own["mask.outlet.weight"].shape[0]
                and outlet.shape[1] < own["mask.outlet.weight"].shape[1]):
            # A head added to a trained stage: the same function until the head's weights move.
            widened = torch.zeros_like(own["mask.outlet.weight"])
            widened[:, :outlet.shape[1]] = outlet
            taken["mask.outlet.weight"] = widened
        model.load_state_dict(taken, strict=False)
        print(f"initialised {len(taken)} of {len(own)} tensors from {args.init}", flush=True)
        if config.get("memory", False) and "mask.inlet.weight" in taken and memory_layout(
                init.get("config", {})) != memory_layout(config):
            # The memory means something else now: start the mask stage without it.
            with torch.no_grad():
                model.mask.inlet.weight[:, 2 * BINS:] = 0.0
            print("memory inputs of the mask stage reset", flush=True)
    if args.separate and args.dt_weight != DOUBLE_TALK_WEIGHT:
        sys.exit("--separate weighs the double talk by --residual-weight, not --dt-weight")
    if args.separate:
        def terms(m, batch):
            return separate_terms(m, batch, args.residual_floor, args.residual_weight,
                                  args.echo_weight)
    elif args.mask_target > 0:
        def terms(m, batch):
            return mask_target_terms(m, batch, args.mask_target, args.near_level_weight,
                                     args.echo_weight, args.dt_weight)
    else:
        def terms(m, batch):
            return loss_terms(m, batch, args.near_level_weight, args.echo_weight,
                              args.si_weight, args.dt_weight)
    trained = model.parameters()
    if args.freeze_mask:
        if not args.init:
            sys.exit("--freeze-mask needs --init (a trained mask stage)")
        model.mask.requires_grad_(False)
        trained = model.time_domain.parameters()
    optimizer = torch.optim.AdamW(trained, lr=args.lr, weight_decay=1e-4)
    loader = torch.utils.data.DataLoader(SceneStream(args.batch, args.seconds, args.seed),
                                         batch_size=None, num_workers=1, prefetch_factor=4)
    valid = validation_set()
    best = float("inf")
    start = time.time()
    budget = args.minutes * 60.0
    step = 0
    seen = 0.0
    running = np.zeros(4)

    def save(name, extra):
        path = os.path.join(args.out, name)
        torch.save({"model": model.state_dict(), "config": config, "step": step, **extra},
                   path + ".tmp")
        os.replace(path + ".tmp", path)

    if args.keep_every:
        save("step0.pt", {})  # the weights training starts from
    for batch in loader:
        elapsed = time.time() - start
        if elapsed > budget:
            break
        progress = elapsed / budget
        lr = args.lr * min(1.0, (step + 1) / args.warmup) * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * progress)))
        for group in optimizer.param_groups:
            group["lr"] = lr
        error, spectral, sdr, erle = terms(model, batch)
        loss = error + SPECTRAL_WEIGHT * spectral
        optimizer.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        optimizer.step()
        step += 1
        seen += batch["mic"].numel() / 16000.0
        now = np.array([error.item(), spectral.item(), sdr.item(), erle.item()])
        # A batch without double talk (or without echo-only stretches) has no SDR (or echo
        # reduction) to show: keep the running figure as it was rather than let it turn infinite.
        finite = np.isfinite(now)
        if step == 1:
            running = np.where(finite, now, 0.0)
        else:
            running[finite] = 0.95 * running[finite] + 0.05 * now[finite]
        if step % 10 == 0:
            print(f"step {step} {elapsed / 60:.1f} min lr {lr:.2e} error {running[0]:.2f} dB "
                  f"spectral {running[1]:.4f} double-talk SDR {running[2]:.2f} dB "
                  f"echo reduction {running[3]:.2f} dB audio {seen / 3600:.2f} h", flush=True)
        if step % args.save_every == 0:
            v = evaluate(model, valid, terms)
            score = v[0] + SPECTRAL_WEIGHT * v[1]
            print(f"valid step {step}: error {v[0]:.2f} dB spectral {v[1]:.4f} "
                  f"double-talk SDR {v[2]:.2f} dB echo reduction {v[3]:.2f} dB score {score:.2f}",
                  flush=True)
            save("last.pt", {"valid": v.tolist()})
            if args.keep_every and step % args.keep_every == 0:
                save(f"step{step}.pt", {"valid": v.tolist()})
            if score < best:
                best = score
                save("best.pt", {"valid": v.tolist()})
                print(f"best at step {step}", flush=True)
    v = evaluate(model, valid, terms)
    save("last.pt", {"valid": v.tolist()})
    if v[0] + SPECTRAL_WEIGHT * v[1] < best:
        save("best.pt", {"valid": v.tolist()})
    print(f"done: {step} steps, {seen / 3600:.2f} h of scenes, {(time.time() - start) / 60:.1f} min",
          flush=True)


if __name__ == "__main__":
    main()
