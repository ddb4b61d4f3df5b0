#!/usr/bin/python3
"""Writes the echo canceller's two networks and the small test networks as ONNX files.

Run with the system interpreter: /usr/bin/python3 generate_models.py [output-dir]
The output directory defaults to the folder of this script. The files are byte-for-byte
reproducible: every graph is built in a fixed order from fixed constants.

Model interface (shared by every pair written here):
  mask model:        input_3 [1,1,257] microphone magnitudes, input_5 [1,2,128,2] state,
                     input_4 [1,1,257] reference magnitudes
                     -> Identity [1,1,257] gain mask, Identity_1 [1,2,128,2] next state
  time-domain model: input_6 [1,1,512] masked microphone block, input_8 [1,2,128,2] state,
                     input_7 [1,1,512] reference block
                     -> Identity [1,1,512] output block, Identity_1 [1,2,128,2] next state
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
BINS = 257
BLOCK = 512
HOP = 128
BANDS = 128
STATE_SHAPE = [1, 2, 128, 2]

# Suppressor tuning (one hop = 128 samples = 8 ms at 16 kHz).
REF_HOLD_DECAY = 0.75  # per-hop decay of the reference power envelope (about -1.25 dB)
MIC_SMOOTHING = 0.6  # weight of the previous smoothed microphone band power
REF_ACTIVITY_FLOOR = 5.0e-4  # band power of a -60 dBFS white reference (512 * 1e-6)
COUPLING_DOWN_RATE = 0.3  # how fast the echo coupling estimate follows a drop
COUPLING_UP_RATE = 0.02  # how fast it follows a rise (slow: near-end speech also raises it)
COUPLING_LOG_MIN = float(np.log(1.0e-5))
COUPLING_LOG_MAX = float(np.log(1.0e2))
OVER_SUBTRACTION = 2.0
GAIN_FLOOR = 0.03
GAIN_SMOOTHING = 0.5
POWER_EPSILON = 1.0e-10


class Graph:
    """Collects nodes and constants with generated, stable names."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.counter = 0

    def name(self, prefix):
        self.counter += 1
        return f"{prefix}_{self.counter}"

    def const(self, value, dtype=np.float32):
        name = self.name("const")
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, output=None, **attrs):
        out = output if output is not None else self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def ops(self, op_type, inputs, count, **attrs):
        outs = [self.name(op_type.lower()) for _ in range(count)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs


def float_input(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def build_model(graph, name, inputs, outputs):
    g = helper.make_graph(graph.nodes, name, inputs, outputs, graph.initializers)
    model = helper.make_model(
        g,
        producer_name="zelvar-aec-models",
        producer_version="1",
        opset_imports=[helper.make_opsetid("", OPSET)],
    )
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def mask_io(mask_type=TensorProto.FLOAT, mask_name="Identity", state_name="Identity_1",
            mask_shape=(1, 1, BINS)):
    inputs = [
        float_input("input_3", [1, 1, BINS]),
        float_input("input_5", STATE_SHAPE),
        float_input("input_4", [1, 1, BINS]),
    ]
    outputs = [
        helper.make_tensor_value_info(mask_name, mask_type, list(mask_shape)),
        float_input(state_name, STATE_SHAPE),
    ]
    return inputs, outputs


def time_domain_io(block_type=TensorProto.FLOAT, block_name="Identity"):
    inputs = [
        float_input("input_6", [1, 1, BLOCK]),
        float_input("input_8", STATE_SHAPE),
        float_input("input_7", [1, 1, BLOCK]),
    ]
    outputs = [
        helper.make_tensor_value_info(block_name, block_type, [1, 1, BLOCK]),
        float_input("Identity_1", STATE_SHAPE),
    ]
    return inputs, outputs


def band_matrices():
    """Bins to bands (averaging) and bands to bins (spreading). Band b holds bins 2b and 2b+1;
    the last band also holds the top bin."""
    to_bands = np.zeros((BINS, BANDS), dtype=np.float32)
    to_bins = np.zeros((BANDS, BINS), dtype=np.float32)
    for k in range(BINS):
        b = min(k // 2, BANDS - 1)
        to_bins[b, k] = 1.0
    for b in range(BANDS):
        members = np.nonzero(to_bins[b])[0]
        to_bands[members, b] = 1.0 / len(members)
    return to_bands, to_bins


def synthesis_window():
    """Periodic Hann window scaled so that four copies shifted by the hop sum to one."""
    n = np.arange(BLOCK, dtype=np.float64)
    w = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / BLOCK)
    return (w / 2.0).astype(np.float32).reshape(1, 1, BLOCK)


def split_state(g, state):
    """State [1,2,128,2] viewed as four band vectors of 128 values, each [1,1,128]."""
    flat = g.op("Reshape", [state, g.const([4, BANDS], np.int64)])
    parts = g.ops("Split", [flat, g.const([1, 1, 1, 1], np.int64)], 4, axis=0)
    return [g.op("Reshape", [p, g.const([1, 1, BANDS], np.int64)]) for p in parts]


def join_state(g, parts, output):
    rows = [g.op("Reshape", [p, g.const([1, BANDS], np.int64)]) for p in parts]
    stacked = g.op("Concat", rows, axis=0)
    return g.op("Reshape", [stacked, g.const(STATE_SHAPE, np.int64)], output=output)


def shipped_mask_model():
    """Spectral echo suppressor.

    Per band it keeps a decaying peak envelope of the reference power, a smoothed microphone
    power, the log of the echo coupling (microphone over reference power, learnt while the
    reference is active, quick to fall and slow to rise so that near-end speech does not
    inflate it) and the smoothed gain. The gain removes the estimated echo power with
    over-subtraction and never drops below a floor.
    """
    g = Graph()
    to_bands, to_bins = band_matrices()
    to_bands_c = g.const(to_bands)
    to_bins_c = g.const(to_bins)
    ref_env_old, coupling_old, mic_smooth_old, gain_old = split_state(g, "input_5")

    mic_power = g.op("MatMul", [g.op("Mul", ["input_3", "input_3"]), to_bands_c])
    ref_power = g.op("MatMul", [g.op("Mul", ["input_4", "input_4"]), to_bands_c])

    ref_env = g.op("Max", [ref_power, g.op("Mul", [ref_env_old, g.const(REF_HOLD_DECAY)])])
    mic_smooth = g.op("Add", [
        g.op("Mul", [mic_smooth_old, g.const(MIC_SMOOTHING)]),
        g.op("Mul", [mic_power, g.const(1.0 - MIC_SMOOTHING)]),
    ])

    activity = g.op("Div", [ref_env, g.op("Add", [ref_env, g.const(REF_ACTIVITY_FLOOR)])])
    eps = g.const(POWER_EPSILON)
    log_ratio = g.op("Sub", [
        g.op("Log", [g.op("Add", [mic_smooth, eps])]),
        g.op("Log", [g.op("Add", [ref_env, eps])]),
    ])
    diff = g.op("Sub", [log_ratio, coupling_old])
    zero = g.const(0.0)
    step = g.op("Add", [
        g.op("Mul", [g.op("Min", [diff, zero]), g.const(COUPLING_DOWN_RATE)]),
        g.op("Mul", [g.op("Max", [diff, zero]), g.const(COUPLING_UP_RATE)]),
    ])
    coupling = g.op("Clip", [
        g.op("Add", [coupling_old, g.op("Mul", [step, activity])]),
        g.const(COUPLING_LOG_MIN),
        g.const(COUPLING_LOG_MAX),
    ])

    echo = g.op("Mul", [g.op("Exp", [coupling]), ref_env])
    raw_gain = g.op("Sub", [
        g.const(1.0),
        g.op("Div", [
            g.op("Mul", [echo, g.const(OVER_SUBTRACTION)]),
            g.op("Add", [mic_power, eps]),
        ]),
    ])
    band_gain = g.op("Max", [raw_gain, g.const(GAIN_FLOOR)])
    gain = g.op("Add", [
        g.op("Mul", [gain_old, g.const(GAIN_SMOOTHING)]),
        g.op("Mul", [band_gain, g.const(1.0 - GAIN_SMOOTHING)]),
    ])
    g.op("MatMul", [gain, to_bins_c], output="Identity")
    join_state(g, [ref_env, coupling, mic_smooth, gain], "Identity_1")
    return build_model(g, "echo_mask", *mask_io())


def shipped_time_domain_model():
    """Weights the masked block with the synthesis window, so that the four overlapping blocks
    of every output sample add up to the signal; its state is carried unchanged."""
    g = Graph()
    g.op("Mul", ["input_6", g.const(synthesis_window())], output="Identity")
    g.op("Identity", ["input_8"], output="Identity_1")
    return build_model(g, "echo_time_domain", *time_domain_io())


# ---------------------------------------------------------------------------------------------
# Test networks: each proves one property of the block pipeline.


def unit_mask(g):
    """A mask of ones that still reads the microphone magnitudes."""
    return g.op("Add", [g.op("Mul", ["input_3", g.const(0.0)]), g.const(1.0)])


def quarter_block(g, source):
    return g.op("Mul", [source, g.const(0.25)])


def passthrough_pair():
    g = Graph()
    g.op("Identity", [unit_mask(g)], output="Identity")
    g.op("Identity", ["input_5"], output="Identity_1")
    mask = build_model(g, "passthrough_mask", *mask_io())
    g = Graph()
    g.op("Identity", [quarter_block(g, "input_6")], output="Identity")
    g.op("Identity", ["input_8"], output="Identity_1")
    return mask, build_model(g, "passthrough_time_domain", *time_domain_io())


STATE_STEP = 1.0 / 1024.0


def state_pair():
    """Both states count hops in steps of 1/1024. The mask is 1 + the mask state's count, and the
    time-domain block is a quarter of the masked block plus the time-domain state's count."""
    g = Graph()
    count = g.op("ReduceMean", ["input_5"], keepdims=0)
    mask = g.op("Add", [unit_mask(g), count])
    g.op("Identity", [mask], output="Identity")
    g.op("Add", ["input_5", g.const(STATE_STEP)], output="Identity_1")
    mask_model = build_model(g, "state_mask", *mask_io())
    g = Graph()
    count = g.op("ReduceMean", ["input_8"], keepdims=0)
    g.op("Add", [quarter_block(g, "input_6"), count], output="Identity")
    g.op("Add", ["input_8", g.const(STATE_STEP)], output="Identity_1")
    return mask_model, build_model(g, "state_time_domain", *time_domain_io())


def mask_order_pair():
    """The mask is reference over microphone magnitude: with a microphone that is twice the
    reference, the output is the reference, delayed."""
    g = Graph()
    g.op("Div", ["input_4", g.op("Add", ["input_3", g.const(1.0e-30)])], output="Identity")
    g.op("Identity", ["input_5"], output="Identity_1")
    mask = build_model(g, "mask_order_mask", *mask_io())
    g = Graph()
    g.op("Identity", [quarter_block(g, "input_6")], output="Identity")
    g.op("Identity", ["input_8"], output="Identity_1")
    return mask, build_model(g, "mask_order_time_domain", *time_domain_io())


def time_domain_order_pair():
    """The time-domain block is a quarter of the reference block: the output is the reference,
    delayed."""
    g = Graph()
    g.op("Identity", [unit_mask(g)], output="Identity")
    g.op("Identity", ["input_5"], output="Identity_1")
    mask = build_model(g, "td_order_mask", *mask_io())
    g = Graph()
    masked_zero = g.op("Mul", ["input_6", g.const(0.0)])
    g.op("Add", [quarter_block(g, "input_7"), masked_zero], output="Identity")
    g.op("Identity", ["input_8"], output="Identity_1")
    return mask, build_model(g, "td_order_time_domain", *time_domain_io())


def nonfinite_mask_pair():
    """The mask is log(0) = -inf in every bin."""
    g = Graph()
    g.op("Log", [g.op("Mul", ["input_3", g.const(0.0)])], output="Identity")
    g.op("Identity", ["input_5"], output="Identity_1")
    mask = build_model(g, "nonfinite_mask", *mask_io())
    _, time_domain = passthrough_pair()
    return mask, time_domain


def nonfinite_block_pair():
    """A finite mask, but the time-domain block is -inf."""
    mask, _ = passthrough_pair()
    g = Graph()
    g.op("Log", [g.op("Mul", ["input_6", g.const(0.0)])], output="Identity")
    g.op("Identity", ["input_8"], output="Identity_1")
    return mask, build_model(g, "nonfinite_block_time_domain", *time_domain_io())


def renamed_mask_model(mask_name, state_name):
    g = Graph()
    g.op("Identity", [unit_mask(g)], output=mask_name)
    g.op("Identity", ["input_5"], output=state_name)
    return build_model(g, "renamed_mask", *mask_io(mask_name=mask_name, state_name=state_name))


def double_mask_model():
    """Identity is a 64-bit float tensor."""
    g = Graph()
    g.op("Cast", [unit_mask(g)], output="Identity", to=TensorProto.DOUBLE)
    g.op("Identity", ["input_5"], output="Identity_1")
    return build_model(g, "double_mask", *mask_io(mask_type=TensorProto.DOUBLE))


def short_mask_model():
    """Identity holds 128 values instead of 257."""
    g = Graph()
    sliced = g.op("Slice", [unit_mask(g), g.const([0], np.int64), g.const([128], np.int64),
                            g.const([2], np.int64)])
    g.op("Identity", [sliced], output="Identity")
    g.op("Identity", ["input_5"], output="Identity_1")
    return build_model(g, "short_mask", *mask_io(mask_shape=(1, 1, 128)))


def models():
    passthrough_mask, passthrough_td = passthrough_pair()
    state_mask, state_td = state_pair()
    mask_order_mask, mask_order_td = mask_order_pair()
    td_order_mask, td_order_td = time_domain_order_pair()
    nonfinite_mask, nonfinite_mask_td = nonfinite_mask_pair()
    nonfinite_block_mask, nonfinite_block_td = nonfinite_block_pair()
    return [
        ("mask.onnx", shipped_mask_model()),
        ("time_domain.onnx", shipped_time_domain_model()),
        ("test/passthrough_mask.onnx", passthrough_mask),
        ("test/passthrough_time_domain.onnx", passthrough_td),
        ("test/state_mask.onnx", state_mask),
        ("test/state_time_domain.onnx", state_td),
        ("test/mask_order_mask.onnx", mask_order_mask),
        ("test/mask_order_time_domain.onnx", mask_order_td),
        ("test/td_order_mask.onnx", td_order_mask),
        ("test/td_order_time_domain.onnx", td_order_td),
        ("test/nonfinite_mask.onnx", nonfinite_mask),
        ("test/nonfinite_block_time_domain.onnx", nonfinite_block_td),
        ("test/renamed_mask_output.onnx", renamed_mask_model("Mask", "Identity_1")),
        ("test/renamed_state_output.onnx", renamed_mask_model("Identity", "State")),
        ("test/double_mask.onnx", double_mask_model()),
        ("test/short_mask.onnx", short_mask_model()),
    ]


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for relative, model in models():
        path = os.path.join(out_dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(model.SerializeToString())


if __name__ == "__main__":
    main()
