"""Builds the one-hop mask graph of the adaptive-tail stage directly, in far fewer nodes than the
traced form (147 against 511, or 245 after `lean_graph.py`), with the same inputs, outputs and
state layout.

  /usr/bin/python3 pipeline/compact_mask.py IN.onnx OUT.onnx

IN is an exported mask graph of the stage (fine line, gain prior, adaptive tail, no head),
traced or rewritten by `lean_graph.py`; its trained weights are read from it by name, the fixed
formulas come from `delay_line.py`. The runtime's cost per node outweighs the arithmetic of most
nodes at one hop of [1, 257] tensors, so the graph is written wide:

- both spectra are squared at once and their band powers (the microphone's in the 32 and the
  80 fine bands, the reference's in the fine bands) are one product; the logs of the two that
  are quantised are scaled by one Mul and one Add;
- the state is unpacked at once: every packed float times the column of 1 / r^i, Floor, times
  r^i again, and the differences of neighbouring rows over r^i give all digits as an [8, 512]
  grid (exact for the integers below 2^24 the state holds); the line is a slice of it in its
  own order, the two short parts are gathered;
- it is packed at once: the line's rows are its digit grid, weighed by r^i in one product, and
  the short parts' codes are placed and weighed by two products (exact);
- the reference's onsets are the difference of two slices, the energies ReduceSumSquare and
  the onsets' products with the microphone's one Gemm;
- the tail's update carries the error per band over the band's estimate back to the fine bands,
  so that no [8, 32] share is formed;
- what is linear in the estimate's log, the gains, the microphone's codes and the read at the
  lag (the expected echo, the estimator's error and activity, the shift, the prior's echo gain)
  is one Gemm;
- the features' scales and offsets are folded into the dense layer's weights and bias, and the
  skip terms, the plain gain's logit (per fine band) and the output layer are one Gemm over one
  Concat; the mask leaves in the microphone's own shape.

Every path that ends in a Floor (the codes of the microphone, of the reference and of the 32
bands rebuilt from the line) computes the traced graph's values bit for bit: the same
elementwise operations and constants, and products whose sums run over the same terms in the
same blocks (a Gemm's bias is added after the products; the two spectra are two rows of one
product over the 257 bins, not one row of 514, whose reference half would be summed in other
blocks). Elsewhere the result moves by float rounding at most.
(Mod and GatherND over the whole grid gave fewer nodes but cost more than they saved in the
runtime, and so did its GRU operator in place of the gates' Gemms; a Gemm on a diagonal in
place of a Mul and an Add, and the [36, 80] held levels as one product, gave no clear gain.)
Needs NumPy, onnx and torch (for the fixed matrices).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from delay_line import (BANDS, BINS, DB_MIN, DB_STEP, EST_DOWN, EST_UP, FINE_BANDS,  # noqa: E402
                        FINE_LEVELS, FINE_PER_FLOAT, FINE_STEP, GAIN_FROM, GAIN_RAMP,
                        GRU_UNITS, HIDDEN, LAGS, LEVELS, LN10_OVER_10, OFFSETS, ONSET_EPS,
                        ONSET_FULL, POWER_FLOOR, PRIOR_EPS, PRIOR_FLOOR, PRIOR_OVER, RADIX,
                        SIM_RATE, STATE_SIZE, STORED, TAIL_LOG_MIN, TAIL_RATE, TAIL_START,
                        DelayLineFeatures, layout)

OPSET = 17
STATE = [1, 2, 128, 2]
WEIGHTS = ("w_ih", "w_hh", "b_ih", "b_hh", "stage.skip", "stage.inlet.weight",
           "stage.inlet.bias", "stage.outlet.weight", "stage.outlet.bias")
DIGITS = FINE_PER_FLOAT  # rows of the digit grid (the 128-radix parts use the first three)


def f32(x):
    return float(np.float32(x))


def affine(*steps):
    """Composes ("mul", c), ("div", c) and ("add", c) steps of float32 constants into x a + b
    (in double precision)."""
    a, b = 1.0, 0.0
    for kind, c in steps:
        c = f32(c)
        if kind == "div":
            kind, c = "mul", 1.0 / c
        if kind == "mul":
            a, b = a * c, b * c
        else:
            b += c
    return a, b


class Builder:
    def __init__(self):
        self.nodes, self.initializers, self.count = [], [], 0

    def const(self, value, dtype=np.float32):
        self.count += 1
        name = f"c{self.count}"
        self.initializers.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def ints(self, value):
        return self.const(value, np.int64)

    def op(self, op_type, *inputs, outputs=1, **attrs):
        names = []
        for _ in range(outputs):
            self.count += 1
            names.append(f"v{self.count}")
        self.nodes.append(helper.make_node(op_type, list(inputs), names, **attrs))
        return names[0] if outputs == 1 else names

    def affine(self, x, a, b):
        """x a + b, a and b scalars or rows of one value per column."""
        a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
        return self.op("Add", self.op("Mul", x, self.const(a if a.ndim == 0 else a[None, :])),
                       self.const(b if b.ndim == 0 else b[None, :]))


def weights_from_graph(model):
    values = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    for n in model.graph.node:
        if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value":
            values[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    missing = [n for n in WEIGHTS if n not in values]
    if missing:
        raise ValueError(f"not a graph of the adaptive-tail stage: no {', '.join(missing)}")
    sharpness = None
    producers = {o: n for n in model.graph.node for o in n.output}
    for n in model.graph.node:
        if n.op_type == "Softmax":
            mul = producers[n.input[0]]
            sharpness = float(values[mul.input[1]].reshape(()))
    weights = {n: values[n].astype(np.float64) for n in WEIGHTS}
    return weights, sharpness


def weights_from_step(step):
    """The weights of a DelayLineMaskStep, as the traced graph names them."""
    s = step.stage
    arrays = {"w_ih": step.w_ih, "w_hh": step.w_hh, "b_ih": step.b_ih, "b_hh": step.b_hh,
              "stage.skip": s.skip, "stage.inlet.weight": s.inlet.weight,
              "stage.inlet.bias": s.inlet.bias, "stage.outlet.weight": s.outlet.weight,
              "stage.outlet.bias": s.outlet.bias}
    return {k: v.detach().double().numpy() for k, v in arrays.items()}


def from_step(step):
    fixed = step.stage.fixed
    return build(weights_from_step(step), fixed.sharpness, fixed.est_rate)


def supported(stage):
    f = stage.fixed
    return f.fine and f.prior and f.tail and stage.head is None


def digit_grid():
    """Per packed float of the state, its radix and where its digits come from: [(columns,
    radix, count of codes, first code's offset)] in the state's order."""
    parts = dict(layout(fine=True, tail=True))
    line, tops, mic = parts["line"], parts["tops"], parts["mic"]
    return ((0, line, FINE_LEVELS, STORED * FINE_BANDS), (line, tops, RADIX, STORED),
            (line + tops, mic, RADIX, BANDS))


def build(weights, sharpness, est_rate):
    fixed = DelayLineFeatures(fine=True, gain_prior=True, tail=True)
    m64 = {k: v.double().numpy() for k, v in fixed.state_dict(keep_vars=False).items()}
    fine_bands = fixed.fine_bands.double().numpy()
    fine_down = fixed.fine_down.double().numpy()
    fine_up = fixed.fine_up.double().numpy()
    fine_spread = fixed.fine_spread.double().numpy()
    to_bands, reads, spread = m64["to_bands"], m64["reads"], m64["spread"]
    lag_index = m64["lag_index"]
    parts = layout(fine=True, tail=True)
    sizes = dict(parts)
    packed = sizes["line"] + sizes["tops"] + sizes["mic"]

    g = Builder()
    spectra = g.op("Concat", "input_3", "input_4", axis=1)  # [1, 2, 257]
    state = g.op("Reshape", "input_5", g.ints([1, STATE_SIZE]))

    codes, sims, gain, h, tail, _ = g.op(
        "Split", state, g.ints([packed] + [n for _, n in parts[3:]]), axis=1, outputs=6)

    # Unpacking: with q_i = floor(x / r^i) r^i (exact), digit i is (q_i - q_(i+1)) / r^i, for
    # every packed float at once.
    scales = np.zeros((DIGITS + 1, packed))
    for start, count, radix, _ in digit_grid():
        scales[:, start:start + count] = (float(radix) ** -np.arange(DIGITS + 1))[:, None]
    powers_of_radix = np.divide(1.0, scales, out=np.zeros_like(scales), where=scales > 0)
    kept = g.op("Mul", g.op("Floor", g.op("Mul", codes, g.const(scales))),
                g.const(powers_of_radix))
    difference = np.eye(DIGITS, DIGITS + 1) - np.eye(DIGITS, DIGITS + 1, 1)
    digits = g.op("Mul", g.op("Gemm", g.const(difference), kept), g.const(scales[:DIGITS]))
    # Digit i of line float j is code 350 i + j: the first 350 columns, row by row, are the line
    # in its order. The two short parts are gathered (their codes j, j + P, ... in float j).
    line_floats = dict(layout(fine=True, tail=True))["line"]
    line_steps = g.op("Reshape", g.op("Slice", digits, g.ints([0]), g.ints([line_floats]),
                                      g.ints([1])), g.ints([STORED, FINE_BANDS]))

    def code_place(part, code):
        """(digit, column) of a code of one packed part."""
        start, count, _, _ = digit_grid()[part]
        return code // count, start + code % count

    tops_at = np.array([[code_place(1, h)] for h in range(STORED)])
    mic_at = np.array([[code_place(2, b) for b in range(BANDS)]])
    line_tops = g.op("GatherND", digits, g.ints(tops_at))  # [35, 1]
    mic_prev = g.op("GatherND", digits, g.ints(mic_at))  # [1, 32]

    # Codes (the traced graph's operations and constants, bit for bit). The logs of the
    # microphone's powers in the 32 bands and of the reference's in the 80 fine bands are
    # scaled to codes and to dB by one Mul and one Add.
    code_a, code_b = affine(("div", np.log(10.0)), ("mul", 10.0), ("add", -DB_MIN),
                            ("mul", 1.0 / DB_STEP), ("add", 0.5))
    # The powers of both spectra in the fine bands and the 32 bands, one MatMul [1, 2, 257] x
    # [257, 112]; flat, the microphone's in the fine bands (for the prior) come first, then its
    # own in the 32 bands beside the reference's in the fine bands (the two that are logged).
    bands = g.op("MatMul", g.op("Mul", spectra, spectra),
                 g.const(np.concatenate([fine_bands, to_bands], axis=1)))
    floors = np.concatenate([np.full(FINE_BANDS, 1e-10), np.full(BANDS + FINE_BANDS, POWER_FLOOR),
                             np.zeros(BANDS)])
    mic_fine, logged, _ = g.op(
        "Split", g.op("Add", g.op("Reshape", bands, g.ints([1, -1])), g.const(floors[None, :])),
        g.ints([FINE_BANDS, BANDS + FINE_BANDS, BANDS]), axis=1, outputs=3)
    widths = [BANDS, FINE_BANDS]
    mq, ref_db = g.op("Split", g.affine(g.op("Log", logged),
                                        np.repeat([code_a, f32(10.0 / f32(np.log(10.0)))], widths),
                                        np.repeat([code_b, 0.0], widths)),
                      g.ints(widths), axis=1, outputs=2)
    mq = g.op("Clip", g.op("Floor", mq), g.const(0.0), g.const(LEVELS - 1.0))
    db_max = DB_MIN + (LEVELS - 1) * DB_STEP
    ref_db = g.op("Clip", ref_db, g.const(DB_MIN), g.const(db_max))
    top_a, top_b = affine(("add", -DB_MIN), ("mul", 1.0 / DB_STEP), ("add", 0.5))
    top = g.op("Floor", g.affine(g.op("ReduceMax", ref_db, axes=[-1], keepdims=1), top_a, top_b))
    # top DB_STEP + DB_MIN - ref_db from one product of [top, 1, ref_db] (every partial sum
    # exact before the last).
    below_top = np.concatenate([np.full((1, FINE_BANDS), DB_STEP), np.full((1, FINE_BANDS), DB_MIN),
                                -np.eye(FINE_BANDS)])
    steps = g.op("Clip", g.op("Floor", g.affine(g.op(
        "MatMul", g.op("Concat", top, g.const(np.ones((1, 1))), ref_db, axis=1),
        g.const(below_top)), f32(1.0 / FINE_STEP), 0.5)),
        g.const(0.0), g.const(FINE_LEVELS - 1.0))
    all_steps = g.op("Concat", steps, line_steps, axis=0)  # [36, 80], lags 0..35
    all_tops = g.op("Concat", top, line_tops, axis=0)  # [36, 1]
    held = g.op("Clip", g.op("Sub", g.op("Add", g.op("Mul", all_tops, g.const(DB_STEP)),
                                         g.const(DB_MIN)),
                             g.op("Mul", all_steps, g.const(FINE_STEP))), g.const(DB_MIN))
    # The last code read as silence: min(held, DB_MIN + 1000 (7 - code)) is DB_MIN exactly
    # there and the held level elsewhere (held lies below DB_MIN + 1000).
    silent = g.op("Min", held, g.op("Add", g.op("Mul", all_steps, g.const(-1000.0)),
                                    g.const(DB_MIN + 1000.0 * (FINE_LEVELS - 1.0))))
    full = g.op("Gemm", g.op("Exp", g.op("Mul", held, g.const(LN10_OVER_10))),
                g.const(fine_down), g.const(np.full((1, BANDS), POWER_FLOOR)))
    full = g.op("Clip", g.op("Floor", g.op("Add", g.op("Mul", g.op("Log", full), g.const(code_a)),
                                           g.const(code_b))),
                g.const(0.0), g.const(LEVELS - 1.0))  # [36, 32]

    # Onsets and the lag's similarities.
    ref_onsets = g.op("Sub", g.op("Slice", full, g.ints([0]), g.ints([STORED]), g.ints([0])),
                      g.op("Slice", full, g.ints([1]), g.ints([STORED + 1]),
                           g.ints([0])))  # [35, 32]
    mic_onsets = g.op("Sub", mq, mic_prev)
    ref_energy = g.op("ReduceSumSquare", ref_onsets, axes=[1], keepdims=0)
    mic_energy = g.op("ReduceSumSquare", mic_onsets, axes=[1], keepdims=1)
    product = g.op("Gemm", mic_onsets, ref_onsets, transB=1)  # [1, 35]
    norms = g.op("Mul", g.op("Add", ref_energy, g.const(ONSET_EPS)),
                 g.op("Add", mic_energy, g.const(ONSET_EPS)))
    similarity = g.op("Div", product, g.op("Sqrt", norms))
    rate = g.op("Clip", g.op("Mul", ref_energy, g.const(SIM_RATE / ONSET_FULL)), "",
                g.const(SIM_RATE))
    sims = g.op("Add", sims, g.op("Mul", rate, g.op("Sub", similarity, sims)))
    lag_weights = g.op("Softmax", g.op("Mul", sims, g.const(sharpness)), axis=-1)
    rows = g.op("Reshape", g.op("Gemm", lag_weights, g.const(reads)),
                g.ints([len(OFFSETS), STORED + 1]))
    echo = g.op("Gemm", rows, full)  # [8, 32] code steps

    # The estimate with the adaptive tail.
    tail_start = np.array(TAIL_START)
    taps = g.op("Mul", g.op("Exp", tail), g.const(tail_start[None, :]))  # [1, 8]
    powers = g.op("Exp", g.op("Gemm", rows, silent, alpha=f32(LN10_OVER_10)))
    early = g.op("Gemm", taps, powers)  # [1, 80]
    coarse = g.op("Gemm", early, g.const(fine_down), g.const(np.full((1, BANDS), POWER_FLOOR)))
    # Everything linear in the estimate's log, the gains, the microphone's codes and the read at
    # the lag, as one Gemm: the expected echo (codes), the estimator's error (dB) and activity
    # before their clipping, the shift of the read to the expected echo, and the log of the
    # prior's over-subtracted echo gain per fine band.
    est_a, est_b = affine(("mul", 1.0 / LN10_OVER_10), ("add", -DB_MIN), ("mul", 1.0 / DB_STEP))
    eye = np.eye(BANDS)
    zero_block = np.zeros((BANDS, BANDS))
    linear = np.block([
        # expected, error, active, shift, the prior's echo gain
        [est_a * eye, -DB_STEP * est_a * eye, est_a / GAIN_RAMP * eye, est_a * eye,
         np.zeros((BANDS, FINE_BANDS))],  # log of the estimate
        [eye / DB_STEP, -eye, zero_block, eye / DB_STEP, LN10_OVER_10 * fine_up],  # gains
        [zero_block, DB_STEP * eye, zero_block, zero_block, np.zeros((BANDS, FINE_BANDS))],  # mq
        [zero_block, zero_block, zero_block, -eye, np.zeros((BANDS, FINE_BANDS))]])  # at lag
    offsets = np.concatenate([np.full(BANDS, est_b), np.full(BANDS, -DB_STEP * est_b),
                              np.full(BANDS, (est_b - GAIN_FROM) / GAIN_RAMP),
                              np.full(BANDS, est_b), np.full(FINE_BANDS, np.log(PRIOR_OVER))])
    at_lag = g.op("Gather", echo, g.ints([OFFSETS.index(0)]), axis=0)
    expected, error, active, shift, echo_gain = g.op(
        "Split", g.op("Gemm", g.op("Concat", g.op("Log", coarse), gain, mq, at_lag, axis=1),
                      g.const(linear), g.const(offsets)),
        g.ints([BANDS] * 4 + [FINE_BANDS]), axis=1, outputs=5)
    error = g.op("Clip", error, g.const(EST_DOWN), g.const(EST_UP))
    active = g.op("Clip", active, g.const(0.0), g.const(1.0))
    echo_gain = g.op("Exp", echo_gain)
    weighed = g.op("Mul", active, error)
    next_gain = g.op("Gemm", weighed, g.const(est_rate * np.eye(BANDS)), gain)
    # Each read's push: its tap times the sum over fine bands of its power times the error per
    # band over the band's estimate, carried back to the fine bands.
    per_fine = g.op("Gemm", g.op("Div", weighed, coarse), g.const(TAIL_RATE * fine_down.T))
    pushed = g.op("Mul", g.op("ReduceSum", g.op("Mul", powers, per_fine), g.ints([1]),
                              keepdims=0), taps)
    moved_tail = g.op("Add", tail, g.op("Div", pushed, g.op("Add", g.op(
        "ReduceSum", active, g.ints([1]), keepdims=1), g.const(1e-3))))
    total = g.op("Gemm", g.op("Exp", moved_tail), g.const(tail_start[:, None] / tail_start.sum()))
    next_tail = g.op("Clip", g.op("Sub", moved_tail, g.op("Log", total)), g.const(TAIL_LOG_MIN))
    loudest = g.op("Add", g.op("ReduceMax", echo, axes=[0], keepdims=1), shift)

    # The dense layer on the features, their scales and offsets folded into it.
    w, b = weights["stage.inlet.weight"], weights["stage.inlet.bias"].copy()
    cols = np.cumsum([0, 2 * BINS, BANDS, len(OFFSETS) * BANDS, BANDS, BANDS, LAGS, LAGS, 1])
    lm, mqc, ec, sc, dc, sic, wc, lc = (slice(cols[i], cols[i + 1]) for i in range(8))
    folded = np.concatenate([
        w[:, lm] * f32(1.0 / 3.0),
        w[:, mqc] * (1.0 / 32.0) + w[:, dc] * (1.0 / 16.0),
        w[:, ec] * (1.0 / 32.0),
        w[:, sc] * (1.0 / 32.0),
        -w[:, dc] * (1.0 / 16.0),
        w[:, sic],
        w[:, wc] + w[:, lc] * lag_index[None, :]], axis=1)
    b += -2.0 * (w[:, mqc].sum(1) + w[:, ec].sum(1))
    levels = g.op("Log", g.op("Add", g.op("Reshape", spectra, g.ints([1, 2 * BINS])),
                              g.const(1e-3)))
    features = g.op("Concat", levels, mq, g.op("Reshape", echo, g.ints([1, -1])), shift,
                    expected, sims, lag_weights, axis=1)
    x = g.op("Tanh", g.op("Gemm", features, g.const(folded), g.const(b), transB=1))

    # The GRU (its gates in the framework's r, z, n order) as one Gemm on the dense layer's
    # output and the last state: the sums for r and z, then the input's and the state's parts
    # of n apart (the reset gate scales the state's).
    w_ih, w_hh = weights["w_ih"], weights["w_hh"]
    b_ih, b_hh = weights["b_ih"], weights["b_hh"]
    rz, n_at = slice(0, 2 * GRU_UNITS), slice(2 * GRU_UNITS, 3 * GRU_UNITS)
    gates = np.block([[w_ih[:, rz], w_ih[:, n_at], np.zeros((HIDDEN, GRU_UNITS))],
                      [w_hh[:, rz], np.zeros((GRU_UNITS, GRU_UNITS)), w_hh[:, n_at]]])
    gate_bias = np.concatenate([b_ih[rz] + b_hh[rz], b_ih[n_at], b_hh[n_at]])
    rz_sum, i_n, h_n = g.op("Split", g.op("Gemm", g.op("Concat", x, h, axis=1), g.const(gates),
                                          g.const(gate_bias)),
                            g.ints([2 * GRU_UNITS, GRU_UNITS, GRU_UNITS]), axis=1, outputs=3)
    r, z = g.op("Split", g.op("Sigmoid", rz_sum), g.ints([GRU_UNITS] * 2), axis=1, outputs=2)
    n = g.op("Tanh", g.op("Add", i_n, g.op("Mul", r, h_n)))
    next_h = g.op("Add", n, g.op("Mul", z, g.op("Sub", h, n)))

    # The plain gain per fine band as a logit: max(floor, 1 - over E / M), E the expected echo
    # (the early reads times the estimator's gain), M the microphone's power.
    ratio = g.op("Div", g.op("Mul", early, echo_gain), mic_fine)
    plain = g.op("Clip", g.op("Sub", g.const(1.0), ratio), g.const(max(PRIOR_FLOOR, PRIOR_EPS)),
                 g.const(1.0 - PRIOR_EPS))
    logit = g.op("Log", g.op("Div", plain, g.op("Sub", g.const(1.0), plain)))

    # Output layer, skip and prior as one Gemm. The skip is s0 (c - e) / 16 + s1 (c - l) / 16
    # per bin, c the microphone's codes, e the expected echo's (per fine band, spread) and l the
    # loudest read's (per band, spread).
    s0, s1 = weights["stage.skip"]
    codes_a, codes_b = affine(("div", np.log(10.0)), ("mul", 20.0), ("add", -DB_MIN),
                              ("mul", 1.0 / DB_STEP))
    e_scale = -s0 / (16.0 * DB_STEP)
    stacked = np.concatenate([
        weights["stage.outlet.weight"].T,
        fine_spread * e_scale[None, :] / LN10_OVER_10,  # the log of the early reads
        (fine_up @ fine_spread) * e_scale[None, :],  # the estimator's gain, before this hop
        spread * (-s1 / 16.0)[None, :],  # the loudest read
        fine_spread], axis=0)  # the prior's logit
    bias = (weights["stage.outlet.bias"] + (s0 + s1) / 16.0 * codes_b
            + s0 / (16.0 * DB_STEP) * DB_MIN)
    joined = g.op("Concat", x, next_h, g.op("Log", early), gain, loudest, logit, axis=1)
    mic_codes = g.op("Mul", g.op("Log", g.op("Add", "input_3", g.const(1e-6))),
                     g.const((s0 + s1) / 16.0 * codes_a))  # [1, 1, 257]
    logits = g.op("Add", g.op("Gemm", joined, g.const(stacked), g.const(bias)), mic_codes)
    g.op("Sigmoid", logits)
    g.nodes[-1].output[0] = "Identity"

    # Packing. The line's first 35 rows in their order are its digit grid [8, 350], weighed by
    # r^i and summed by one MatMul; the short parts' floats are the loudest bands' codes and the
    # microphone's weighed by r^i into their places, two Gemms (exact: integers below 2^21).
    line_grid = g.op("Reshape", g.op("Slice", all_steps, g.ints([0]), g.ints([STORED]),
                                     g.ints([0])), g.ints([DIGITS, line_floats]))
    next_line = g.op("Gemm", g.const((float(FINE_LEVELS) ** np.arange(DIGITS))[None, :]),
                     line_grid)
    short_floats = packed - line_floats
    placed = []
    for part in (1, 2):
        start, count, radix, codes = digit_grid()[part]
        weights_of_codes = np.zeros((codes, short_floats))
        for c in range(codes):
            weights_of_codes[c, start - line_floats + c % count] = float(radix) ** (c // count)
        placed.append(weights_of_codes)
    tops_column = g.op("Slice", all_tops, g.ints([0]), g.ints([STORED]), g.ints([0]))
    next_short = g.op("Gemm", tops_column, g.const(placed[0]),
                      g.op("Gemm", mq, g.const(placed[1])), transA=1)
    spare = STATE_SIZE - packed - sum(n for _, n in parts[3:-1])
    g.op("Reshape", g.op("Concat", next_line, next_short, sims, next_gain, next_h, next_tail,
                         g.const(np.zeros((1, spare))), axis=1), g.ints(STATE))
    g.nodes[-1].output[0] = "Identity_1"

    graph = helper.make_graph(
        g.nodes, "echo_mask",
        [helper.make_tensor_value_info("input_3", TensorProto.FLOAT, [1, 1, BINS]),
         helper.make_tensor_value_info("input_5", TensorProto.FLOAT, STATE),
         helper.make_tensor_value_info("input_4", TensorProto.FLOAT, [1, 1, BINS])],
        [helper.make_tensor_value_info("Identity", TensorProto.FLOAT, [1, 1, BINS]),
         helper.make_tensor_value_info("Identity_1", TensorProto.FLOAT, STATE)],
        initializer=g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    return model


def main():
    from delay_line import TUNED_EST_RATE, TUNED_SHARPNESS, EST_RATE
    source = onnx.load(sys.argv[1])
    weights, sharpness = weights_from_graph(source)
    est_rate = TUNED_EST_RATE if sharpness == TUNED_SHARPNESS else EST_RATE
    model = build(weights, sharpness, est_rate)
    model.ir_version = source.ir_version
    model.producer_name = source.producer_name
    model.producer_version = source.producer_version
    onnx.save(model, sys.argv[2])
    print(f"{sys.argv[1]}: {len(source.graph.node)} nodes -> {len(model.graph.node)}")


if __name__ == "__main__":
    main()
