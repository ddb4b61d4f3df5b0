"""The delay-line mask stage: its packed state is exact, and the one-hop form that is exported
computes what the training form computes on a whole clip.

  cd aec-worker/training/pipeline && /usr/bin/python3 -m unittest test_delay_line

(The runtime's side, the exported graph under ONNX Runtime, is held to the framework's outputs by
aec_trained_model_test when the shipped pair has this stage.)
"""
import unittest

import torch

from delay_line import (BANDS, BINS, LAYOUT, LEVELS, STATE_SIZE, STORED, DelayLineMaskStage,
                        DelayLineMaskStep, pack, unpack)


class PackingTest(unittest.TestCase):
    def test_every_triple_of_codes_comes_back(self):
        codes = torch.arange(LEVELS, dtype=torch.float32)
        c0, c1, c2 = torch.meshgrid(codes, codes, codes, indexing="ij")
        flat = torch.cat([c0.reshape(1, -1), c1.reshape(1, -1), c2.reshape(1, -1)], dim=1)
        packed = pack(flat, flat.shape[1])
        self.assertEqual(packed.dtype, torch.float32)
        self.assertTrue(torch.equal(unpack(packed, flat.shape[1]), flat))

    def test_layouts_that_do_not_fill_the_last_float(self):
        generator = torch.Generator().manual_seed(3)
        for n in (STORED * BANDS, BANDS, 1, 2):
            with self.subTest(codes=n):
                codes = torch.randint(0, LEVELS, (2, n), generator=generator).float()
                packed = pack(codes, n)
                self.assertEqual(packed.shape, (2, -(-n // 3)))
                self.assertTrue(torch.equal(unpack(packed, n), codes))


class StepTest(unittest.TestCase):
    def test_hop_by_hop_matches_the_clip(self):
        torch.manual_seed(5)
        stage = DelayLineMaskStage()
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
            features, _ = stage.fixed.clip(mic, ref)
            step = DelayLineMaskStep(stage)
            state = torch.zeros(1, 2, 128, 2)
            sizes = [n for _, n in LAYOUT]
            for t in range(frames):
                mask, state = step(mic[:, t:t + 1], state, ref[:, t:t + 1])
                self.assertEqual(state.shape, (1, 2, 128, 2))
                self.assertTrue(torch.allclose(mask[0, 0], expected[0, t], atol=1e-5),
                                f"hop {t}")
                line = unpack(torch.split(state.reshape(1, STATE_SIZE), sizes, dim=1)[0],
                              STORED * BANDS).reshape(STORED, BANDS)
                # Lag 1 of the line after this hop is this hop's reference codes; they are
                # the integers 0..127, and the line's lag k is lag 1 of k - 1 hops ago.
                self.assertTrue(torch.equal(line, line.round()))
                self.assertTrue(bool((line >= 0).all() and (line < LEVELS).all()))
                if t == 0:
                    history = []
                history.insert(0, line[0].clone())
                for k in range(min(len(history), STORED)):
                    self.assertTrue(torch.equal(line[k], history[k]), f"hop {t}, lag {k + 1}")
            self.assertGreater(features.abs().sum().item(), 0.0)


if __name__ == "__main__":
    unittest.main()
