"""Normalisation of written English to the model's alphabet, and the guard that keeps held-out
sentences out of training and word-model text."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from augment import joined, noise_only  # noqa: E402
from suite import boundaries_kept  # noqa: E402
from text_corpus import Containment, normalise, number_words, ordinal_words, year_words  # noqa: E402


class NormaliseTest(unittest.TestCase):
    def test_written_forms(self):
        cases = [
            ("In 1999 he paid $5.30 for 3 apples.", "in nineteen ninety nine he paid five dollars thirty cents for three apples"),
            ("Meet me at 10:05, not 9:00!", "meet me at ten oh five not nine o'clock"),
            ("The 1980s and the 21st century", "the nineteen eighties and the twenty first century"),
            ("Version 2.5 fixed 1,234 bugs & 45% of crashes", "version two point five fixed one thousand two hundred thirty four "
                                                             "bugs and forty five percent of crashes"),
            ("Dial 0800 now", "dial zero eight zero zero now"),
            ("It\u2019s John's \"book\" -- well-known.", "it's john's book well known"),
            ("### Installation notes", "installation notes"),
            ("o position the cursor", "position the cursor"),
            ("Fixed bug #77 today", "fixed bug number seventy seven today"),
            ("In 2005 and 2024", "in two thousand five and twenty twenty four"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(normalise(text), expected)

    def test_unspeakable_text_is_refused(self):
        for text in ("caf\u00e9 au lait", "x_y = z / 2", "", "!!!"):
            with self.subTest(text=text):
                self.assertIsNone(normalise(text))

    def test_numbers(self):
        cases = [(0, "zero"), (13, "thirteen"), (40, "forty"), (105, "one hundred five"),
                 (2000000, "two million"), (1001, "one thousand one"), (999999, "nine hundred ninety nine thousand nine "
                                                                           "hundred ninety nine")]
        for n, expected in cases:
            self.assertEqual(number_words(n), expected)
        self.assertEqual([ordinal_words(n) for n in (1, 2, 3, 12, 20, 21, 100)],
                         ["first", "second", "third", "twelfth", "twentieth", "twenty first", "one hundredth"])
        self.assertEqual([year_words(n) for n in (1900, 1905, 2009, 2010)],
                         ["nineteen hundred", "nineteen oh five", "two thousand nine", "twenty ten"])


class ContainmentTest(unittest.TestCase):
    def test_whole_word_runs_only(self):
        guard = Containment(["the cat sat", "hello"])
        self.assertTrue(guard.contains("so the cat sat down"))
        self.assertTrue(guard.contains("hello"))
        self.assertFalse(guard.contains("the cat sang"))
        self.assertFalse(guard.contains("othello said the cats sat"))


class ExamplesTest(unittest.TestCase):
    def test_joined_clip_keeps_every_clip_and_pauses_between(self):
        rng = np.random.default_rng(1)
        clips = [np.full(1000, 1000, dtype=np.int16), np.full(500, -1000, dtype=np.int16)]
        x = joined(rng, clips)
        pause = len(x) - 1500
        self.assertGreaterEqual(pause, int(0.3 * 16000))
        self.assertLessEqual(pause, 3 * 16000)
        self.assertTrue(np.all(x[1000:1000 + pause] == 0))

    def test_noise_only_clip_is_in_range(self):
        rng = np.random.default_rng(2)
        for _ in range(20):
            x = noise_only(rng, 1.0, [np.ones(800, dtype=np.int16) * 300])
            self.assertEqual(x.dtype, np.float32)
            self.assertEqual(len(x), 16000)
            self.assertLessEqual(float(np.max(np.abs(x))), 32768 / 32767)  # 16-bit range, as the worker scales


class BoundaryTest(unittest.TestCase):
    def test_boundary_is_kept_when_the_space_survives(self):
        sentences = ["see you soon", "thanks again"]
        cases = [("see you soon thanks again", [True]), ("see you soonthanks again", [False]),
                 ("see you son thank again", [True]), ("", [False]), ("see you soon", [False]), ("see you soon ganks again", [True]),
                 ("see you soo nthanks again", [True]), ("see you soo  again", [False])]
        for hypothesis, expected in cases:
            with self.subTest(hypothesis=hypothesis):
                self.assertEqual(boundaries_kept(sentences, hypothesis), expected)


if __name__ == "__main__":
    unittest.main()
