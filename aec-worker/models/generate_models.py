#!/usr/bin/python3
"""Writes the hand-built echo suppressor pair and the small test networks as ONNX files.

Run with the system interpreter: /usr/bin/python3 generate_models.py [output-dir]
The output directory defaults to the folder of this script; every file goes to its test/
folder. The files are byte-for-byte reproducible: every graph is built in a fixed order from
fixed constants. The worker ships the trained pair (mask.onnx, time_domain.onnx, made by
../training/); the suppressor pair written here is what it is measured against and what the
canceller's behaviour tests run.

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
STATE_SHAPE = [1, 2, 128, 2]

# Suppressor tuning (one hop = 128 samples = 8 ms at 16 kHz).
SUPPRESSOR_BANDS = 64  # four bins a band (the last one also holds the top bin)
REF_DECAY = 0.75  # per-hop decay of the reference envelope (-1.25 dB), for reverberation
COUPLING_MEMORY = 0.98  # forgetting factor of the echo coupling fit (about 0.4 s)
COUPLING_REGULARIZER = 2.5e-7  # keeps the fit near zero while the reference is silent
OVER_SUBTRACTION = 2.5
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


def band_matrices(bands):
    """Bins to bands (averaging) and bands to bins (spreading). Band b holds the bins
    b * width .. b * width + width - 1; the last band also holds the top bin."""
    width = (BINS - 1) // bands
    to_bands = np.zeros((BINS, bands), dtype=np.float32)
    to_bins = np.zeros((bands, BINS), dtype=np.float32)
    for k in range(BINS):
        b = min(k // width, bands - 1)
        to_bins[b, k] = 1.0
    for b in range(bands):
        members = np.nonzero(to_bins[b])[0]
        to_bands[members, b] = 1.0 / len(members)
    return to_bands, to_bins


def synthesis_window():
    """Periodic Hann window scaled so that four copies shifted by the hop sum to one."""
    n = np.arange(BLOCK, dtype=np.float64)
    w = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / BLOCK)
    return (w / 2.0).astype(np.float32).reshape(1, 1, BLOCK)


def split_state(g, state, rows, width):
    """State [1,2,128,2] viewed as `rows` band vectors of `width` values, each [1,1,width]."""
    flat = g.op("Reshape", [state, g.const([rows, width], np.int64)])
    parts = g.ops("Split", [flat, g.const([1] * rows, np.int64)], rows, axis=0)
    return [g.op("Reshape", [p, g.const([1, 1, width], np.int64)]) for p in parts]


def join_state(g, parts, width, output):
    rows = [g.op("Reshape", [p, g.const([1, width], np.int64)]) for p in parts]
    stacked = g.op("Concat", rows, axis=0)
    return g.op("Reshape", [stacked, g.const(STATE_SHAPE, np.int64)], output=output)


def suppressor_mask_model():
    """Spectral echo suppressor.

    In 64 bands it estimates the echo power as a coupling factor times an envelope of the
    reference power, and removes it from the microphone with over-subtraction, never going
    below a gain floor. The envelope is the largest reference power of this hop and the three
    before (the echo arrives late), decaying slowly from there (reverberation). The coupling is
    a least-squares fit of microphone power on that envelope with exponential forgetting.

    State, as eight rows of 64 band values: envelope, fit numerator, fit denominator, smoothed
    gain, reference power one, two and three hops back, and one row kept at zero.
    """
    bands = SUPPRESSOR_BANDS
    g = Graph()
    to_bands, to_bins = band_matrices(bands)
    to_bands_c = g.const(to_bands)
    to_bins_c = g.const(to_bins)
    (envelope_old, numerator_old, denominator_old, gain_old, ref_back_1, ref_back_2, ref_back_3,
     reserved) = split_state(g, "input_5", 8, bands)

    mic_power = g.op("MatMul", [g.op("Mul", ["input_3", "input_3"]), to_bands_c])
    ref_power = g.op("MatMul", [g.op("Mul", ["input_4", "input_4"]), to_bands_c])

    recent = g.op("Max", [ref_power, ref_back_1, ref_back_2, ref_back_3])
    envelope = g.op("Max", [recent, g.op("Mul", [envelope_old, g.const(REF_DECAY)])])

    memory = g.const(COUPLING_MEMORY)
    numerator = g.op("Add", [g.op("Mul", [numerator_old, memory]),
                             g.op("Mul", [mic_power, envelope])])
    denominator = g.op("Add", [g.op("Mul", [denominator_old, memory]),
                               g.op("Mul", [envelope, envelope])])
    coupling = g.op("Div", [numerator, g.op("Add", [denominator, g.const(COUPLING_REGULARIZER)])])
    echo = g.op("Mul", [coupling, envelope])

    raw_gain = g.op("Sub", [
        g.const(1.0),
        g.op("Div", [
            g.op("Mul", [echo, g.const(OVER_SUBTRACTION)]),
            g.op("Add", [mic_power, g.const(POWER_EPSILON)]),
        ]),
    ])
    band_gain = g.op("Max", [raw_gain, g.const(GAIN_FLOOR)])
    gain = g.op("Add", [
        g.op("Mul", [gain_old, g.const(GAIN_SMOOTHING)]),
        g.op("Mul", [band_gain, g.const(1.0 - GAIN_SMOOTHING)]),
    ])
    g.op("MatMul", [gain, to_bins_c], output="Identity")
    join_state(g, [envelope, numerator, denominator, gain, ref_power, ref_back_1, ref_back_2,
                   g.op("Mul", [reserved, g.const(0.0)])], bands, "Identity_1")
    return build_model(g, "echo_mask", *mask_io())


def suppressor_time_domain_model():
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
        ("test/suppressor_mask.onnx", suppressor_mask_model()),
        ("test/suppressor_time_domain.onnx", suppressor_time_domain_model()),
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
