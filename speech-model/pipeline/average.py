"""Averages the weights of networks of one run's family: a model file (.gguf) and checkpoints
(.pt) trained on from it, all of one shape and with the same front end.

Continuations that start from a file stay near it, and the mean of the file's weights and a
continuation's often scores better on validation than either (see "Figures" in the README). The
output is a checkpoint that export.py reads; unless --no-validate is given, the greedy validation
figures of train.py are printed for it.

Usage: /usr/bin/python3 pipeline/average.py OUT.pt SOURCE... [--no-validate]
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import from_gguf, model_for_state  # noqa: E402

# The front end's window, filters and feature normalisation are fixed, not learnt: averaging two
# different ones would describe features neither network was trained on.
FIXED = ("front_end.",)


def load_weights(path):
    if path.endswith(".gguf"):
        return from_gguf(path).state_dict()
    return torch.load(path)["model"]


def average(states):
    """The mean of state dicts of one shape; ValueError when keys, shapes or the fixed front end
    differ."""
    first = states[0]
    for n, state in enumerate(states[1:], 1):
        if state.keys() != first.keys():
            raise ValueError(f"source {n + 1} has other layers than the first")
        for key, value in state.items():
            if value.shape != first[key].shape:
                raise ValueError(f"source {n + 1}: {key} is {list(value.shape)}, not {list(first[key].shape)}")
            if key.startswith(FIXED) and not torch.equal(value, first[key]):
                raise ValueError(f"source {n + 1}: {key} differs (another front end)")
    return {key: (sum(s[key].double() for s in states) / len(states)).to(value.dtype)
            if value.is_floating_point() and not key.startswith(FIXED) else value.clone()
            for key, value in first.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("sources", nargs="+")
    parser.add_argument("--no-validate", dest="validate", action="store_false")
    args = parser.parse_args()
    try:
        weights = average([load_weights(p) for p in args.sources])
    except ValueError as e:
        sys.exit(f"average.py: {e}")
    state = {"model": weights, "step": 0, "sources": args.sources}
    if args.validate:
        from train import evaluate, validation_set

        model = model_for_state(weights)
        model.load_state_dict(weights)
        valid, groups = validation_set()
        cer, wer, per_group = evaluate(model, valid, groups)
        state.update(cer=cer, wer=wer)
        print(f"valid cer {cer:.4f} wer {wer:.4f} " + " ".join(f"{g} {v:.4f}" for g, v in per_group.items()))
    torch.save(state, args.out + ".tmp")
    os.replace(args.out + ".tmp", args.out)


if __name__ == "__main__":
    main()
