"""Reads an exported pair (mask.onnx, time_domain.onnx from export.py) back into a checkpoint, so
that training can start from a pair whose checkpoint was not kept.

  /usr/bin/python3 pipeline/from_onnx.py ../models work/ckpt/shipped.pt

The mask file must come from MemoryMaskStep with the chained memory (its band count and decay are
read from the file). The fused LSTM weights go back into nn.LSTM's layout: gates reordered from
i, f, o, g to i, f, g, o, the summed bias into bias_ih and zeros into bias_hh (the two are only
ever added). The script checks that the checkpoint, exported again, gives the files' graphs and
weights.
"""
import argparse
import os
import sys

import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import BLOCK, UNITS, Canceller  # noqa: E402


def initializers(path):
    model = onnx.load(path)
    return model, {i.name: torch.from_numpy(numpy_helper.to_array(i).copy())
                   for i in model.graph.initializer}


def matmul_weights(model, values):
    """The right-hand initializers of the graph's MatMul nodes, in graph order."""
    return [values[n.input[1]] for n in model.graph.node
            if n.op_type == "MatMul" and n.input[1] in values]


def unfuse_lstm(w, b, inputs):
    """nn.LSTM weight_ih, weight_hh, bias_ih, bias_hh from fused_lstm_weights' form."""
    w = w.t()
    i, f, o, g = torch.split(w, UNITS, dim=0)
    bi, bf, bo, bg = torch.split(b, UNITS, dim=0)
    w = torch.cat([i, f, g, o], 0)
    return (w[:, :inputs].contiguous(), w[:, inputs:].contiguous(),
            torch.cat([bi, bf, bg, bo], 0), torch.zeros_like(b))


def checkpoint_from_pair(directory):
    mask_model, mask = initializers(os.path.join(directory, "mask.onnx"))
    td_model, td = initializers(os.path.join(directory, "time_domain.onnx"))
    if "stage.decays" not in mask or "w" not in mask:
        raise ValueError("mask.onnx is not a memory mask stage")
    bands = mask["stage.to_bands"].shape[1]
    decays = mask["stage.decays"].reshape(-1)
    if not torch.all(decays == decays[0]):
        raise ValueError("mask.onnx's memory is not a chain of equal stages")
    config = {"filters": td["stage.outlet.bias"].shape[0], "memory": True, "chain": True,
              "chain_bands": bands, "chain_decay": float(decays[0])}
    model = Canceller(**config)
    state = model.state_dict()

    new = {"mask.to_bands": mask["stage.to_bands"], "mask.decays": mask["stage.decays"]}
    for name in ("inlet.weight", "inlet.bias", "outlet.weight", "outlet.bias"):
        new[f"mask.{name}"] = mask[f"stage.{name}"]
    ih, hh, bih, bhh = unfuse_lstm(mask["w"], mask["b"], UNITS)
    new.update({"mask.lstm.weight_ih_l0": ih, "mask.lstm.weight_hh_l0": hh,
                "mask.lstm.bias_ih_l0": bih, "mask.lstm.bias_hh_l0": bhh})

    for name in ("mic_gamma", "mic_beta", "ref_gamma", "ref_beta", "window", "outlet.weight",
                 "outlet.bias"):
        new[f"time_domain.{name}"] = td[f"stage.{name}"]
    for layer in range(2):
        ih, hh, bih, bhh = unfuse_lstm(td[f"lstm.w{layer}"], td[f"lstm.b{layer}"],
                                       2 * config["filters"] if layer == 0 else UNITS)
        new.update({f"time_domain.lstm.weight_ih_l{layer}": ih,
                    f"time_domain.lstm.weight_hh_l{layer}": hh,
                    f"time_domain.lstm.bias_ih_l{layer}": bih,
                    f"time_domain.lstm.bias_hh_l{layer}": bhh})
    # The encoders and the decoder were exported as plain MatMuls (in graph order: the masked
    # block's encoder, the reference's, then after the LSTM's two the decoder).
    rest = [m for m in matmul_weights(td_model, td)
            if m.shape in ((BLOCK, config["filters"]), (config["filters"], BLOCK))]
    if len(rest) != 3:
        raise ValueError("time_domain.onnx: expected two encoders and a decoder")
    new["time_domain.encode_mic.weight"] = rest[0].t().contiguous()
    new["time_domain.encode_ref.weight"] = rest[1].t().contiguous()
    new["time_domain.decode.weight"] = rest[2].t().contiguous()

    missing = set(state) - set(new)
    if missing:
        raise ValueError(f"not found in the pair: {sorted(missing)}")
    for k, v in new.items():
        if state[k].shape != v.shape:
            raise ValueError(f"{k}: {tuple(v.shape)} in the pair, {tuple(state[k].shape)} here")
    model.load_state_dict(new)
    model.eval()
    return model, config


def check(model, directory):
    """Largest difference between the files' weights and those of the checkpoint exported again
    (export.py, the same graphs), and whether the graphs' operators match node for node."""
    import tempfile

    from export import export

    worst, same_graphs = 0.0, True
    with tempfile.TemporaryDirectory() as tmp:
        export(model, tmp)
        for name in ("mask.onnx", "time_domain.onnx"):
            theirs, their_values = initializers(os.path.join(directory, name))
            ours, our_values = initializers(os.path.join(tmp, name))
            same_graphs &= ([n.op_type for n in theirs.graph.node]
                            == [n.op_type for n in ours.graph.node])
            their_list = [their_values[n] for n in sorted(their_values)]
            our_list = [our_values[n] for n in sorted(our_values)]
            same_graphs &= [t.shape for t in their_list] == [t.shape for t in our_list]
            for t, o in zip(their_list, our_list):
                if t.shape == o.shape:
                    worst = max(worst, float((t - o).abs().max()))
    return worst, same_graphs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pair", help="directory with mask.onnx and time_domain.onnx")
    parser.add_argument("out", help="checkpoint to write")
    args = parser.parse_args()
    model, config = checkpoint_from_pair(args.pair)
    difference, same_graphs = check(model, args.pair)
    print(f"{args.pair}: {config}, exported again: same graphs {same_graphs}, largest weight "
          f"difference {difference:.2e}")
    if not same_graphs or difference > 1e-5:
        sys.exit("the rebuilt weights do not compute what the files do")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    torch.save({"model": model.state_dict(), "config": config, "step": 0}, args.out)


if __name__ == "__main__":
    main()
