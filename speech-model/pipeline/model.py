"""The acoustic model: log-mel features, two 1-D convolutions with ReLU (the first with stride 2),
one bidirectional GRU layer and a linear layer giving CTC scores over characters."""
import torch
from torch import nn

from frontend import N_MELS, FrontEnd, frame_count

# Token 0 is the CTC blank.
TOKENS = ["", " ", "'"] + [chr(c) for c in range(ord("a"), ord("z") + 1)]
BLANK = 0
CHAR_TO_ID = {t: i for i, t in enumerate(TOKENS) if t}

CONV_CHANNELS = (128, 128)
CONV_KERNELS = (5, 5)
CONV_STRIDES = (2, 1)
GRU_HIDDEN = 160


def encode(text):
    return [CHAR_TO_ID[c] for c in text]


def conv_length(frames, kernel, stride):
    return (frames + 2 * (kernel // 2) - kernel) // stride + 1


class AcousticModel(nn.Module):
    def __init__(self, dropout=0.1):
        super().__init__()
        self.front_end = FrontEnd()
        convs, width = [], N_MELS
        for channels, kernel, stride in zip(CONV_CHANNELS, CONV_KERNELS, CONV_STRIDES):
            convs.append(nn.Conv1d(width, channels, kernel, stride=stride, padding=kernel // 2))
            width = channels
        self.convs = nn.ModuleList(convs)
        self.rnn = nn.GRU(width, GRU_HIDDEN, batch_first=True, bidirectional=True)
        self.output = nn.Linear(2 * GRU_HIDDEN, len(TOKENS))
        self.dropout = nn.Dropout(dropout)

    def output_lengths(self, sample_lengths):
        lengths = [frame_count(int(n)) for n in sample_lengths]
        for kernel, stride in zip(CONV_KERNELS, CONV_STRIDES):
            lengths = [conv_length(t, kernel, stride) for t in lengths]
        return torch.tensor(lengths, dtype=torch.long)

    def forward(self, samples, sample_lengths):
        """samples [batch, n] -> (logits [batch, frames, tokens], frames per item).

        Frames past an item's end are zeroed before every convolution, so each item is computed
        exactly as if it were alone (the engine pads convolutions with zeros)."""
        x = self.front_end(samples)
        lengths = [frame_count(int(n)) for n in sample_lengths]
        x = x.transpose(1, 2)  # [batch, channels, frames]
        for conv, kernel, stride in zip(self.convs, CONV_KERNELS, CONV_STRIDES):
            x = x * _mask(lengths, x.shape[2], x.device)[:, None, :]
            x = self.dropout(torch.relu(conv(x)))
            lengths = [conv_length(t, kernel, stride) for t in lengths]
        x = x.transpose(1, 2)
        lengths_t = torch.tensor(lengths, dtype=torch.long)
        packed = nn.utils.rnn.pack_padded_sequence(x, lengths_t, batch_first=True, enforce_sorted=False)
        y, _ = self.rnn(packed)
        y, _ = nn.utils.rnn.pad_packed_sequence(y, batch_first=True, total_length=x.shape[1])
        return self.output(self.dropout(y)), lengths_t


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
    if keys.get("tokenizer.ctc.tokens") != TOKENS or list(keys.get("ctc.conv.stride", [])) != list(CONV_STRIDES):
        raise ValueError(f"{path}: not a model of this architecture")
    tensors = dict(tensors)
    model = AcousticModel()
    state = {"front_end.window": tensors["frontend.window"], "front_end.filters": tensors["frontend.mel_filters"],
             "front_end.mean": tensors["frontend.mean"], "front_end.istd": tensors["frontend.istd"],
             "output.weight": tensors["output.weight"], "output.bias": tensors["output.bias"]}
    for i in range(len(CONV_CHANNELS)):
        state[f"convs.{i}.weight"] = tensors[f"conv.{i}.weight"]
        state[f"convs.{i}.bias"] = tensors[f"conv.{i}.bias"]
    for suffix in ("", "_reverse"):
        for name in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            state[f"rnn.{name}_l0{suffix}"] = tensors[f"rnn.{name}{suffix}"]
    model.load_state_dict({k: torch.from_numpy(v) for k, v in state.items()})
    return model
