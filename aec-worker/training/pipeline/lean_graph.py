"""Rewrites an exported mask graph into an equivalent one with far fewer nodes.

  /usr/bin/python3 pipeline/lean_graph.py IN.onnx OUT.onnx

The worker runs the mask graph once per hop of 8 ms on [1, 257] tensors, where the runtime's
cost per node outweighs the arithmetic of most nodes. Three rewrites, applied until nothing
changes:

- chains of elementwise Mul, Add, Sub and Div by scalar constants, each value used once, become
  one Mul and one Add (x a + b, the constants composed in double precision; the result moves by
  float rounding only);
- the digit-by-digit unpacking of packed codes (per digit a Mul by a power of two, Floor, Mul
  and Sub, then a Concat) becomes one broadcast: floor(x / r^i) - r floor(x / r^(i+1)) for all
  digits at once, exact for the packed integers the state holds;
- packing (Split into digit groups, a Mul by r^i and an Add per group) becomes a Reshape, a Mul
  by the column of r^i and a ReduceSum, exact for codes whose sum stays below 2^24.

The graph's inputs, outputs and behaviour stay those of the exported one; onnx.checker checks the
result. Needs only NumPy and onnx.
"""
import sys
from collections import defaultdict

import numpy as np
import onnx
from onnx import helper, numpy_helper

AFFINE = ("Mul", "Add", "Sub", "Div")


class Graph:
    def __init__(self, model):
        self.model = model
        self.g = model.graph
        self.consts = {i.name: numpy_helper.to_array(i) for i in self.g.initializer}
        self.counter = 0

    def fresh(self, stem):
        self.counter += 1
        return f"lean_{stem}_{self.counter}"

    def const(self, stem, value):
        name = self.fresh(stem)
        array = np.asarray(value, dtype=np.float32)
        if np.issubdtype(np.asarray(value).dtype, np.integer):
            array = np.asarray(value, dtype=np.int64)
        self.g.initializer.append(numpy_helper.from_array(array, name))
        self.consts[name] = array
        return name

    def producers(self):
        return {o: n for n in self.g.node for o in n.output}

    def consumers(self):
        users = defaultdict(list)
        for n in self.g.node:
            for i in n.input:
                users[i].append(n)
        for o in self.g.output:
            users[o.name].append(None)
        return users

    def scalar(self, name):
        a = self.consts.get(name)
        if a is None or a.size != 1 or a.dtype != np.float32:
            return None
        return float(a.reshape(()))

    def replace(self, old, new):
        """Puts the nodes `new` where the first of `old` stood and drops `old`."""
        nodes = list(self.g.node)
        first = min(i for i, n in enumerate(nodes) if any(n is o for o in old))
        kept = [n for n in nodes if not any(n is o for o in old)]
        at = sum(1 for n in nodes[:first] if not any(n is o for o in old))
        kept[at:at] = new
        del self.g.node[:]
        self.g.node.extend(kept)

    def prune(self):
        used = {i for n in self.g.node for i in n.input}
        keep = [i for i in self.g.initializer if i.name in used]
        del self.g.initializer[:]
        self.g.initializer.extend(keep)
        self.consts = {k: v for k, v in self.consts.items() if k in used}


def affine_step(graph, node):
    """(dynamic input, a, b) when `node` computes a x + b of one input x and a scalar constant."""
    if node.op_type not in AFFINE or len(node.input) != 2:
        return None
    x, y = node.input
    cx, cy = graph.scalar(x), graph.scalar(y)
    op = node.op_type
    if cy is not None and cx is None:
        if op in ("Mul", "Div") and cy == 0.0:
            return None
        return {"Mul": (x, cy, 0.0), "Add": (x, 1.0, cy), "Sub": (x, 1.0, -cy),
                "Div": (x, 1.0 / cy if cy else 0.0, 0.0)}[op]
    if cx is not None and cy is None and op in ("Mul", "Add", "Sub"):
        if op == "Mul" and cx == 0.0:
            return None
        return {"Mul": (y, cx, 0.0), "Add": (y, 1.0, cx), "Sub": (y, -1.0, cx)}[op]
    return None


def fold_affine(graph):
    users = graph.consumers()
    producers = graph.producers()
    for node in graph.g.node:
        step = affine_step(graph, node)
        if step is None:
            continue
        # Start only where the input is not itself a foldable single-use step.
        before = producers.get(step[0])
        if before is not None and affine_step(graph, before) is not None \
                and len(users[before.output[0]]) == 1:
            continue
        chain, a, b = [node], step[1], step[2]
        while True:
            out = chain[-1].output[0]
            nxt = users[out]
            if len(nxt) != 1 or nxt[0] is None:
                break
            s = affine_step(graph, nxt[0])
            if s is None or s[0] != out:
                break
            chain.append(nxt[0])
            a, b = a * s[1], b * s[1] + s[2]
        emitted = (a != 1.0) + (b != 0.0)
        if len(chain) <= max(emitted, 1):
            continue
        x, out = step[0], chain[-1].output[0]
        # The composed constants keep the highest rank of the chain's, so that broadcasting
        # gives the output the shape it had.
        rank = max(graph.consts[i].ndim for n in chain for i in n.input if i in graph.consts)
        a_name = graph.const("a", np.full((1,) * rank, a))
        b_name = graph.const("b", np.full((1,) * rank, b))
        new = []
        if a != 1.0 and b != 0.0:
            mid = graph.fresh("scaled")
            new.append(helper.make_node("Mul", [x, a_name], [mid]))
            new.append(helper.make_node("Add", [mid, b_name], [out]))
        elif a != 1.0:
            new.append(helper.make_node("Mul", [x, a_name], [out]))
        elif b != 0.0:
            new.append(helper.make_node("Add", [x, b_name], [out]))
        else:
            new.append(helper.make_node("Identity", [x], [out]))
        graph.replace(chain, new)
        return True
    return False


def power_of_two(c):
    if c is None or c <= 0:
        return None
    e = np.log2(c)
    return int(round(e)) if abs(e - round(e)) < 1e-12 else None


def unpack_step(graph, users, x):
    """Finds d = Floor(x 2^-e), rest = x - d 2^e among the users of x: (d, rest, e)."""
    for mul in users[x]:
        if mul is None or mul.op_type != "Mul" or mul.input[0] != x:
            continue
        e = power_of_two(graph.scalar(mul.input[1]))
        if e is None or e >= 0:
            continue
        floors = users[mul.output[0]]
        if len(floors) != 1 or floors[0] is None or floors[0].op_type != "Floor":
            continue
        d = floors[0].output[0]
        for back in users[d]:
            if back is None or back.op_type != "Mul" or back.input[0] != d \
                    or power_of_two(graph.scalar(back.input[1])) != -e:
                continue
            subs = users[back.output[0]]
            if len(subs) == 1 and subs[0] is not None and subs[0].op_type == "Sub" \
                    and list(subs[0].input) == [x, back.output[0]]:
                return d, subs[0].output[0], -e, [mul, floors[0], back, subs[0]]
    return None


def fold_unpack(graph):
    users = graph.consumers()
    for concat in graph.g.node:
        if concat.op_type != "Concat" or len(concat.input) < 3:
            continue
        axis = next(helper.get_attribute_value(a) for a in concat.attribute if a.name == "axis")
        if axis != -1:
            continue
        # Walk from the top digit down: each step splits off one digit.
        producers = graph.producers()
        top = concat.input[-1]
        floor = producers.get(top)
        if floor is None or floor.op_type != "Floor":
            continue
        mul = producers.get(floor.input[0])
        if mul is None or mul.op_type != "Mul":
            continue
        x = mul.input[0]
        digits, nodes, exponents = [], [], []
        cur = x
        while True:
            s = unpack_step(graph, users, cur)
            if s is None:
                break
            d, rest, e, used = s
            digits.append(d)
            exponents.append(e)
            nodes += used
            cur = rest
        k = len(digits) + 1
        if k != len(concat.input) or list(concat.input) != [cur] + digits[::-1]:
            continue
        e_step = exponents[-1]
        if exponents != [e_step * (k - 1 - i) for i in range(k - 1)]:
            continue
        # Nothing outside the unpacking may read its intermediate values.
        inside = nodes + [concat]
        if any(not any(u is m for m in inside) for n in nodes for u in users[n.output[0]]):
            continue
        radix = 2.0 ** e_step
        # floor(x / r^i) for i = 0..k; digit i = q_i - r q_(i+1).
        scales = graph.const("radix_scales",
                             np.array([[radix ** -i] for i in range(k + 1)], dtype=np.float32))
        q = graph.fresh("quotients")
        scaled = graph.fresh("scaled")
        low, high, shifted, flat = (graph.fresh(s) for s in ("low", "high", "shifted", "digits"))
        new = [
            helper.make_node("Mul", [x, scales], [scaled]),
            helper.make_node("Floor", [scaled], [q]),
            helper.make_node("Slice", [q, graph.const("s0", [0]), graph.const("s1", [k]),
                                       graph.const("ax", [0])], [low]),
            helper.make_node("Slice", [q, graph.const("s0", [1]), graph.const("s1", [k + 1]),
                                       graph.const("ax", [0])], [high]),
            helper.make_node("Mul", [high, graph.const("r", radix)], [shifted]),
            helper.make_node("Sub", [low, shifted], [flat]),
            helper.make_node("Reshape", [flat, graph.const("shape", [1, -1])],
                             [concat.output[0]]),
        ]
        graph.replace(nodes + [concat], new)
        return True
    return False


def fold_pack(graph):
    users = graph.consumers()
    for split in graph.g.node:
        if split.op_type != "Split" or len(split.output) < 2 or len(split.input) != 2:
            continue
        axis = next((helper.get_attribute_value(a) for a in split.attribute if a.name == "axis"), 0)
        sizes = graph.consts.get(split.input[1])
        if axis != -1 or sizes is None or len(set(sizes.tolist())) != 1:
            continue
        k, p = len(split.output), int(sizes[0])
        nodes, terms, radix = [split], [split.output[0]], None
        ok = True
        for i, out in enumerate(split.output[1:], start=1):
            u = users[out]
            if len(u) != 1 or u[0] is None or u[0].op_type != "Mul" or u[0].input[0] != out:
                ok = False
                break
            e = power_of_two(graph.scalar(u[0].input[1]))
            if e is None or e % i != 0 or (radix is not None and e // i != radix):
                ok = False
                break
            radix = e // i
            nodes.append(u[0])
            terms.append(u[0].output[0])
        if not ok or len(users[split.output[0]]) != 1:
            continue
        # The Add chain over the terms, in order.
        acc, pending = terms[0], set(terms[1:])
        while pending:
            u = users[acc]
            if len(u) != 1 or u[0] is None or u[0].op_type != "Add":
                break
            other = u[0].input[1] if u[0].input[0] == acc else u[0].input[0]
            if other not in pending:
                break
            pending.discard(other)
            nodes.append(u[0])
            acc = u[0].output[0]
        if pending:
            continue
        weights = graph.const("radix_powers",
                              np.array([[2.0 ** (radix * i)] for i in range(k)], dtype=np.float32))
        grid, weighted = graph.fresh("grid"), graph.fresh("weighted")
        new = [
            helper.make_node("Reshape", [split.input[0], graph.const("shape", [k, p])], [grid]),
            helper.make_node("Mul", [grid, weights], [weighted]),
            helper.make_node("ReduceSum", [weighted, graph.const("axes", [0])], [acc],
                             keepdims=1),
        ]
        graph.replace(nodes, new)
        return True
    return False


def static_shapes(model):
    """The inferred static shape of every value whose shape is fully known."""
    inferred = onnx.shape_inference.infer_shapes(model)
    shapes = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + \
            list(inferred.graph.output):
        dims = v.type.tensor_type.shape.dim
        if all(d.HasField("dim_value") for d in dims):
            shapes[v.name] = [d.dim_value for d in dims]
    return shapes


def fold_zero_products(graph):
    """x * 0 of a static shape becomes a constant zero tensor (the products the export uses
    for padding and for the unused part of the state)."""
    shapes = static_shapes(graph.model)
    for node in graph.g.node:
        if node.op_type != "Mul" or node.output[0] not in shapes:
            continue
        if not any(graph.scalar(i) == 0.0 for i in node.input):
            continue
        zeros = np.zeros(shapes[node.output[0]], dtype=np.float32)
        name = node.output[0]
        graph.replace([node], [])
        graph.g.initializer.append(numpy_helper.from_array(zeros, name))
        graph.consts[name] = zeros
        return True
    return False


def fold_full_slices(graph):
    """A Slice that keeps all of its input becomes the input itself."""
    shapes = static_shapes(graph.model)
    for node in graph.g.node:
        if node.op_type != "Slice" or node.input[0] not in shapes or len(node.input) < 4:
            continue
        shape = shapes[node.input[0]]
        starts, ends, axes = (graph.consts.get(i) for i in node.input[1:4])
        steps = graph.consts.get(node.input[4]) if len(node.input) > 4 else None
        if starts is None or ends is None or axes is None:
            continue
        if steps is not None and any(int(v) != 1 for v in steps):
            continue
        full = all(int(a0) == 0 and int(e) >= shape[int(ax)]
                   for a0, e, ax in zip(starts, ends, axes))
        if not full:
            continue
        rename(graph, node.output[0], node.input[0])
        graph.replace([node], [])
        return True
    return False


def fold_reshape_pairs(graph):
    """Reshape of a Reshape that nothing else reads becomes one Reshape."""
    users = graph.consumers()
    producers = graph.producers()
    for node in graph.g.node:
        if node.op_type != "Reshape":
            continue
        inner = producers.get(node.input[0])
        if inner is None or inner.op_type != "Reshape" or len(users[inner.output[0]]) != 1:
            continue
        merged = helper.make_node("Reshape", [inner.input[0], node.input[1]], [node.output[0]])
        graph.replace([inner, node], [merged])
        return True
    return False


def rename(graph, old, new):
    """Makes every reader of `old` read `new`; a graph output keeps its name through an
    Identity."""
    if any(o.name == old for o in graph.g.output):
        graph.g.node.append(helper.make_node("Identity", [new], [old]))
        return
    for n in graph.g.node:
        for i, name in enumerate(n.input):
            if name == old:
                n.input[i] = new


def drop_dead(graph):
    """Removes nodes whose outputs nothing reads."""
    changed = True
    while changed:
        users = graph.consumers()
        dead = [n for n in graph.g.node if not any(users[o] for o in n.output)]
        changed = bool(dead)
        if dead:
            graph.replace(dead, [])


def constants_as_initializers(model):
    """Constant nodes become initializers, so that the rewrites see their values."""
    g = model.graph
    kept = []
    for n in g.node:
        if n.op_type == "Constant" and len(n.attribute) == 1 and n.attribute[0].name == "value":
            t = onnx.TensorProto()
            t.CopyFrom(n.attribute[0].t)
            t.name = n.output[0]
            g.initializer.append(t)
        else:
            kept.append(n)
    del g.node[:]
    g.node.extend(kept)


def lean(model):
    constants_as_initializers(model)
    graph = Graph(model)
    passes = (fold_unpack, fold_pack, fold_affine, fold_zero_products, fold_full_slices,
              fold_reshape_pairs)
    while any(p(graph) for p in passes):
        drop_dead(graph)
    drop_dead(graph)
    graph.prune()
    del model.graph.value_info[:]
    onnx.checker.check_model(model)
    return model


def main():
    model = onnx.load(sys.argv[1])
    before = len(model.graph.node)
    lean(model)
    onnx.save(model, sys.argv[2])
    print(f"{sys.argv[1]}: {before} nodes -> {len(model.graph.node)}")


if __name__ == "__main__":
    main()
