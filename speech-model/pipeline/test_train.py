"""The training corpus: shards written while training runs are picked up, and --grammar sets the
share of clips that speak the old grammar's sentences; the masking of features (--mask-features)
stays within each example's frames and within its bounds, and only in training; the 8 kHz channel
(--narrow) empties the band above 4 kHz and draws nothing at a zero share; babble keeps
every voice over the whole stretch; the speaker adversary (--speaker-adversary) labels clips by
their family and sends its gradient back reversed, from labelled frames only."""
import functools
import os
import sys
import tempfile
import types
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import torch  # noqa: E402

from adversary import FAMILY_INDEX, NO_SPEAKER, SpeakerAdversary, speaker_label  # noqa: E402
from augment import _babble, augment, formant_warp, mask_features  # noqa: E402
from frontend import N_MELS  # noqa: E402
from model import AcousticModel, grow_convs, grow_gru, model_for_state  # noqa: E402
from train import Corpus, recipe, stored_array  # noqa: E402


def write_shard(path, texts, save=np.savez):
    lengths = np.array([1600 + 10 * i for i in range(len(texts))], dtype=np.int64)
    audio = np.concatenate([np.full(n, i, dtype=np.int16) for i, n in enumerate(lengths)])
    voices = np.array([f"fam{i}/engine/voice" for i in range(len(texts))])
    save(path, audio=audio, lengths=lengths, texts=np.array(texts), voices=voices)


class CorpusTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)
        self.corpus = Corpus(self.directory.name)
        self.grammar_line = sorted(self.corpus.grammar_sentences)[0]

    def shard(self, name, texts, save=np.savez):
        write_shard(os.path.join(self.directory.name, name), texts, save)

    def test_new_shards_join_and_unfinished_ones_wait(self):
        # Shards as synth.py writes them (stored, read memory-mapped) and compressed ones (read whole).
        self.shard("shard-01-0000.npz", ["one clip", self.grammar_line], np.savez_compressed)
        self.assertEqual(self.corpus.refresh(), 2)
        self.shard("shard-01-0001.npz", ["another clip"])
        self.shard("shard-01-0002.tmp.npz", ["still being written"])
        self.assertEqual(self.corpus.refresh(), 3)
        self.assertEqual(self.corpus.texts, ["one clip", self.grammar_line, "another clip"])
        self.assertEqual(self.corpus.families, ["fam0", "fam1", "fam0"])
        self.assertEqual([len(a) for a in self.corpus.audio], [1600, 1610, 1600])
        self.assertTrue(all((a == i).all() for a, i in zip(self.corpus.audio, [0, 1, 0])))
        self.assertEqual((self.corpus.grammar, self.corpus.other), ([1], [0, 2]))
        self.assertEqual(self.corpus.refresh(), 3)  # a shard is read once

    def test_grammar_share(self):
        self.shard("shard-01-0000.npz", ["a b", "c d", self.grammar_line, "e f"])
        self.corpus.refresh()
        rng = np.random.default_rng(1)
        for share, expected in ((None, 0.25), (0.0, 0.0), (0.5, 0.5), (1.0, 1.0)):
            args = types.SimpleNamespace(empty=0.0, joined=0.3, grammar=share)
            chosen = [i for _ in range(4000) for i in recipe(rng, self.corpus, args)[1]]
            share_seen = np.mean([i in self.corpus.grammar for i in chosen])
            self.assertAlmostEqual(share_seen, expected, delta=0.03, msg=f"--grammar {share}")


class StoredArrayTest(unittest.TestCase):
    def test_arrays_read_back_from_stored_and_compressed_shards(self):
        audio = np.arange(-5000, 5000, 3, dtype=np.int16)
        with tempfile.TemporaryDirectory() as tmp:
            for save, mapped in ((np.savez, True), (np.savez_compressed, False)):
                path = os.path.join(tmp, f"{save.__name__}.npz")
                save(path, lengths=np.array([3, 4]), audio=audio, texts=np.array(["a", "b"]))
                read = stored_array(path, "audio")
                np.testing.assert_array_equal(read, audio)
                self.assertEqual(isinstance(read, np.memmap), mapped, save.__name__)


class GrowGruTest(unittest.TestCase):
    def test_grown_network_computes_the_same_scores_and_its_new_units_learn(self):
        torch.manual_seed(1)
        model = AcousticModel()
        for p in model.parameters():  # away from the initial values, like a trained network
            p.data += 0.05 * torch.randn_like(p)
        model.eval()
        grown = grow_gru(model, 256)
        grown.eval()
        self.assertEqual((grown.rnn.hidden_size, grown.output.in_features), (256, 512))
        samples = torch.randn(2, 16000) * 0.1
        lengths = [16000, 9000]  # the second item padded: the packed sequence of the GRU
        with torch.no_grad():
            expected, frames = model(samples, lengths)
            got, grown_frames = grown(samples, lengths)
        self.assertEqual(frames.tolist(), grown_frames.tolist())
        torch.testing.assert_close(got, expected, atol=1e-5, rtol=1e-5)
        # A checkpoint of the grown network loads back into a module of its shape.
        reloaded = model_for_state(grown.state_dict())
        reloaded.load_state_dict(grown.state_dict())
        self.assertEqual(reloaded.rnn.hidden_size, 256)
        # The new units are not dead: the output layer's new columns get a gradient at once.
        grown.train()
        logits, _ = grown(samples, lengths)
        logits.logsumexp(-1).sum().backward()
        new_columns = torch.cat([grown.output.weight.grad[:, 160:256], grown.output.weight.grad[:, 416:]], 1)
        self.assertGreater(new_columns.abs().sum().item(), 0.0)
        with self.assertRaises(ValueError):
            grow_gru(model, 128)


class GrowConvsTest(unittest.TestCase):
    def test_wider_and_deeper_convolutions_compute_the_same_scores_and_learn(self):
        torch.manual_seed(2)
        model = AcousticModel()
        for p in model.parameters():
            p.data += 0.05 * torch.randn_like(p)
        model.eval()
        samples = torch.randn(2, 16000) * 0.1
        lengths = [16000, 9000]
        with torch.no_grad():
            expected, frames = model(samples, lengths)
        for channels, layers in [(128, 3), (256, 2), (256, 4)]:
            grown = grow_gru(grow_convs(model, channels, layers), 192)
            grown.eval()
            self.assertEqual([c.out_channels for c in grown.convs], [channels] * layers)
            self.assertEqual(grown.conv_strides, (2,) + (1,) * (layers - 1))
            with torch.no_grad():
                got, grown_frames = grown(samples, lengths)
            self.assertEqual(frames.tolist(), grown_frames.tolist())
            torch.testing.assert_close(got, expected, atol=1e-5, rtol=1e-5, msg=f"{channels} x {layers}")
            reloaded = model_for_state(grown.state_dict())
            reloaded.load_state_dict(grown.state_dict())
            self.assertEqual([c.out_channels for c in reloaded.convs], [channels] * layers)
            # The new weights learn: the zero columns that keep the new channels out get a
            # gradient at once, and the new filters behind them once those have moved.
            grown.train()
            first = grown.convs[0].weight.detach().clone()
            optimiser = torch.optim.SGD(grown.parameters(), lr=0.1)
            for update in range(2):
                optimiser.zero_grad()
                logits, _ = grown(samples, lengths)
                logits.logsumexp(-1).sum().backward()
                if channels > 128 and update == 0:
                    self.assertGreater(grown.rnn.weight_ih_l0.grad[:, 128:].abs().sum().item(), 0.0)
                    self.assertGreater(grown.convs[1].weight.grad[:, 128:].abs().sum().item(), 0.0)
                optimiser.step()
            self.assertGreater(grown.convs[-1].weight.grad.abs().sum().item(), 0.0)
            if channels > 128:
                self.assertGreater((grown.convs[0].weight.detach() - first)[128:].abs().sum().item(), 0.0)
        for channels, layers in [(64, 2), (128, 1)]:
            with self.assertRaises(ValueError):
                grow_convs(model, channels, layers)


def runs(flags):
    """Lengths of the runs of True in a 1-D boolean array."""
    edges = np.diff(np.concatenate([[0], flags.astype(np.int8), [0]]))
    return (np.flatnonzero(edges == -1) - np.flatnonzero(edges == 1)).tolist()


class BatchTest(unittest.TestCase):
    def test_items_of_a_padded_batch_are_computed_as_alone_and_as_a_packed_sequence_would(self):
        torch.manual_seed(3)
        model = AcousticModel(dropout=0.0)
        for p in model.parameters():  # away from the initial values, like a trained network
            p.data += 0.05 * torch.randn_like(p)
        samples = torch.randn(3, 24000) * 0.1
        lengths = [24000, 9000, 400]  # the last one a single frame
        logits, frames = model(samples, lengths)
        with torch.no_grad():
            for i, n in enumerate(lengths):
                alone, alone_frames = model(samples[i:i + 1, :n], [n])
                torch.testing.assert_close(logits[i, :frames[i]], alone[0, :alone_frames[0]], atol=1e-5, rtol=1e-5)
                self.assertTrue((logits[i, frames[i]:] == model.output.bias).all())  # padding gives zero features
        # The same outputs and gradients as the GRU run on a packed sequence.
        x = torch.randn(3, 60, model.rnn.input_size, requires_grad=True)
        steps = torch.tensor([60, 23, 1])
        weights = torch.linspace(-1.0, 1.0, 2 * model.rnn.hidden_size)
        got = model._bidirectional_gru(x, steps)
        (got * weights).sum().backward()
        got_grads = [x.grad.clone()] + [p.grad.clone() for p in model.rnn.parameters()]
        x.grad = None
        model.rnn.zero_grad()
        packed = torch.nn.utils.rnn.pack_padded_sequence(x, steps, batch_first=True, enforce_sorted=False)
        expected, _ = torch.nn.utils.rnn.pad_packed_sequence(model.rnn(packed)[0], batch_first=True, total_length=60)
        (expected * weights).sum().backward()
        torch.testing.assert_close(got, expected, atol=1e-5, rtol=1e-5)
        for a, b in zip(got_grads, [x.grad] + [p.grad for p in model.rnn.parameters()]):
            torch.testing.assert_close(a, b, atol=1e-4, rtol=1e-4)


class FeatureMaskTest(unittest.TestCase):
    def test_masks_stay_within_the_real_frames_and_their_bounds(self):
        # A padded batch as the model sees it: a long clip (20 frames a stretch at most), a medium one
        # (10% of 120 frames: 2 stretches of up to 6), one too short for any stretch, one frame.
        frames = [500, 120, 9, 1]
        # The usual counts (ranges may overlap and merge), and one range of each kind, whose
        # lengths are the drawn widths.
        for ranges in (2, 1):
            rng = np.random.default_rng(4)
            widest_band = widest_stretch = 0
            for _ in range(200):
                original = torch.rand(len(frames), 512, N_MELS) + 0.5  # no zero anywhere before masking
                masked = mask_features(rng, original.clone(), frames, bands=ranges, stretches=ranges)
                for i, length in enumerate(frames):
                    torch.testing.assert_close(masked[i, length:], original[i, length:], rtol=0, atol=0)
                    zero = (masked[i, :length] == 0).numpy()
                    changed = (masked[i, :length] != original[i, :length]).numpy()
                    np.testing.assert_array_equal(zero, changed, err_msg="only set to 0")
                    whole_bands, whole_frames = zero.all(axis=0), zero.all(axis=1)
                    # Every masked value lies in a masked band (all its frames) or a masked frame (all bands).
                    self.assertTrue((zero == (whole_bands[None, :] | whole_frames[:, None])).all())
                    band_runs, stretch_runs = runs(whole_bands), runs(whole_frames)
                    self.assertTrue(len(band_runs) <= ranges and sum(band_runs) <= 6 * ranges, band_runs)
                    self.assertTrue(len(stretch_runs) <= ranges and sum(stretch_runs) <= 20 * ranges, stretch_runs)
                    self.assertLessEqual(sum(stretch_runs), int(0.1 * length), f"{length} frames")
                    if length == 500:
                        widest_band = max([widest_band] + band_runs)
                        widest_stretch = max([widest_stretch] + stretch_runs)
            if ranges == 1:  # the full widths are drawn, not only narrower ones
                self.assertEqual((widest_band, widest_stretch), (6, 20))

    def test_masking_applies_in_training_only(self):
        torch.manual_seed(2)
        samples = torch.randn(2, 24000) * 0.1
        lengths = [24000, 12000]

        def scores(model, training, masking):
            model.train(training)
            model.feature_mask = functools.partial(mask_features, np.random.default_rng(0)) if masking else None
            seen = []
            handle = model.convs[0].register_forward_pre_hook(lambda module, inputs: seen.append(inputs[0].clone()))
            with torch.no_grad():
                logits, _ = model(samples, lengths)
            handle.remove()
            return logits, seen[0]

        model = AcousticModel(dropout=0.0)
        plain, plain_input = scores(model, False, False)
        for training, masking in ((False, True), (True, False)):
            logits, _ = scores(model, training, masking)
            torch.testing.assert_close(logits, plain, rtol=0, atol=0, msg=f"training {training} masking {masking}")
        logits, masked_input = scores(model, True, True)
        self.assertFalse(torch.equal(logits, plain))
        # Whole bands (of the features, laid out [batch, bands, frames] for the convolution) are zero.
        self.assertTrue((masked_input[0] == 0).all(dim=1).any())
        self.assertFalse((plain_input[0] == 0).all(dim=1).any())


def resonant_pulses(f0, formant, seconds=1.0, rate=16000):
    """A pulse train at f0 through a two-pole resonance at `formant` (100 Hz wide), faded in and
    out over 50 ms like a voice after silence."""
    x = np.zeros(int(seconds * rate))
    x[::int(round(rate / f0))] = 1.0
    r = np.exp(-np.pi * 100.0 / rate)
    a1, a2 = 2 * r * np.cos(2 * np.pi * formant / rate), -r * r
    y = np.zeros_like(x)
    for i in range(len(x)):
        y[i] = x[i] + a1 * y[i - 1] + a2 * y[i - 2]
    ramp = np.minimum(1.0, np.minimum(np.arange(len(y)), np.arange(len(y))[::-1]) / (0.05 * rate))
    return y * ramp / np.max(np.abs(y)) * 0.5


class FormantWarpTest(unittest.TestCase):
    def harmonic_levels(self, y, f0=160.0, count=20):
        """Level of each harmonic of f0 in y's middle half second (bins of 2 Hz), and its spectrum."""
        middle = y[4000:12000] * np.hanning(8000)
        spectrum = np.abs(np.fft.rfft(middle))
        return np.array([spectrum[int(round(k * f0 / 2.0))] for k in range(1, count + 1)]), spectrum

    def test_the_envelope_moves_and_the_harmonics_stay(self):
        x = resonant_pulses(160.0, 1000.0)  # harmonics every 160 Hz, the 6th nearest the formant
        before, _ = self.harmonic_levels(x)
        self.assertEqual(int(np.argmax(before)) + 1, 6)
        for factor, expected in [(1.28, 8), (0.8, 5)]:  # the formant near 1280 Hz and 800 Hz
            y = formant_warp(x, factor)
            self.assertEqual(len(y), len(x))
            levels, spectrum = self.harmonic_levels(y)
            self.assertEqual(int(np.argmax(levels)) + 1, expected, factor)
            # The energy stays on the harmonics: between them the spectrum is far lower.
            between = np.array([spectrum[int(round((k + 0.5) * 80.0))] for k in range(1, 20)])
            self.assertLess(np.max(between), 0.1 * np.max(levels), factor)
        np.testing.assert_allclose(formant_warp(x, 1.0), x)

    def test_an_uneven_warp_moves_the_upper_formants_apart_and_a_tilt_lifts_them(self):
        low = resonant_pulses(160.0, 960.0)  # the 6th harmonic on the formant
        high = resonant_pulses(160.0, 3200.0)  # the 20th
        for factor, upper, expected_low, expected_high in [
                (1.0, 1.25, 6, 24),  # the first formant stays, the upper one moves up
                (1.0, 0.8, 6, 17),  # or down
                (0.8, 1.0, 5, 20),  # the first formant moves, the upper one stays
                (0.8, 0.8, 5, 17)]:  # both: the even warp
            for x, expected in ((low, expected_low), (high, expected_high)):
                levels, _ = self.harmonic_levels(formant_warp(x, factor, upper), count=30)
                self.assertEqual(int(np.argmax(levels)) + 1, expected, (factor, upper))
        np.testing.assert_allclose(formant_warp(high, 0.8, 0.8), formant_warp(high, 0.8))
        # A tilt of +3 dB an octave lifts 2.88 kHz (2.5 octaves above 500 Hz) by about 7.5 dB
        # against 320 Hz, where it is flat.
        x = resonant_pulses(160.0, 320.0) + resonant_pulses(160.0, 2880.0)
        before, _ = self.harmonic_levels(x, count=24)
        after, _ = self.harmonic_levels(formant_warp(x, 1.0, 1.0, 3.0), count=24)
        lift = 20 * np.log10(after / before)
        self.assertAlmostEqual(lift[17] - lift[1], 7.5, delta=1.5)
        np.testing.assert_allclose(formant_warp(x, 1.0, 1.0, 0.0), x)

    def test_an_empty_band_above_a_band_limited_voice_stays_empty(self):
        x = resonant_pulses(120.0, 3500.0)
        spectrum = np.fft.rfft(x)
        spectrum[np.fft.rfftfreq(len(x), 1 / 16000) > 4000] = 0.0  # an 8 kHz voice
        x = np.fft.irfft(spectrum, len(x))
        y = formant_warp(x, 1.18)
        power = np.abs(np.fft.rfft(y)) ** 2
        above = power[np.fft.rfftfreq(len(y), 1 / 16000) > 4300].sum()
        self.assertLess(above, 1e-5 * power.sum())


class NarrowChannelTest(unittest.TestCase):
    def test_narrow_clips_lose_the_band_above_4_khz_and_a_zero_share_draws_nothing(self):
        pcm = (np.clip(resonant_pulses(150.0, 3000.0) + resonant_pulses(150.0, 6000.0), -1, 1)
               * 20000).astype(np.int16)
        limited = 0
        for seed in range(10):
            plain = augment(np.random.default_rng(seed), pcm, [pcm])
            np.testing.assert_array_equal(augment(np.random.default_rng(seed), pcm, [pcm], narrow=0.0), plain)
            y = augment(np.random.default_rng(seed), pcm, [pcm], narrow=1.0).astype(np.float64)
            power = np.abs(np.fft.rfft(y)) ** 2
            # Clipping after the channel may spread some of it back up; most clips stay clean.
            limited += power[np.fft.rfftfreq(len(y), 1 / 16000) > 4000].sum() < 1e-3 * power.sum()
        self.assertGreaterEqual(limited, 8)


class BabbleTest(unittest.TestCase):
    def test_every_voice_talks_over_the_whole_stretch(self):
        # Voices far shorter than the stretch, each a tone of its own: every 10 ms of the babble must
        # hold every voice of it (a stretch where one voice talks alone is speech, not babble).
        rate, n, window = 16000, 3 * 16000, 160
        t = np.arange(1600) / rate
        tones = range(300, 3200, 400)  # whole periods in each clip and in each window
        others = [np.sin(2 * np.pi * f * t) * 1000 for f in tones]
        bins = [f * window // rate for f in tones]
        for seed in range(20):
            babble = _babble(np.random.default_rng(seed), n, others)
            spectra = np.abs(np.fft.rfft(babble.reshape(-1, window), axis=1))[:, bins]
            present = spectra > 0.1 * spectra.max()
            heard = present.any(axis=0)
            self.assertGreaterEqual(int(heard.sum()), 2, f"seed {seed}")
            np.testing.assert_array_equal(present, np.broadcast_to(heard, present.shape), err_msg=f"seed {seed}")


class SpeakerAdversaryTest(unittest.TestCase):
    def test_labels(self):
        kal, slt = FAMILY_INDEX["kal"], FAMILY_INDEX["slt"]
        for families, label in ((["kal"], kal), (["slt", "slt"], slt), (["kal", "slt"], NO_SPEAKER),
                                (["ked"], NO_SPEAKER), ([""], NO_SPEAKER), ([], NO_SPEAKER)):
            self.assertEqual(speaker_label(families), label, families)

    def test_network_gets_the_reversed_gradient_of_labelled_frames_only(self):
        torch.manual_seed(2)
        adversary = SpeakerAdversary(6, weight=0.3)
        outputs = torch.randn(3, 5, 6, requires_grad=True)
        frames, labels = torch.tensor([5, 3, 4]), torch.tensor([FAMILY_INDEX["kal"], FAMILY_INDEX["rms"], NO_SPEAKER])
        loss, guessed = adversary(outputs, frames, labels)
        loss.backward()
        # The same loss without the reversal: the classifier's own gradient.
        plain = outputs.detach().clone().requires_grad_(True)
        chosen = torch.tensor([[1] * 5, [1, 1, 1, 0, 0], [0] * 5], dtype=torch.bool)
        targets = labels[:, None].expand(3, 5)[chosen]
        torch.nn.functional.cross_entropy(adversary.layers(plain[chosen]), targets).backward()
        torch.testing.assert_close(outputs.grad, -0.3 * plain.grad)
        self.assertFalse(outputs.grad[1, 3:].any() or outputs.grad[2].any())  # padding, unlabelled
        self.assertTrue(outputs.grad[0].abs().sum() > 0)
        self.assertTrue(0.0 <= guessed <= 1.0)
        self.assertEqual(adversary(outputs, frames, torch.full((3,), NO_SPEAKER)), (None, None))


if __name__ == "__main__":
    unittest.main()
