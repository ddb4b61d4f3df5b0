"""The acoustic model: log-mel features, 1-D convolutions of 5 taps with ReLU (the first with stride 2,
two by default), one bidirectional GRU layer and a linear layer giving CTC scores over characters."""
import torch
from torch import nn

from frontend import N_MELS, FrontEnd, frame_count

# Token 0 is the CTC blank.
TOKENS = ["", " ", "'"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
BLANK = 0
CHAR_TO_ID = {t: i for i, t in enumerate(TOKENS) if t}

CONV_CHANNELS = (128, 128)
CONV_KERNEL = 5
GRU_HIDDEN = 160


def conv_strides(layers):
    """Stride 2 in the first convolution (50 output frames a second), 1 in the others."""
    return (2,) + (1,) * (layers - 1)


def encode(text):
    return [CHAR_TO_ID[c] for c in text]


def conv_length(frames, kernel, stride):
    return (frames + 2 * (kernel // 2) - kernel) // stride + 1


class AcousticModel(nn.Module):
    def __init__(self, dropout=0.1, gru_hidden=GRU_HIDDEN, conv_channels=CONV_CHANNELS):
        super().__init__()
        self.front_end = FrontEnd()
        self.conv_strides = conv_strides(len(conv_channels))
        convs, width = [], N_MELS
        for channels, stride in zip(conv_channels, self.conv_strides):
            convs.append(nn.Conv1d(width, channels, CONV_KERNEL, stride=stride, padding=CONV_KERNEL // 2))
            width = channels
        self.convs = nn.ModuleList(convs)
        self.rnn = nn.GRU(width, gru_hidden, batch_first=True, bidirectional=True)
        self.output = nn.Linear(2 * gru_hidden, len(TOKENS))
        self.dropout = nn.Dropout(dropout)
        # Training only: a function (features [batch, frames, bands], frames per item) -> features
        # that changes the normalised features before the network (augment.mask_features). It is
        # not part of the weights and is skipped in eval mode, so validation and export never see it.
        self.feature_mask = None

    def output_lengths(self, sample_lengths):
        lengths = [frame_count(int(n)) for n in sample_lengths]
        for stride in self.conv_strides:
            lengths = [conv_length(t, CONV_KERNEL, stride) for t in lengths]
        return torch.tensor(lengths, dtype=torch.long)

    def forward(self, samples, sample_lengths):
        """samples [batch, n] -> (logits [batch, frames, tokens], frames per item).

        Frames past an item's end are zeroed before every convolution, so each item is computed
        exactly as if it were alone (the engine pads convolutions with zeros)."""
        x = self.front_end(samples)
        lengths = [frame_count(int(n)) for n in sample_lengths]
        if self.training and self.feature_mask is not None:
            x = self.feature_mask(x, lengths)
        x = x.transpose(1, 2)  # [batch, channels, frames]
        for conv, stride in zip(self.convs, self.conv_strides):
            x = x * _mask(lengths, x.shape[2], x.device)[:, None, :]
            x = self.dropout(torch.relu(conv(x)))
            lengths = [conv_length(t, CONV_KERNEL, stride) for t in lengths]
        x = x.transpose(1, 2)
        lengths_t = torch.tensor(lengths, dtype=torch.long)
        return self.output(self.dropout(self._bidirectional_gru(x, lengths_t))), lengths_t

    def _bidirectional_gru(self, x, lengths):
        """The GRU of both directions over [batch, frames, channels], each item over its own frames
        (what a packed sequence computes; frames past an item's end come out zero).

        Each direction runs on the padded batch: the forward one as it is (padding comes after an
        item's frames, so it cannot reach them), the backward one on each item's frames reversed
        in place. A packed sequence gives the same numbers, but its backward pass on the CPU
        costs time in the square of the frames (every time step's slice of the input gets a
        gradient the size of the whole input), several times the rest of a training step."""
        h0 = x.new_zeros(1, x.shape[0], self.rnn.hidden_size)

        def direction(inputs, suffix):
            weights = [getattr(self.rnn, f"{name}_l0{suffix}") for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh")]
            return torch._VF.gru(inputs, h0, weights, True, 1, 0.0, self.training, False, True)[0]

        forward = direction(x, "")
        backward = _reverse_items(direction(_reverse_items(x, lengths), "_reverse"), lengths)
        valid = _mask(lengths.tolist(), x.shape[1], x.device)
        return torch.cat([forward, backward], dim=2) * valid[:, :, None]


def model_for_state(state):
    """A module shaped for a checkpoint's state dict (its convolutions and GRU width are read from
    the weights)."""
    return AcousticModel(gru_hidden=state["rnn.weight_hh_l0"].shape[1], conv_channels=_conv_channels(state, "convs."))


def _conv_channels(weights, prefix):
    channels = []
    while f"{prefix}{len(channels)}.weight" in weights:
        channels.append(int(weights[f"{prefix}{len(channels)}.weight"].shape[0]))
    return tuple(channels)


def grow_convs(model, channels, layers=None, generator=None):
    """A copy of `model` whose convolutions have `channels` output channels each (at least as many
    as before), with convolutions added up to `layers`, that computes the same scores.

    The old filters keep their weights; a new output channel gets PyTorch's usual initialisation,
    scaled down, and everything it feeds (the next convolution's new input columns, or the GRU's)
    starts at zero, so at first it changes nothing and then learns from the gradient that reaches
    it through those zeros. An added convolution (after the last one, stride 1) starts as the
    identity on the old channels: its centre tap passes each channel on and the ReLU after it
    changes nothing, since the channels it reads come out of a ReLU themselves."""
    old = [conv.out_channels for conv in model.convs]
    layers = layers or len(old)
    if layers < len(old) or any(channels < c for c in old):
        raise ValueError(f"cannot shrink the convolutions {old} to {layers} of {channels} channels")
    grown = AcousticModel(dropout=model.dropout.p, gru_hidden=model.rnn.hidden_size,
                          conv_channels=(channels,) * layers)
    state = {k: v.clone() for k, v in model.state_dict().items() if not k.startswith("convs.")}
    generator = generator or torch.Generator().manual_seed(0)
    width_in = N_MELS
    for i in range(layers):
        fan_in = width_in * CONV_KERNEL
        bound = 0.1 / fan_in ** 0.5
        weight = (torch.rand(channels, width_in, CONV_KERNEL, generator=generator) * 2.0 - 1.0) * bound
        bias = (torch.rand(channels, generator=generator) * 2.0 - 1.0) * bound
        if i < len(old):
            conv = model.convs[i]
            weight[:, conv.in_channels:] = 0.0  # new inputs reach no channel yet
            weight[:conv.out_channels, :conv.in_channels] = conv.weight.detach()
            bias[:conv.out_channels] = conv.bias.detach()
        else:
            weight[:, old[-1]:] = 0.0
            weight[:old[-1]] = 0.0
            weight[torch.arange(old[-1]), torch.arange(old[-1]), CONV_KERNEL // 2] = 1.0
            bias[:old[-1]] = 0.0
        state[f"convs.{i}.weight"], state[f"convs.{i}.bias"] = weight, bias
        width_in = channels
    for suffix in ("", "_reverse"):  # the GRU reads the old channels only
        w_ih = getattr(model.rnn, f"weight_ih_l0{suffix}").detach()
        new_ih = torch.zeros(w_ih.shape[0], channels)
        new_ih[:, :w_ih.shape[1]] = w_ih
        state[f"rnn.weight_ih_l0{suffix}"] = new_ih
    grown.load_state_dict(state)
    return grown


def grow_gru(model, hidden, generator=None):
    """A copy of `model` with `hidden` GRU units per direction that computes the same scores.

    Every gate of the old units keeps its weights in the first rows of the new block; the new
    units get PyTorch's usual initialisation of their own rows, scaled down, while their
    connections into the old units and into the output layer start at zero, so at first they
    change nothing and then learn from the gradient that reaches them through the output layer."""
    old = model.rnn.hidden_size
    if hidden < old:
        raise ValueError(f"cannot shrink the GRU from {old} to {hidden} units")
    grown = AcousticModel(dropout=model.dropout.p, gru_hidden=hidden,
                          conv_channels=tuple(conv.out_channels for conv in model.convs))
    state = {k: v.clone() for k, v in model.state_dict().items() if not k.startswith(("rnn.", "output."))}
    bound = 0.1 / hidden ** 0.5
    generator = generator or torch.Generator().manual_seed(0)

    def small(*shape):
        return (torch.rand(*shape, generator=generator) * 2.0 - 1.0) * bound

    for suffix in ("", "_reverse"):
        w_ih = getattr(model.rnn, f"weight_ih_l0{suffix}").detach()
        w_hh = getattr(model.rnn, f"weight_hh_l0{suffix}").detach()
        new_ih = small(3 * hidden, w_ih.shape[1])
        new_hh = small(3 * hidden, hidden)
        for gate in range(3):  # r, z, n, each a block of rows
            rows, old_rows = slice(gate * hidden, gate * hidden + old), slice(gate * old, (gate + 1) * old)
            new_ih[rows] = w_ih[old_rows]
            new_hh[rows, :old] = w_hh[old_rows]
            new_hh[rows, old:] = 0.0  # the new units' state does not reach the old units
        state[f"rnn.weight_ih_l0{suffix}"] = new_ih
        state[f"rnn.weight_hh_l0{suffix}"] = new_hh
        for name in ("bias_ih", "bias_hh"):
            bias = getattr(model.rnn, f"{name}_l0{suffix}").detach()
            new_bias = small(3 * hidden)
            for gate in range(3):
                new_bias[gate * hidden:gate * hidden + old] = bias[gate * old:(gate + 1) * old]
            state[f"rnn.{name}_l0{suffix}"] = new_bias
    # The output reads [forward units, backward units]: old columns copied, new ones zero.
    weight = model.output.weight.detach()
    new_weight = torch.zeros(weight.shape[0], 2 * hidden)
    new_weight[:, :old] = weight[:, :old]
    new_weight[:, hidden:hidden + old] = weight[:, old:]
    state["output.weight"] = new_weight
    state["output.bias"] = model.output.bias.detach().clone()
    grown.load_state_dict(state)
    return grown


def _reverse_items(x, lengths):
    """[batch, frames, channels] with the first lengths[i] frames of item i in reverse order; the
    frames past them stay where they are."""
    t = torch.arange(x.shape[1], device=x.device)[None, :]
    lengths = lengths[:, None].to(x.device)
    order = torch.where(t < lengths, lengths - 1 - t, t)
    return x.gather(1, order[:, :, None].expand(-1, -1, x.shape[2]))


def _mask(lengths, total, device):
    return (torch.arange(total, device=device)[None, :] < torch.tensor(lengths, device=device)[:, None]).float()


def greedy_decode(logits):
    """Best token per frame, repeats merged, blanks removed."""
    best = logits.argmax(dim=-1).tolist()
    out, previous = [], None
    for b in best:
        if b != previous and b != BLANK:
            out.append(TOKENS[b])
        previous = b
    return "".join(out)


def from_gguf(path):
    """The network of a model file (the front end's window, filters and normalisation included),
    as the training framework's module. Keys and tensors as export.py writes them; the word
    section, if any, is ignored."""
    from gguf_reader import read_gguf

    metadata, tensors = read_gguf(path)
    keys = {key: value for key, _, value, _ in metadata}
    tensors = dict(tensors)
    # The reader gives tensors in PyTorch's shapes: a convolution's weight is [C_out, C_in, k].
    channels = _conv_channels(tensors, "conv.")
    if keys.get("tokenizer.ctc.tokens") != TOKENS or not channels or \
            list(keys.get("ctc.conv.stride", [])) != list(conv_strides(len(channels))) or \
            any(tensors[f"conv.{i}.weight"].shape[2] != CONV_KERNEL for i in range(len(channels))):
        raise ValueError(f"{path}: not a model of this architecture")
    model = AcousticModel(gru_hidden=tensors["rnn.weight_hh"].shape[1], conv_channels=channels)
    state = {"front_end.window": tensors["frontend.window"], "front_end.filters": tensors["frontend.mel_filters"],
             "front_end.mean": tensors["frontend.mean"], "front_end.istd": tensors["frontend.istd"],
             "output.weight": tensors["output.weight"], "output.bias": tensors["output.bias"]}
    for i in range(len(channels)):
        state[f"convs.{i}.weight"] = tensors[f"conv.{i}.weight"]
        state[f"convs.{i}.bias"] = tensors[f"conv.{i}.bias"]
    for suffix in ("", "_reverse"):
        for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            state[f"rnn.{name}_l0{suffix}"] = tensors[f"rnn.{name}{suffix}"]
    model.load_state_dict({k: torch.from_numpy(v) for k, v in state.items()})
    return model
