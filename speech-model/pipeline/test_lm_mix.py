"""Checks of the word models' mixture and of the trie model reader.
Run: cd speech-model/pipeline && /usr/bin/python3 -m unittest test_lm_mix"""
import math
import os
import unittest

import numpy as np

from lm_mix import BackoffModel, from_trie, mix, read_trie
from word_lm import GENERAL_MODEL, build, build_trigrams


def small_model(sentences, dictionary):
    words, log_unigram, log_backoff, rows = build(sentences, [], dictionary, max_words=100, add_k=0.5,
                                                  discount=0.7, min_bigram=1)
    trigrams, contexts = build_trigrams(sentences, words, log_unigram, log_backoff, rows, 0.8, 1)
    return BackoffModel.from_rows(words, log_unigram, log_backoff, rows, trigrams, contexts)


class MixTest(unittest.TestCase):
    def setUp(self):
        self.a = small_model(["the cat sat", "the cat ran", "the cat sat on the mat"],
                             {"the", "cat", "sat", "ran", "on", "mat"})
        self.b = small_model(["the dog ran home", "a dog sat", "the dog sat on a mat"],
                             {"the", "dog", "ran", "home", "a", "sat", "on", "mat"})

    def test_distributions_sum_to_one_and_listed_values_are_the_mixture(self):
        m = mix(self.a, self.b, 0.7)
        index = {w: i for i, w in enumerate(m.words)}
        self.assertEqual(m.words, sorted(set(self.a.words) | set(self.b.words)))
        self.assertAlmostEqual(float(np.exp(m.unigram).sum()), 1.0, places=9)
        vocabulary = range(len(m.words))
        for h in range(m.start + 1):
            total = sum(math.exp(m.ln_bigram(h, w)) for w in vocabulary)
            self.assertAlmostEqual(total, 1.0, places=9, msg=f"history {h}")
        for h1, h2 in m.backoff2:
            total = sum(math.exp(m.ln_trigram(h1, h2, w)) for w in vocabulary)
            self.assertAlmostEqual(total, 1.0, places=9, msg=f"context {h1} {h2}")

        def own(model, *names):
            """The model's own probability; 0 for a word outside its vocabulary."""
            if names[-1] not in model.words:
                return 0.0
            ids = [model.start if n == "<s>" else model.words.index(n) for n in names]
            return math.exp(model.ln_bigram(*ids) if len(ids) == 2 else model.ln_trigram(*ids))

        for names in [("the", "cat"), ("the", "dog"), ("<s>", "a"), ("the", "cat", "sat"), ("the", "dog", "ran"),
                      ("sat", "on", "the"), ("sat", "on", "a")]:
            ids = tuple(m.start if n == "<s>" else index[n] for n in names)
            listed = m.bigram if len(ids) == 2 else m.trigram
            self.assertIn(ids, listed, names)
            if all(n in self.a.words or n == "<s>" for n in names[:-1]) and \
                    all(n in self.b.words or n == "<s>" for n in names[:-1]):
                expected = 0.7 * own(self.a, *names) + 0.3 * own(self.b, *names)
                self.assertAlmostEqual(math.exp(listed[ids]), expected, places=9, msg=names)

    def test_floors_prune_only_the_second_models_own_ngrams(self):
        m = mix(self.a, self.b, 0.7, min_ln_bigram=0.0, min_ln_trigram=0.0)
        index = {w: i for i, w in enumerate(m.words)}
        remap = [index[w] for w in self.a.words] + [m.start]
        self.assertEqual(set(m.bigram), {(remap[h], remap[w]) for h, w in self.a.bigram})
        self.assertEqual(set(m.trigram), {(remap[h1], remap[h2], remap[w]) for h1, h2, w in self.a.trigram})
        for h in range(m.start + 1):
            total = sum(math.exp(m.ln_bigram(h, w)) for w in range(len(m.words)))
            self.assertAlmostEqual(total, 1.0, places=9, msg=f"history {h}")


@unittest.skipUnless(os.path.exists(GENERAL_MODEL), "pocketsphinx-en-us is not installed")
class TrieReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.words, cls.unigram, cls.bigrams, cls.trigrams = read_trie(GENERAL_MODEL)

    def test_counts_and_every_history_distribution(self):
        self.assertEqual(len(self.words), 72547)
        self.assertEqual(len(self.trigrams), 1669625)
        self.index = {w: i for i, w in enumerate(self.words)}
        p = np.exp(self.unigram[:, 0])
        # The sentence start is never predicted (its probability is the format's -99 in log10).
        p[self.index["<s>"]] = 0.0
        self.assertAlmostEqual(float(p.sum()), 1.0, delta=0.01)
        # Wrong field widths or tables would break these sums: every history's bigrams and back-off
        # share out the same mass.
        for history in ["the", "of", "<s>", "united", "going", "i"]:
            h = self.index[history]
            rows = self.bigrams[self.bigrams[:, 0] == h]
            listed = np.exp(rows[:, 2]).sum()
            rest = math.exp(self.unigram[h, 1]) * (p.sum() - p[rows[:, 1].astype(int)].sum())
            self.assertAlmostEqual(float(listed + rest), 1.0, delta=0.01, msg=history)
        united = self.index["united"]
        states = self.index["states"]
        the = self.index["the"]
        row = self.trigrams[(self.trigrams[:, 0] == the) & (self.trigrams[:, 1] == united)
                            & (self.trigrams[:, 2] == states)]
        self.assertEqual(len(row), 1)
        self.assertGreater(math.exp(row[0, 3]), 0.8)

    def test_model_keeps_spellable_words_and_maps_the_sentence_start(self):
        m = from_trie(GENERAL_MODEL)
        self.assertNotIn("<s>", m.words)
        self.assertNotIn("</s>", m.words)
        self.assertTrue(all(w.islower() and "." not in w and "-" not in w for w in m.words))
        the = m.words.index("the")
        self.assertIn((m.start, the), m.bigram)
        self.assertGreater(m.ln_bigram(m.start, the), m.unigram[the])


if __name__ == "__main__":
    unittest.main()
