"""Exports a checkpoint's two stages to ONNX in the worker's interface.

  /usr/bin/python3 pipeline/export.py work/ckpt/best.pt --out ../models \
      --fixture ../tests/data/trained_pair

Writes DIR/mask.onnx and DIR/time_domain.onnx. With --fixture it also writes the faithfulness
fixture: a short echo clip (mic.f32, reference.f32, raw f32le at 16 kHz) and the training
framework's output of the whole block pipeline on it (expected.f32), which the worker's runtime
must reproduce.
"""
import argparse
import os
import sys

import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compact_mask  # noqa: E402
from delay_line import DelayLineMaskStage, DelayLineMaskStep  # noqa: E402
from lean_graph import lean  # noqa: E402
from model import (BINS, BLOCK, Canceller, MaskStep, MemoryMaskStage, MemoryMaskStep,  # noqa: E402
                   TimeDomainStep, WindowStage)

OPSET = 17
IR_VERSION = 8
STATE = (1, 2, 128, 2)


def load_checkpoint(path):
    checkpoint = torch.load(path, map_location="cpu")
    model = Canceller(**checkpoint.get("config", {}))
    # The first estimator runs kept the estimator's fixed weights in their checkpoints; the
    # model now makes them itself.
    checkpoint["model"].pop("mask.fixed.taps", None)
    model.load_state_dict(checkpoint["model"])
    model.eval()
    return model


def export_stage(module, example, input_names, path):
    torch.onnx.export(module, example, path, input_names=input_names,
                      output_names=["Identity", "Identity_1"], opset_version=OPSET,
                      do_constant_folding=True)
    # The worker runs the graph once per hop, where each node costs more than its arithmetic.
    finish(lean(onnx.load(path)), path)


def finish(model, path):
    model.ir_version = IR_VERSION
    model.producer_name = "zelvar-aec-training"
    model.producer_version = "1"
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def export_window_stage(stage, path):
    """The fixed time-domain stage: the masked block times the synthesis window, the state
    carried unchanged; the reference block is an input the graph does not use."""
    from onnx import TensorProto, helper, numpy_helper

    window = numpy_helper.from_array(stage.window.numpy().astype(np.float32).reshape(1, 1, BLOCK),
                                     "window")
    graph = helper.make_graph(
        [helper.make_node("Mul", ["input_6", "window"], ["Identity"]),
         helper.make_node("Identity", ["input_8"], ["Identity_1"])],
        "echo_time_domain",
        [helper.make_tensor_value_info("input_6", TensorProto.FLOAT, [1, 1, BLOCK]),
         helper.make_tensor_value_info("input_8", TensorProto.FLOAT, list(STATE)),
         helper.make_tensor_value_info("input_7", TensorProto.FLOAT, [1, 1, BLOCK])],
        [helper.make_tensor_value_info("Identity", TensorProto.FLOAT, [1, 1, BLOCK]),
         helper.make_tensor_value_info("Identity_1", TensorProto.FLOAT, list(STATE))],
        initializer=[window])
    finish(helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)]), path)


def export(model, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with torch.no_grad():
        mask_path = os.path.join(out_dir, "mask.onnx")
        if isinstance(model.mask, DelayLineMaskStage) and compact_mask.supported(model.mask):
            finish(compact_mask.from_step(DelayLineMaskStep(model.mask)), mask_path)
            step = None
        elif isinstance(model.mask, DelayLineMaskStage):
            step = DelayLineMaskStep
        elif isinstance(model.mask, MemoryMaskStage):
            step = MemoryMaskStep
        else:
            step = MaskStep
        if step is not None:
            export_stage(step(model.mask),
                         (torch.rand(1, 1, BINS), torch.zeros(STATE), torch.rand(1, 1, BINS)),
                         ["input_3", "input_5", "input_4"], mask_path)
        if isinstance(model.time_domain, WindowStage):
            export_window_stage(model.time_domain, os.path.join(out_dir, "time_domain.onnx"))
            return
        export_stage(TimeDomainStep(model.time_domain),
                     (torch.randn(1, 1, BLOCK), torch.zeros(STATE), torch.randn(1, 1, BLOCK)),
                     ["input_6", "input_8", "input_7"], os.path.join(out_dir, "time_domain.onnx"))


def write_fixture(model, fixture_dir):
    """A clip of 312 hops (about 2.5 s) from a held-out scene, 1.5 s of echo only and then
    double talk, with its near-end speech and the framework's output."""
    from scenes import SAMPLE_RATE, heldout_scene
    from speech import load

    os.makedirs(fixture_dir, exist_ok=True)
    scene = heldout_scene(0, load("heldout"))
    start = 7 * SAMPLE_RATE // 2  # the last 1.5 s of the echo-only start
    n = 312 * 128
    mic = scene["mic"][start:start + n]
    ref = scene["reference"][start:start + n]
    with torch.no_grad():
        out = model(torch.from_numpy(mic)[None], torch.from_numpy(ref)[None])[0].numpy()
    near = scene["near"][start:start + n]
    for name, data in (("mic", mic), ("reference", ref), ("near", near), ("expected", out)):
        data.astype("<f4").tofile(os.path.join(fixture_dir, f"{name}.f32"))
    # The figures the behaviour test holds the pair to (with a margin): echo reduction from 0.5 s
    # to the end of the echo-only part, and the near end's SDR from 0.1 s into the double talk.
    lag, echo_end = 384, 3 * SAMPLE_RATE // 2
    a = SAMPLE_RATE // 2
    erle = 10 * np.log10(np.sum(mic[a:echo_end].astype(np.float64) ** 2)
                         / np.sum(out[a + lag:echo_end + lag].astype(np.float64) ** 2))
    b = echo_end + SAMPLE_RATE // 10
    s = near[b:n - lag].astype(np.float64)
    sdr = 10 * np.log10(np.sum(s ** 2) / np.sum((out[b + lag:] - s) ** 2))
    print(f"fixture: echo reduction {erle:.1f} dB, double-talk SDR {sdr:.1f} dB, "
          f"output peak {np.max(np.abs(out)):.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("checkpoint")
    parser.add_argument("--out", required=True)
    parser.add_argument("--fixture")
    args = parser.parse_args()
    model = load_checkpoint(args.checkpoint)
    export(model, args.out)
    if args.fixture:
        write_fixture(model, args.fixture)


if __name__ == "__main__":
    main()
