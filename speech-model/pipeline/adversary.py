"""A speaker adversary for training (train.py --speaker-adversary WEIGHT): a small classifier that
guesses, frame by frame, which voice family spoke a clip from the GRU's outputs (the output
layer's input), behind a gradient reversal. The classifier learns to tell the families apart;
the network receives the classifier's gradient reversed and scaled by WEIGHT, so it learns to
give outputs that do not tell them apart while CTC keeps them telling the characters apart.

It is training only: not part of the acoustic model's weights, the model file or the engine."""
import torch
from torch import nn

from synth import VOICES

# One class per training family (a recorded speaker, or espeak-ng's voices); the held-out family
# has no share and no class.
FAMILIES = sorted({family for family, _, _, _, share in VOICES if share > 0})
FAMILY_INDEX = {family: i for i, family in enumerate(FAMILIES)}
NO_SPEAKER = -1


def speaker_label(families):
    """The class of a clip made of clips of these families: their family when they share one, else
    NO_SPEAKER (noise-only clips, clips joining two speakers, or a family without a class)."""
    kinds = set(families)
    return FAMILY_INDEX.get(kinds.pop(), NO_SPEAKER) if len(kinds) == 1 else NO_SPEAKER


class _Reverse(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, weight):
        ctx.weight = weight
        return x.view_as(x)

    @staticmethod
    def backward(ctx, grad):
        return -ctx.weight * grad, None


def reverse_gradient(x, weight):
    """x unchanged; its gradient comes back multiplied by -weight."""
    return _Reverse.apply(x, weight)


class SpeakerAdversary(nn.Module):
    def __init__(self, width, weight, hidden=128):
        super().__init__()
        self.weight = weight
        self.layers = nn.Sequential(nn.Linear(width, hidden), nn.ReLU(), nn.Linear(hidden, len(FAMILIES)))

    def forward(self, outputs, frames, labels):
        """(cross-entropy, share of frames guessed right) over the frames of the labelled items of
        `outputs` [batch, frames, width]; (None, None) when no item is labelled."""
        index = torch.arange(outputs.shape[1])[None, :]
        chosen = (index < frames[:, None]) & (labels[:, None] != NO_SPEAKER)
        if not bool(chosen.any()):
            return None, None
        scores = self.layers(reverse_gradient(outputs, self.weight)[chosen])
        targets = labels[:, None].expand_as(chosen)[chosen]
        loss = nn.functional.cross_entropy(scores, targets)
        return loss, float((scores.argmax(1) == targets).float().mean())
