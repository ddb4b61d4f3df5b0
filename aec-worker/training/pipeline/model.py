"""The two-stage recurrent echo canceller and the block pipeline around it.

Per hop of 128 samples the worker takes the last 512 samples of the microphone and of the
reference. The mask stage sees both magnitude spectra (257 bins, no window) and gives a gain per
bin for the microphone; the masked spectrum goes back to the time domain; the time-domain stage
sees that block and the raw reference block and refines it (the windowed masked block plus a
learned correction), and the output blocks are overlap-added. Each stage's state travels
between hops as one [1, 2, 128, 2] tensor. For a two-layer LSTM of 128 units, [0, layer, unit, 0]
is the hidden output and [0, layer, unit, 1] the cell; the memory mask stage has one LSTM layer
in slot 0 and its memory of the reference (leaky envelopes or chained stages) in slot 1 (see
MemoryMaskStage).

`Canceller.forward` runs whole clips (the training form, with nn.LSTM over the sequence);
`MaskStep` or `MemoryMaskStep` and `TimeDomainStep` run one hop with the same weights in the
worker's interface and are what gets exported to ONNX.
"""
import torch
import torch.nn.functional as F
from torch import nn

from delay_line import DelayLineMaskStage, mel_band_matrix

BLOCK = 512
HOP = 128
BINS = BLOCK // 2 + 1
UNITS = 128
LAYERS = 2
LATENCY = BLOCK - HOP  # the output lags the input by 384 samples
MAG_FLOOR = 1e-3
LOG_SCALE = 1.0 / 3.0
NORM_EPS = 1e-5


def log_magnitudes(mag):
    return torch.log(mag + MAG_FLOOR) * LOG_SCALE


def synthesis_window():
    """Periodic Hann window halved: four copies a hop apart sum to one."""
    n = torch.arange(BLOCK, dtype=torch.float64)
    return (0.25 - 0.25 * torch.cos(2.0 * torch.pi * n / BLOCK)).float()


def instant_norm(x, gamma, beta):
    """Normalises each frame over its features (mean and spread of that frame only)."""
    mean = x.mean(dim=-1, keepdim=True)
    centred = x - mean
    spread = torch.sqrt((centred * centred).mean(dim=-1, keepdim=True) + NORM_EPS)
    return centred * torch.reciprocal(spread) * gamma + beta


class MaskStage(nn.Module):
    def __init__(self):
        super().__init__()
        self.inlet = nn.Linear(2 * BINS, UNITS)
        self.lstm = nn.LSTM(UNITS, UNITS, num_layers=LAYERS, batch_first=True)
        self.outlet = nn.Linear(UNITS, BINS)
        nn.init.constant_(self.outlet.bias, 3.0)  # start close to passing the microphone

    def forward(self, mic_mag, ref_mag, state=None):
        x = torch.cat([log_magnitudes(mic_mag), log_magnitudes(ref_mag)], dim=-1)
        x = torch.tanh(self.inlet(x))
        x, state = self.lstm(x, state)
        return torch.sigmoid(self.outlet(x)), state


BANDS = 64
# Per-hop decays of the reference envelopes the memory mask stage carries (time constants of
# about 1.4, 4.5, 14 and 50 hops): together they tell how much the reference played 10 ms,
# 40 ms, 110 ms and 400 ms back, which covers echo delays and room tails.
DECAYS = (0.5, 0.8, 0.93, 0.98)
ENVELOPE_FLOOR = 1e-6


def band_matrix():
    """Averages 257 bins into 64 bands of four (the last band also holds the top bin)."""
    m = torch.zeros(BINS, BANDS)
    width = (BINS - 1) // BANDS
    for k in range(BINS):
        m[k, min(k // width, BANDS - 1)] = 1.0
    return m / m.sum(0, keepdim=True)


# The chained memory: 16 leaky stages in a row over 16 bands of the reference's power, each
# stage fed by the one before it a hop earlier. Stage k's response to a burst peaks later and
# later (mean delay 2k hops, spread about 1.4 sqrt(k) hops), so together they tell when the
# reference played, up to about 260 ms back, rather than only how much it played lately.
# Other layouts trade stages for bands within the same 256 values: a stage of decay d delays by
# 1 / (1 - d) hops on average, so 32 bands of 8 stages reach as far back with d = 0.75 (mean
# delay 4k hops, spread about 3.5 sqrt(k) hops) and 64 bands of 4 stages with d = 0.875.
CHAIN_STAGES = 16
CHAIN_BANDS = 16
CHAIN_DECAY = 0.5
MEMORY_SIZE = 2 * UNITS


def chain_decay_for(stages):
    """The decay per stage that makes `stages` stages reach as far back as the 16 of the
    shipped layout (32 hops)."""
    return 1.0 - stages / (CHAIN_STAGES / (1.0 - CHAIN_DECAY))


class MemoryMaskStage(nn.Module):
    """The mask stage with a memory of the reference: 256 values derived from its band powers
    feed a one-layer LSTM together with both spectra. The memory is either four leaky envelopes
    of 64 bands or (chain=True) the chained stages above. In the worker's state tensor, layer
    slot 0 holds the LSTM's hidden output and cell, slot 1 the memory."""

    def __init__(self, chain=False, chain_bands=CHAIN_BANDS, chain_decay=None):
        super().__init__()
        self.chain = chain
        if chain:
            if MEMORY_SIZE % chain_bands:
                raise ValueError(f"{chain_bands} bands do not divide the memory of {MEMORY_SIZE}")
            stages = MEMORY_SIZE // chain_bands
            decay = chain_decay_for(stages) if chain_decay is None else chain_decay
            if not 0.0 <= decay < 1.0:
                raise ValueError(f"chain decay {decay} outside [0, 1)")
            self.register_buffer("to_bands", mel_band_matrix(chain_bands))
            self.register_buffer("decays", torch.full((stages, 1), decay))
        else:
            self.register_buffer("to_bands", band_matrix())
            self.register_buffer("decays", torch.tensor(DECAYS).reshape(len(DECAYS), 1))
        self.inlet = nn.Linear(2 * BINS + 2 * UNITS, UNITS)
        self.lstm = nn.LSTM(UNITS, UNITS, num_layers=1, batch_first=True)
        self.outlet = nn.Linear(UNITS, BINS)
        nn.init.constant_(self.outlet.bias, 3.0)

    def update(self, memory, power):
        """The next memory [batch, rows, bands] from the last one and this frame's band power
        [batch, bands]."""
        if self.chain:
            fed = torch.cat([power[:, None, :], memory[:, :-1, :]], dim=1)
        else:
            fed = power[:, None, :]
        return memory * self.decays + fed * (1.0 - self.decays)

    def envelopes(self, ref_mag):
        """[batch, frames, 256]: the memory after each frame, from zero."""
        power = (ref_mag * ref_mag) @ self.to_bands
        env = power.new_zeros(power.shape[0], self.decays.shape[0], power.shape[-1])
        out = []
        for t in range(power.shape[1]):
            env = self.update(env, power[:, t, :])
            out.append(env.reshape(power.shape[0], -1))
        return torch.stack(out, dim=1)

    def features(self, mic_mag, ref_mag, env):
        return torch.cat([log_magnitudes(mic_mag), log_magnitudes(ref_mag),
                          torch.log(env + ENVELOPE_FLOOR) * (0.5 * LOG_SCALE)], dim=-1)

    def forward(self, mic_mag, ref_mag, state=None):
        with torch.no_grad():
            env = self.envelopes(ref_mag)
        x = torch.tanh(self.inlet(self.features(mic_mag, ref_mag, env)))
        x, state = self.lstm(x, state)
        return torch.sigmoid(self.outlet(x)), state


class TimeDomainStage(nn.Module):
    def __init__(self, filters=64):
        super().__init__()
        self.encode_mic = nn.Linear(BLOCK, filters, bias=False)
        self.encode_ref = nn.Linear(BLOCK, filters, bias=False)
        self.mic_gamma = nn.Parameter(torch.ones(filters))
        self.mic_beta = nn.Parameter(torch.zeros(filters))
        self.ref_gamma = nn.Parameter(torch.ones(filters))
        self.ref_beta = nn.Parameter(torch.zeros(filters))
        self.lstm = nn.LSTM(2 * filters, UNITS, num_layers=LAYERS, batch_first=True)
        self.outlet = nn.Linear(UNITS, filters)
        self.decode = nn.Linear(filters, BLOCK, bias=False)
        nn.init.zeros_(self.decode.weight)  # start as the masked block, windowed
        self.register_buffer("window", synthesis_window())

    def gains(self, masked_block, ref_block, state=None):
        """The 64 gains on the masked block's encoding, and the next state."""
        m = self.encode_mic(masked_block)
        r = self.encode_ref(ref_block)
        x = torch.cat([instant_norm(m, self.mic_gamma, self.mic_beta),
                       instant_norm(r, self.ref_gamma, self.ref_beta)], dim=-1)
        x, state = self.lstm(x, state)
        return torch.sigmoid(self.outlet(x)), state

    def apply(self, masked_block, gain):
        """The output block for the given gains: linear in the masked block."""
        return masked_block * self.window + self.decode(self.encode_mic(masked_block) * gain)

    def forward(self, masked_block, ref_block, state=None):
        gain, state = self.gains(masked_block, ref_block, state)
        return self.apply(masked_block, gain), state


class WindowStage(nn.Module):
    """The time-domain stage as a fixed synthesis window: the masked block, windowed (no
    weights, its state carried unchanged)."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", synthesis_window())

    def gains(self, masked_block, ref_block, state=None):
        return None, state

    def apply(self, masked_block, gain):
        return masked_block * self.window


class Canceller(nn.Module):
    def __init__(self, filters=64, memory=False, chain=False, chain_bands=CHAIN_BANDS,
                 chain_decay=None, delay_line=False, estimator=False, fine=False,
                 gain_prior=False, head=0, tuned=False, tail=False):
        super().__init__()
        if delay_line:
            # The delay-line mask stage (delay_line.py) with the window for the second stage.
            self.mask = DelayLineMaskStage(estimator, fine, gain_prior, head, tuned, tail)
            self.time_domain = WindowStage()
            return
        self.mask = MemoryMaskStage(chain, chain_bands, chain_decay) if memory else MaskStage()
        self.time_domain = TimeDomainStage(filters)

    def forward(self, mic, reference, parts=()):
        """mic, reference: [batch, samples], samples a multiple of 128. Returns the output
        [batch, samples] exactly as the worker's block pipeline makes it (lagging by 384).

        Both stages are linear in the microphone once their gains are decided (the mask
        multiplies its spectrum, the time-domain stage adds a decoding of its encoding scaled by
        gains of its own). Each signal in `parts` (components of the microphone, such as the
        near-end speech and the rest) is run through the gains the microphone decided, and the
        call returns (output, [output of each part], the mask stage's gains, [each part's
        spectra as the mask stage saw them]): the parts' outputs add up to the output.
        """
        batch, samples = mic.shape

        def frames(x):
            return F.pad(x, (LATENCY, 0)).unfold(1, BLOCK, HOP)

        def overlap_add(blocks):
            count = blocks.shape[1]
            out = F.fold(blocks.transpose(1, 2), output_size=(1, (count - 1) * HOP + BLOCK),
                         kernel_size=(1, BLOCK), stride=(1, HOP))
            return out.reshape(batch, -1)[:, :samples]

        frames_r = frames(reference)
        spectrum_m = torch.fft.rfft(frames(mic))
        spectrum_r = torch.fft.rfft(frames_r)
        gains, _ = self.mask(spectrum_m.abs(), spectrum_r.abs())
        masked = torch.fft.irfft(spectrum_m * gains, n=BLOCK)
        td_gains, _ = self.time_domain.gains(masked, frames_r)
        out = overlap_add(self.time_domain.apply(masked, td_gains))
        if not parts:
            return out
        outs, spectra = [], []
        for part in parts:
            spectrum = torch.fft.rfft(frames(part))
            masked_part = torch.fft.irfft(spectrum * gains, n=BLOCK)
            outs.append(overlap_add(self.time_domain.apply(masked_part, td_gains)))
            spectra.append(spectrum)
        return out, outs, gains, spectra


def fused_lstm_weights(lstm, layer):
    """One weight matrix over [input, hidden] and one bias, gates reordered to i, f, o, g so
    that one sigmoid covers the first three."""
    w = torch.cat([getattr(lstm, f"weight_ih_l{layer}"), getattr(lstm, f"weight_hh_l{layer}")], 1)
    b = getattr(lstm, f"bias_ih_l{layer}") + getattr(lstm, f"bias_hh_l{layer}")
    i, f, g, o = torch.split(w, UNITS, dim=0)
    bi, bf, bg, bo = torch.split(b, UNITS, dim=0)
    return torch.cat([i, f, o, g], 0).t().contiguous(), torch.cat([bi, bf, bo, bg], 0)


class StackedLstmStep(nn.Module):
    """One time step of a 2-layer nn.LSTM with the state held as [1, 2, 128, 2], on 2-D rows
    [1, features]: the form the worker's runtime runs fastest."""

    def __init__(self, lstm):
        super().__init__()
        for layer in range(LAYERS):
            w, b = fused_lstm_weights(lstm, layer)
            self.register_buffer(f"w{layer}", w.detach().clone())
            self.register_buffer(f"b{layer}", b.detach().clone())

    def forward(self, x, state):
        # [1, layer, unit, h/c] -> rows h0, c0, h1, c1
        rows = state.reshape(LAYERS, UNITS, 2).transpose(1, 2).reshape(2 * LAYERS, UNITS)
        rows = torch.split(rows, 1, dim=0)
        outs = []
        for layer in range(LAYERS):
            h, c = rows[2 * layer], rows[2 * layer + 1]
            gates = torch.cat([x, h], dim=1) @ getattr(self, f"w{layer}") + getattr(self, f"b{layer}")
            ifo = torch.sigmoid(gates[:, : 3 * UNITS])
            g = torch.tanh(gates[:, 3 * UNITS:])
            i, f, o = torch.split(ifo, UNITS, dim=1)
            c = f * c + i * g
            h = o * torch.tanh(c)
            outs += [h, c]
            x = h
        state = torch.cat(outs, 0).reshape(LAYERS, 2, UNITS).transpose(1, 2).reshape(1, LAYERS, UNITS, 2)
        return x, state


class MaskStep(nn.Module):
    """input_3 [1,1,257] mic magnitudes, input_5 [1,2,128,2] state, input_4 [1,1,257] reference
    magnitudes -> gain mask [1,1,257], next state."""

    def __init__(self, stage):
        super().__init__()
        self.stage = stage
        self.lstm = StackedLstmStep(stage.lstm)

    def forward(self, mic_mag, state, ref_mag):
        s = self.stage
        x = torch.cat([log_magnitudes(mic_mag.reshape(1, BINS)),
                       log_magnitudes(ref_mag.reshape(1, BINS))], dim=1)
        x = torch.tanh(s.inlet(x))
        x, state = self.lstm(x, state)
        return torch.sigmoid(s.outlet(x)).reshape(1, 1, BINS), state


class MemoryMaskStep(nn.Module):
    """MaskStep for the memory mask stage."""

    def __init__(self, stage):
        super().__init__()
        self.stage = stage
        w, b = fused_lstm_weights(stage.lstm, 0)
        self.register_buffer("w", w.detach().clone())
        self.register_buffer("b", b.detach().clone())

    def forward(self, mic_mag, state, ref_mag):
        s = self.stage
        mic = mic_mag.reshape(1, BINS)
        ref = ref_mag.reshape(1, BINS)
        slots = state.reshape(2, 2 * UNITS)
        lstm_slot, env = torch.split(slots, 1, dim=0)
        hc = lstm_slot.reshape(UNITS, 2).transpose(0, 1)
        h, c = torch.split(hc, 1, dim=0)
        env = s.update(env.reshape(1, s.decays.shape[0], -1), (ref * ref) @ s.to_bands)
        x = torch.tanh(s.inlet(s.features(mic, ref, env.reshape(1, 2 * UNITS))))
        gates = torch.cat([x, h], dim=1) @ self.w + self.b
        ifo = torch.sigmoid(gates[:, : 3 * UNITS])
        g = torch.tanh(gates[:, 3 * UNITS:])
        i, f, o = torch.split(ifo, UNITS, dim=1)
        c = f * c + i * g
        h = o * torch.tanh(c)
        lstm_slot = torch.cat([h, c], 0).transpose(0, 1).reshape(1, 2 * UNITS)
        state = torch.cat([lstm_slot, env.reshape(1, 2 * UNITS)], 0).reshape(1, LAYERS, UNITS, 2)
        return torch.sigmoid(s.outlet(h)).reshape(1, 1, BINS), state


class TimeDomainStep(nn.Module):
    """input_6 [1,1,512] masked block, input_8 [1,2,128,2] state, input_7 [1,1,512] reference
    block -> output block [1,1,512], next state."""

    def __init__(self, stage):
        super().__init__()
        self.stage = stage
        self.lstm = StackedLstmStep(stage.lstm)

    def forward(self, masked_block, state, ref_block):
        s = self.stage
        masked = masked_block.reshape(1, BLOCK)
        m = s.encode_mic(masked)
        r = s.encode_ref(ref_block.reshape(1, BLOCK))
        x = torch.cat([instant_norm(m, s.mic_gamma, s.mic_beta),
                       instant_norm(r, s.ref_gamma, s.ref_beta)], dim=-1)
        x, state = self.lstm(x, state)
        gain = torch.sigmoid(s.outlet(x))
        return (masked * s.window + s.decode(m * gain)).reshape(1, 1, BLOCK), state
