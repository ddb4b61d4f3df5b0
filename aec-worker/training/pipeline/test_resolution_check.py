"""resolution_check.py's estimates: at the stage's own resolution and codes its adaptive estimate
is the delay-line stage's estimator (so the finer resolutions differ from it only in the
resolution), and its harmonic code finds a voiced reference's fundamental.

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
