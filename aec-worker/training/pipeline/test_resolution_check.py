"""resolution_check.py's estimates: at the stage's own resolution and codes its adaptive estimate
is the delay-line stage's estimator (so the finer resolutions differ from it only in the
resolution), its codes relative to the hop's loudest band rebuild the levels they should, and
its harmonic code finds a voiced reference's fundamental.

  cd aec-worker/training/pipeline && /usr/bin/python3 -m unittest test_resolution_check
"""
import unittest

import torch

import delay_line as dl
import resolution_check as rc
from estimate_check import estimate


class AdaptiveTest(unittest.TestCase):
    def test_same_as_the_stage_at_its_resolution(self):
        # Noise-like bursts of the reference, its echo 7 hops later and coloured, a talker in
        # the second half: the stage's expected echo (from its features) and the check's.
        generator = torch.Generator().manual_seed(4)
        frames = 300
        ref = 20.0 * torch.rand(1, frames, dl.BINS, generator=generator) \
            * (torch.rand(1, frames, 1, generator=generator) > 0.3).float()
        colour = 0.1 + torch.linspace(0.0, 0.5, dl.BINS)
        echo = torch.cat([torch.zeros(1, 7, dl.BINS), colour * ref[:, :-7]], dim=1)
        talker = 3.0 * torch.rand(1, frames, dl.BINS, generator=generator) \
            * (torch.arange(frames) > frames // 2).float()[None, :, None]
        mic = echo + talker
        expected = estimate(mic, ref, estimator=True)
        to_bands = dl.mel_band_matrix(dl.BANDS)
        got = rc.adaptive(rc.quantise_7bit(rc.to_db((ref * ref) @ to_bands)),
                          rc.quantise_7bit(rc.to_db((mic * mic) @ to_bands)),
                          rc.tap_rows(rc.tracked_weights(mic, ref)))
        self.assertGreater(expected[0, -1].max().item(), 1e-4)
        ratio_db = 10.0 * torch.log10(got / expected)
        self.assertLess(ratio_db.abs().max().item(), 0.01)


class FineLineTest(unittest.TestCase):
    def test_the_stage_estimates_as_the_check(self):
        # The stage's fine line (delay_line.py, fine=True) against the check's estimate from the
        # same code (80 bands, 3 bits of 6 dB, the last code silent; the lag tracked on the
        # code's band levels with it held; gains per band of the 32): the lag weights and the
        # expected echo per bin the stage hands its skip must be the check's.
        generator = torch.Generator().manual_seed(6)
        frames = 300
        tone = torch.zeros(dl.BINS)
        tone[5:60:6] = 1.0  # harmonics the fine bands resolve and the 32 bands do not
        tilt = 10.0 ** -torch.linspace(0.0, 3.0, dl.BINS)  # the top bands' codes read as silence
        noise = torch.rand(1, frames, dl.BINS, generator=generator)
        ref = 20.0 * tilt * (0.2 + tone + 0.3 * noise) \
            * (torch.rand(1, frames, 1, generator=generator) > 0.3).float()
        colour = 0.1 + torch.linspace(0.0, 0.5, dl.BINS)
        echo = torch.cat([torch.zeros(1, 7, dl.BINS), colour * ref[:, :-7]], dim=1)
        talker = 3.0 * torch.rand(1, frames, dl.BINS, generator=generator) \
            * (torch.arange(frames) > frames // 2).float()[None, :, None]
        mic = echo + talker
        fixed = dl.DelayLineFeatures(fine=True)
        with torch.no_grad():
            features, skip, _ = fixed.clip(mic, ref)
        mic_codes = (20.0 * torch.log10(mic + 1e-6) - dl.DB_MIN) / dl.DB_STEP
        stage = mic_codes - 16.0 * skip[:, :, 0, :]

        m = rc.resolution_matrix(dl.FINE_BANDS)
        spread = (m > 0).float().t()
        coarse = dl.mel_band_matrix(dl.BANDS)
        ref_db = rc.to_db((ref * ref) @ m)
        held = rc.relative_code(ref_db, dl.FINE_STEP, dl.FINE_LEVELS) @ spread
        weights = rc.tracked_weights(mic, torch.sqrt(10.0 ** (held / 10.0)))
        # The lag weights agree to rounding (the rebuilt band powers are summed in another
        # order), and from the stage's own the estimates agree to float precision.
        start = 2 * dl.BINS + dl.BANDS * (3 + len(dl.OFFSETS)) + dl.LAGS
        own = features[..., start:start + dl.LAGS]
        self.assertGreater(own[0, -1].max().item(), 0.5)
        self.assertLess((weights - own).abs().max().item(), 0.01)
        rows = rc.tap_rows(own)
        estimate = rc.adaptive(rc.relative_code(ref_db, dl.FINE_STEP, dl.FINE_LEVELS, True),
                               rc.quantise_7bit(rc.to_db((mic * mic) @ coarse)), rows,
                               ((m > 0).float().t() @ coarse, (coarse > 0).float().t() @ m))
        check = (10.0 * torch.log10(estimate) @ spread - dl.DB_MIN) / dl.DB_STEP
        self.assertGreater((stage[0, -1] - stage[0, 20]).abs().max().item(), 1.0)
        self.assertLess((stage - check).abs().max().item(), 1e-3)


class RelativeCodeTest(unittest.TestCase):
    def test_levels_below_the_loudest_band(self):
        # 3 dB steps of 16 below the hop's loudest band (-9.5 dB, on the 7-bit grid): the last
        # step is held 45 dB down, or read as silence.
        db = torch.tensor([[-9.5, -12.5, -16.4, -30.9, -70.0]])
        for silent, quietest in ((False, -54.5), (True, dl.DB_MIN)):
            with self.subTest(silent=silent):
                got = rc.relative_code(db, 3.0, 16, silent)
                want = torch.tensor([[-9.5, -12.5, -15.5, -30.5, quietest]])
                self.assertTrue(torch.allclose(got, want, atol=1e-4), got)


class HarmonicCodeTest(unittest.TestCase):
    def test_finds_the_fundamental(self):
        # A block of a harmonic tone (unwindowed, as the worker's spectra are): the comb's
        # fundamental must be the candidate nearest the tone's, with a depth above zero, and
        # a flat spectrum must get no comb.
        n = torch.arange(512, dtype=torch.float64)
        for f0 in (95.0, 140.0, 230.0):
            with self.subTest(f0=f0):
                tone = sum(torch.sin(2 * torch.pi * f0 * h * n / 16000.0 + h) / h
                           for h in range(1, int(7000 / f0)))
                power = torch.fft.rfft(tone).abs().float() ** 2
                _, best, depth = rc.harmonic_codes(power[None, None, :])
                nearest = int(torch.argmin((rc.COMB_F0S - f0).abs()))
                self.assertEqual(int(best), nearest)
                self.assertGreater(int(depth), 0)
        noise = torch.ones(1, 1, dl.BINS)
        self.assertTrue(torch.equal(rc.harmonic_code(noise), rc.harmonic_code(noise, comb=False)))


if __name__ == "__main__":
    unittest.main()
