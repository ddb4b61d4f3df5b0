"""The training corpus: shards written while training runs are picked up, and --grammar sets the
share of clips that speak the old grammar's sentences."""
import os
import sys
import tempfile
import types
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train import Corpus, recipe  # noqa: E402


def write_shard(path, texts):
    lengths = np.array([1600 + 10 * i for i in range(len(texts))], dtype=np.int64)
    audio = np.concatenate([np.full(n, i, dtype=np.int16) for i, n in enumerate(lengths)])
    np.savez(path, audio=audio, lengths=lengths, texts=np.array(texts), voices=np.array(["v"] * len(texts)))


class CorpusTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)
        self.corpus = Corpus(self.directory.name)
        self.grammar_line = sorted(self.corpus.grammar_sentences)[0]

    def shard(self, name, texts):
        write_shard(os.path.join(self.directory.name, name), texts)

    def test_new_shards_join_and_unfinished_ones_wait(self):
        self.shard("shard-01-0000.npz", ["one clip", self.grammar_line])
        self.assertEqual(self.corpus.refresh(), 2)
        self.shard("shard-01-0001.npz", ["another clip"])
        self.shard("shard-01-0002.tmp.npz", ["still being written"])
        self.assertEqual(self.corpus.refresh(), 3)
        self.assertEqual(self.corpus.texts, ["one clip", self.grammar_line, "another clip"])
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


if __name__ == "__main__":
    unittest.main()
