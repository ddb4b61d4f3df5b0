"""The delay-line mask stage: its packed state is exact, and the one-hop form that is exported
computes what the training form computes on a whole clip.

  cd aec-worker/training/pipeline && /usr/bin/python3 -m unittest test_delay_line

RuntimeTest exports a stage of random weights and runs it with the worker's runtime (the
benchmark's aec_scene_bench, ONNX Runtime at its highest optimisation level): the packed state
must survive the runtime's graph optimisations, so its output must match the framework's. It
is skipped when the benchmark tool is not built (ZELVAR_AEC_SCENE_BENCH, or build/bin under
the repository root).
"""
import os
import subprocess
import tempfile
import unittest

import numpy as np
import onnx
import torch

from delay_line import (BANDS, BINS, FINE_BANDS, FINE_LEVELS, FINE_PER_FLOAT, FINE_STEP, LAGS,
                        LEVELS, OFFSETS, PRIOR_EPS, PRIOR_FLOOR, PRIOR_OVER, STATE_SIZE, STORED,
                        TAIL_START,
                        DelayLineMaskStage, DelayLineMaskStep, layout, mel_band_matrix, pack,
                        unpack)

# The stage's variants: the shipped gain tracker, the estimator, the fine line, the fine line's
# plain gain corrected by the net, that with the tuned tracker, and with the adaptive tail.
VARIANTS = (dict(estimator=False), dict(estimator=True), dict(fine=True),
            dict(fine=True, gain_prior=True), dict(fine=True, gain_prior=True, head=16),
            dict(fine=True, gain_prior=True, tuned=True),
            dict(fine=True, gain_prior=True, tuned=True, tail=True))


# Where the features hold the microphone's codes over the expected echo (/ 16).
DISTANCE = 2 * BINS + BANDS * (2 + len(OFFSETS))


class PackingTest(unittest.TestCase):
    def test_every_triple_of_codes_comes_back(self):
        codes = torch.arange(LEVELS, dtype=torch.float32)
        c0, c1, c2 = torch.meshgrid(codes, codes, codes, indexing="ij")
        flat = torch.cat([c0.reshape(1, -1), c1.reshape(1, -1), c2.reshape(1, -1)], dim=1)
        packed = pack(flat, flat.shape[1])
        self.assertEqual(packed.dtype, torch.float32)
        self.assertTrue(torch.equal(unpack(packed, flat.shape[1]), flat))

    def test_every_octet_of_fine_codes_comes_back(self):
        # All 8^8 octets would be 16.7 M; every code in every place, and the extremes.
        generator = torch.Generator().manual_seed(9)
        codes = torch.randint(0, FINE_LEVELS, (4096, FINE_PER_FLOAT), generator=generator)
        codes = torch.cat([codes, torch.zeros(1, FINE_PER_FLOAT, dtype=torch.long),
                           torch.full((1, FINE_PER_FLOAT), FINE_LEVELS - 1)]).float()
        flat = codes.t().reshape(1, -1)  # float j holds codes j, j + P, ...
        packed = pack(flat, flat.shape[1], FINE_PER_FLOAT, FINE_LEVELS)
        self.assertEqual(packed.dtype, torch.float32)
        self.assertEqual(float(packed.max()), 2.0 ** 24 - 1.0)
        self.assertTrue(torch.equal(unpack(packed, flat.shape[1], FINE_PER_FLOAT, FINE_LEVELS),
                                    flat))

    def test_layouts_that_do_not_fill_the_last_float(self):
        generator = torch.Generator().manual_seed(3)
        for n, per_float, levels in ((STORED * BANDS, 3, LEVELS), (BANDS, 3, LEVELS),
                                     (1, 3, LEVELS), (2, 3, LEVELS), (STORED, 3, LEVELS),
                                     (STORED * FINE_BANDS, FINE_PER_FLOAT, FINE_LEVELS),
                                     (5, FINE_PER_FLOAT, FINE_LEVELS)):
            with self.subTest(codes=n, per_float=per_float):
                codes = torch.randint(0, levels, (2, n), generator=generator).float()
                packed = pack(codes, n, per_float, levels)
                self.assertEqual(packed.shape, (2, -(-n // per_float)))
                self.assertTrue(torch.equal(unpack(packed, n, per_float, levels), codes))


class StepTest(unittest.TestCase):
    def test_hop_by_hop_matches_the_clip(self):
        for variant in VARIANTS:
            with self.subTest(**variant):
                self.check_hop_by_hop(variant)

    def check_hop_by_hop(self, variant):
        torch.manual_seed(5)
        stage = DelayLineMaskStage(**variant)
        fine = variant.get("fine", False)
        tail = variant.get("tail", False)
        with torch.no_grad():
            for p in stage.parameters():
                p.add_(0.1 * torch.randn_like(p))
        stage.eval()
        frames = 120
        # A reference with bursts and an echo of it 9 hops later, plus a weaker talker.
        ref = torch.rand(1, frames, BINS) * (torch.rand(1, frames, 1) > 0.4).float() * 40.0
        echo = torch.cat([torch.zeros(1, 9, BINS), ref[:, :-9] * 0.3], dim=1)
        mic = echo + torch.rand(1, frames, BINS) * 2.0
        with torch.no_grad():
            expected, _ = stage(mic, ref)
            features, _, _ = stage.fixed.clip(mic, ref)
            step = DelayLineMaskStep(stage)
            state = torch.zeros(1, 2, 128, 2)
            sizes = [n for _, n in layout(fine, tail)]
            history = []
            for t in range(frames):
                mask, state = step(mic[:, t:t + 1], state, ref[:, t:t + 1])
                self.assertEqual(state.shape, (1, 2, 128, 2))
                self.assertTrue(torch.allclose(mask[0, 0], expected[0, t], atol=1e-5),
                                f"hop {t}")
                parts = torch.split(state.reshape(1, STATE_SIZE), sizes, dim=1)
                if fine:
                    codes = unpack(parts[0], STORED * FINE_BANDS, FINE_PER_FLOAT, FINE_LEVELS)
                    line = torch.cat([codes.reshape(STORED, FINE_BANDS),
                                      unpack(parts[1], STORED).reshape(STORED, 1)], dim=1)
                    self.assertTrue(bool((line[:, :FINE_BANDS] < FINE_LEVELS).all()))
                    self.assertTrue(torch.equal(parts[-1], torch.zeros_like(parts[-1])))
                    if tail:
                        # The tail's weights keep their sum and stay finite.
                        weights = torch.tensor(TAIL_START) * torch.exp(parts[-2][0])
                        self.assertTrue(bool(torch.isfinite(weights).all()))
                        self.assertAlmostEqual(weights.sum().item(), sum(TAIL_START), places=4)
                else:
                    line = unpack(parts[0], STORED * BANDS).reshape(STORED, BANDS)
                # Lag 1 of the line after this hop is this hop's reference codes; they are
                # integers below 128, and the line's lag k is lag 1 of k - 1 hops ago.
                self.assertTrue(torch.equal(line, line.round()))
                self.assertTrue(bool((line >= 0).all() and (line < LEVELS).all()))
                history.insert(0, line[0].clone())
                for k in range(min(len(history), STORED)):
                    self.assertTrue(torch.equal(line[k], history[k]), f"hop {t}, lag {k + 1}")
            self.assertGreater(features.abs().sum().item(), 0.0)

    def test_the_estimate_finds_the_echo_level(self):
        # A steady noise-like reference and its echo 9 hops later, 10.5 dB down (magnitudes
        # times 0.3), with two different band colourings: the estimate (its distance to the
        # microphone's codes is a feature) starts 0 dB over the read line and must settle on the
        # microphone's level in every band; the gain tracker it replaces stays the shipped one's.
        generator = torch.Generator().manual_seed(2)
        frames = 400
        tilt = torch.linspace(0.0, 1.0, BINS)
        for name, colour in (("flat", torch.ones(BINS)), ("tilted", 0.2 + tilt)):
            with self.subTest(colour=name):
                ref = 30.0 * (1.0 + 0.1 * torch.rand(1, frames, BINS, generator=generator))
                echo = torch.cat([torch.zeros(1, 9, BINS), 0.3 * colour * ref[:, :-9]], dim=1)
                stage = DelayLineMaskStage(estimator=True)
                with torch.no_grad():
                    features, _, _ = stage.fixed.clip(echo, ref)
                distance = features[0, :, DISTANCE:DISTANCE + BANDS] * 16.0  # code steps
                self.assertGreater(distance[20].abs().mean().item(), 4.0)
                self.assertLess(distance[-50:].abs().max().item(), 1.5)


class TailTest(unittest.TestCase):
    def test_the_tail_follows_a_reverberant_room(self):
        # Noise bursts and tones through a room of 0.6 s RT60 after 100 ms: over the second
        # half the adaptive tail must bring the expected echo closer to the microphone than
        # the fixed early-tail taps do, its weights keeping their sum.
        from estimate_check import band_powers
        from scenes import SAMPLE_RATE, fft_convolve, noise_bursts, room_response, tones

        rng = np.random.default_rng(1)
        n = 20 * SAMPLE_RATE
        ref = (0.1 * noise_bursts(rng, n) + 0.2 * tones(rng, n)).astype(np.float32)
        echo = 0.5 * fft_convolve(ref, room_response(rng, SAMPLE_RATE // 10, 0.6))
        magnitudes, powers = band_powers([ref, echo.astype(np.float32)], mel_band_matrix(BANDS))
        ref_mag, mic_mag = magnitudes[:1], magnitudes[1:]
        half = slice(ref_mag.shape[1] // 2, None)
        loud = (10.0 * torch.log10(powers[1] + 1e-7) > -40.0)[half]
        distances = {}
        for tail in (False, True):
            fixed = DelayLineMaskStage(fine=True, gain_prior=True, tuned=True, tail=tail).fixed
            line = torch.zeros(1, STORED, fixed.line_width())
            mic_prev, sims, gain = torch.zeros(1, BANDS), torch.zeros(1, LAGS), torch.zeros(1, BANDS)
            weights = torch.zeros(1, len(TAIL_START)) if tail else None
            distance = []
            with torch.no_grad():
                for t in range(ref_mag.shape[1]):
                    features, _, _, line, mic_prev, sims, gain, weights = fixed.step(
                        mic_mag[:, t], ref_mag[:, t], line, mic_prev, sims, gain, weights)
                    distance.append(features[0, DISTANCE:DISTANCE + BANDS] * 16.0)
            distances[tail] = torch.stack(distance).abs()[half][loud].mean().item()
        self.assertLess(distances[True], 0.9 * distances[False])
        self.assertFalse(torch.equal(weights, torch.zeros_like(weights)))
        weights = torch.tensor(TAIL_START) * torch.exp(weights[0])
        self.assertAlmostEqual(weights.sum().item(), sum(TAIL_START), places=4)


class GainPriorTest(unittest.TestCase):
    def test_zero_correction_is_the_plain_gain(self):
        # The untrained stage with the gain prior must give the plain gain
        # max(0.03, 1 - 4 E / M) per fine band, spread to the bins, with E and M as
        # resolution_check.py's fine-line estimate has them (80 bands, 3 bits of 6 dB, the last
        # code silent, gains per band of the 32, the stage's own lag), and yet be trainable.
        import resolution_check as rc

        generator = torch.Generator().manual_seed(6)
        frames = 300
        tone = torch.zeros(BINS)
        tone[5:60:6] = 1.0
        tilt = 10.0 ** -torch.linspace(0.0, 3.0, BINS)
        noise = torch.rand(1, frames, BINS, generator=generator)
        ref = 20.0 * tilt * (0.2 + tone + 0.3 * noise) \
            * (torch.rand(1, frames, 1, generator=generator) > 0.3).float()
        echo = torch.cat([torch.zeros(1, 7, BINS),
                          (0.1 + torch.linspace(0.0, 0.5, BINS)) * ref[:, :-7]], dim=1)
        talker = 3.0 * torch.rand(1, frames, BINS, generator=generator) \
            * (torch.arange(frames) > frames // 2).float()[None, :, None]
        mic = echo + talker
        torch.manual_seed(1)
        stage = DelayLineMaskStage(fine=True, gain_prior=True)
        with torch.no_grad():
            mask, _ = stage(mic, ref)
            features, _, _ = stage.fixed.clip(mic, ref)

        m = rc.resolution_matrix(FINE_BANDS)
        coarse = mel_band_matrix(BANDS)
        start = 2 * BINS + BANDS * (3 + len(OFFSETS)) + LAGS
        rows = rc.tap_rows(features[..., start:start + LAGS])
        estimate = rc.adaptive(
            rc.relative_code(rc.to_db((ref * ref) @ m), FINE_STEP, FINE_LEVELS, True),
            rc.quantise_7bit(rc.to_db((mic * mic) @ coarse)), rows,
            ((m > 0).float().t() @ coarse, (coarse > 0).float().t() @ m))
        plain = torch.clamp(1.0 - PRIOR_OVER * estimate / ((mic * mic) @ m + 1e-10),
                            min=PRIOR_FLOOR) @ (m > 0).float().t()
        plain = torch.clamp(plain, PRIOR_EPS, 1.0 - PRIOR_EPS)
        # The clip covers the floor and open bins both.
        self.assertLess(plain.min().item(), PRIOR_FLOOR + 1e-6)
        self.assertGreater(plain.max().item(), 0.9)
        self.assertLess((mask - plain).abs().max().item(), 1e-3)

        # The zeroed output layer must still get a gradient (the prior does not cut it off).
        stage.train()
        got, _ = stage(mic, ref)
        ((got - 0.5) ** 2).mean().backward()
        self.assertGreater(stage.outlet.weight.grad.abs().max().item(), 0.0)
        self.assertGreater(stage.skip.grad.abs().max().item(), 0.0)


ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
SCENE_BENCH = os.environ.get("ZELVAR_AEC_SCENE_BENCH",
                             os.path.join(ROOT, "build", "bin", "aec_scene_bench"))


@unittest.skipUnless(os.path.exists(SCENE_BENCH), "aec_scene_bench is not built")
class RuntimeTest(unittest.TestCase):
    def test_runtime_matches_the_framework(self):
        for variant in VARIANTS:
            with self.subTest(**variant):
                self.check_runtime(variant)

    def test_compact_graph_read_from_a_traced_export(self):
        # The committed graph is rebuilt from an exported one's weights, found by name.
        from compact_mask import build, weights_from_graph
        from delay_line import TUNED_EST_RATE
        from export import export_stage, export_window_stage

        def write(model, out_dir):
            traced = os.path.join(out_dir, "traced.onnx")
            export_stage(DelayLineMaskStep(model.mask),
                         (torch.rand(1, 1, BINS), torch.zeros(1, 2, 128, 2),
                          torch.rand(1, 1, BINS)), ["input_3", "input_5", "input_4"], traced)
            weights, sharpness = weights_from_graph(onnx.load(traced))
            onnx.save(build(weights, sharpness, TUNED_EST_RATE),
                      os.path.join(out_dir, "mask.onnx"))
            export_window_stage(model.time_domain, os.path.join(out_dir, "time_domain.onnx"))

        self.check_runtime(VARIANTS[-1], write)

    def check_runtime(self, variant, write=None):
        from export import export
        from model import LATENCY, Canceller
        from scenes import SAMPLE_RATE, fft_convolve, noise_bursts, room_response, tones

        rng = np.random.default_rng(11)
        n = 3 * SAMPLE_RATE
        ref = (0.1 * noise_bursts(rng, n) + 0.2 * tones(rng, n)).astype(np.float32)
        echo = fft_convolve(ref, room_response(rng, 120 * SAMPLE_RATE // 1000, 0.3))
        near = 0.05 * tones(rng, n) * (np.arange(n) > n // 2)
        mic = (echo + near + 1e-4 * rng.standard_normal(n)).astype(np.float32)
        torch.manual_seed(7)
        model = Canceller(delay_line=True, **variant)
        with torch.no_grad():
            for p in model.mask.parameters():
                p.add_(0.05 * torch.randn_like(p))
        model.eval()
        with torch.no_grad():
            out = model(torch.from_numpy(mic)[None], torch.from_numpy(ref)[None])[0].numpy()
        expected = np.concatenate([out[LATENCY:], np.zeros(LATENCY, dtype=np.float32)])
        with tempfile.TemporaryDirectory() as tmp:
            (write or export)(model, tmp)
            mic.astype("<f4").tofile(os.path.join(tmp, "clip.mic.f32"))
            ref.astype("<f4").tofile(os.path.join(tmp, "clip.ref.f32"))
            subprocess.run([SCENE_BENCH, tmp, f"cand={tmp}/mask.onnx:{tmp}/time_domain.onnx"],
                           check=True, capture_output=True)
            got = np.fromfile(os.path.join(tmp, "clip.cand.f32"), dtype="<f4")
        self.assertEqual(got.shape, expected.shape)
        self.assertGreater(np.max(np.abs(expected)), 1e-3)
        self.assertLess(np.max(np.abs(got - expected)), 1e-5)


if __name__ == "__main__":
    unittest.main()
