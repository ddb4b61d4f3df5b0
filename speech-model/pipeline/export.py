"""Exports a training checkpoint to the engine's model file and refreshes the test fixtures.

Writes model/model.gguf, and under tests/data/ the reference outputs of the training framework
for the fixed clip tests/data/clip.wav: its normalised log-mel features, its per-frame scores and
the decoded text. The clip is made once (a held-out sentence) and kept when it exists.
"""
import argparse
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frontend import HOP, LOG_FLOOR, N_FFT, N_MELS, PCM_SCALE, SAMPLE_RATE  # noqa: E402
from gguf_writer import STRING, U32, GgufWriter  # noqa: E402
from model import BLANK, TOKENS, greedy_decode, model_for_state  # noqa: E402
from synth import ROOT, read_wav, synthesise, write_wav  # noqa: E402

CLIP_SENTENCE = "we need to improve the printer last week"
CLIP_VOICE = ("en-us", 165, 50)


def to_gguf(model):
    w = GgufWriter()
    w.add_string("general.architecture", "ctc")
    w.add_string("general.name", "zelvar-speech-en-chars")
    w.add_u32("ctc.sample_rate", SAMPLE_RATE)
    w.add_u32("ctc.n_fft", N_FFT)
    w.add_u32("ctc.hop_length", HOP)
    w.add_u32("ctc.n_mels", N_MELS)
    w.add_f32("ctc.frontend.log_floor", LOG_FLOOR)
    w.add_array("ctc.conv.stride", U32, model.conv_strides)
    w.add_string("ctc.rnn.type", "gru")
    w.add_bool("ctc.rnn.bidirectional", True)
    w.add_u32("ctc.blank_id", BLANK)
    w.add_array("tokenizer.ctc.tokens", STRING, TOKENS)

    def t(tensor):
        return tensor.detach().cpu().numpy()

    fe = model.front_end
    w.add_tensor("frontend.window", t(fe.window))
    w.add_tensor("frontend.mel_filters", t(fe.filters))
    w.add_tensor("frontend.mean", t(fe.mean))
    w.add_tensor("frontend.istd", t(fe.istd))
    for i, conv in enumerate(model.convs):
        w.add_tensor(f"conv.{i}.weight", t(conv.weight))
        w.add_tensor(f"conv.{i}.bias", t(conv.bias))
    for suffix in ("", "_reverse"):
        for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            w.add_tensor(f"rnn.{name}{suffix}", t(getattr(model.rnn, f"{name}_l0{suffix}")))
    w.add_tensor("output.weight", t(model.output.weight))
    w.add_tensor("output.bias", t(model.output.bias))
    return w


def write_matrix(path, matrix):
    """Little-endian u32 rows, u32 columns, then rows*columns f32 values row by row."""
    matrix = np.ascontiguousarray(matrix, dtype="<f4")
    with open(path, "wb") as f:
        f.write(struct.pack("<II", *matrix.shape))
        f.write(matrix.tobytes())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("checkpoint")
    parser.add_argument("--model-dir", default=os.path.join(ROOT, "model"))
    parser.add_argument("--fixtures", default=os.path.join(ROOT, "tests", "data"))
    args = parser.parse_args()

    state = torch.load(args.checkpoint)
    model = model_for_state(state["model"])
    model.load_state_dict(state["model"])
    model.eval()
    os.makedirs(args.model_dir, exist_ok=True)
    to_gguf(model).write(os.path.join(args.model_dir, "model.gguf"))

    os.makedirs(args.fixtures, exist_ok=True)
    clip_path = os.path.join(args.fixtures, "clip.wav")
    if not os.path.exists(clip_path):
        write_wav(clip_path, synthesise(CLIP_SENTENCE, *CLIP_VOICE))
    samples = torch.from_numpy(read_wav(clip_path).astype(np.float32) / np.float32(PCM_SCALE))[None]
    with torch.no_grad():
        features = model.front_end(samples)[0]
        logits, frames = model(samples, [samples.shape[1]])
    logits = logits[0, : frames[0]]
    text = greedy_decode(logits)
    write_matrix(os.path.join(args.fixtures, "reference_features.bin"), features.numpy())
    write_matrix(os.path.join(args.fixtures, "reference_logits.bin"), logits.numpy())
    with open(os.path.join(args.fixtures, "reference_text.txt"), "w", encoding="utf-8") as f:
        f.write(text + "\n")
    print(f"step {state.get('step')} valid cer {state.get('cer')}; clip: {text!r}", file=sys.stderr)


if __name__ == "__main__":
    main()
