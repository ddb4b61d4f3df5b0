"""Checks of the word model builder and the GGUF round trip.
Run: cd speech-model/pipeline && /usr/bin/python3 -m unittest test_word_lm"""
import math
import os
import tempfile
import unittest

import numpy as np

from gguf_reader import read_gguf
from gguf_writer import STRING, U32, GgufWriter
from word_lm import add_word_section, build, build_trigrams, copy_word_section, set_decoder_keys


def probability(words, log_unigram, log_backoff, rows, history, word):
    for h, w, p in rows:
        if h == history and w == word:
            return math.exp(p)
    return math.exp(log_backoff[history] + log_unigram[word])


class BuildTest(unittest.TestCase):
    def setUp(self):
        grammar = ["the cat sat", "the cat ran", "a dog sat"]
        prose = ["the dog ran home", "the cat sat on the mat", "zzzq the cat"]
        dictionary = {"the", "cat", "dog", "sat", "ran", "home", "on", "mat", "hat"}
        self.model = build(grammar, prose, dictionary, max_words=100, add_k=0.5, discount=0.7,
                           min_bigram=2)

    def test_every_history_sums_to_one(self):
        words, log_unigram, log_backoff, rows = self.model
        self.assertAlmostEqual(float(np.exp(log_unigram).sum()), 1.0, places=9)
        for history in range(len(words) + 1):
            total = sum(probability(*self.model, history, w) for w in range(len(words)))
            self.assertAlmostEqual(total, 1.0, places=9, msg=f"history {history}")

    def test_lexicon_and_bigrams(self):
        words, log_unigram, _, rows = self.model
        self.assertIn("hat", words, "dictionary words unseen in the text are kept")
        self.assertIn("a", words, "grammar words outside the dictionary are kept")
        self.assertNotIn("zzzq", words)
        start = len(words)
        pairs = {(h, w) for h, w, _ in rows}
        cat, the, sat = words.index("cat"), words.index("the"), words.index("sat")
        self.assertIn((the, cat), pairs)
        self.assertIn((cat, sat), pairs)
        self.assertIn((start, the), pairs)
        self.assertEqual(rows, sorted(rows), "rows ascend by history and word")
        self.assertGreater(probability(*self.model, the, cat), math.exp(log_unigram[cat]))

    def test_word_cap_keeps_grammar_and_frequent_words(self):
        words, _, _, _ = build(["the cat"], ["dog dog dog mat"], {"the", "cat", "dog", "mat"},
                               max_words=3, add_k=0.5, discount=0.7, min_bigram=2)
        self.assertEqual(words, ["cat", "dog", "the"])


class TrigramTest(unittest.TestCase):
    SENTENCES = ["the cat sat", "the cat sat", "the cat ran", "a dog sat", "the dog ran home",
                 "the cat sat on the mat", "zzzq the cat sat"]

    def setUp(self):
        dictionary = {"the", "cat", "dog", "sat", "ran", "home", "on", "mat", "hat"}
        self.bigrams = build(self.SENTENCES[:4], self.SENTENCES[4:], dictionary, max_words=100, add_k=0.5,
                             discount=0.7, min_bigram=1)
        self.words = self.bigrams[0]

    def probability(self, trigrams, contexts, h1, h2, word):
        """P(word | h1 h2) by the engine's rule."""
        for a, b, w, p in trigrams:
            if (a, b, w) == (h1, h2, word):
                return math.exp(p)
        backoff = {(a, b): p for a, b, p in contexts}.get((h1, h2), 0.0)
        return math.exp(backoff) * probability(*self.bigrams, h2, word)

    def test_every_context_sums_to_one_and_pruned_triples_back_off(self):
        for min_count in (1, 2):
            trigrams, contexts = build_trigrams(self.SENTENCES, *self.bigrams, 0.8, min_count)
            self.assertEqual(trigrams, sorted(trigrams))
            self.assertEqual(contexts, sorted(contexts))
            self.assertTrue(all(p < 0.0 for *_, p in trigrams))
            listed = {(a, b) for a, b, _ in contexts}
            self.assertEqual(listed, {(a, b) for a, b, _, _ in trigrams}, "a context per listed triple")
            for h1, h2 in listed:
                total = sum(self.probability(trigrams, contexts, h1, h2, w) for w in range(len(self.words)))
                self.assertAlmostEqual(total, 1.0, places=9, msg=f"context {self.words[h1:h1 + 1]} {self.words[h2]}")

        the, cat, sat, ran = (self.words.index(w) for w in ("the", "cat", "sat", "ran"))
        start = len(self.words)
        all_rows, _ = build_trigrams(self.SENTENCES, *self.bigrams, 0.8, 1)
        pruned, _ = build_trigrams(self.SENTENCES, *self.bigrams, 0.8, 2)
        triples = {(a, b, w) for a, b, w, _ in all_rows}
        self.assertIn((start, the, cat), triples, "the text start is a context word")
        self.assertIn((the, cat, ran), triples)
        self.assertNotIn((the, cat, ran), {(a, b, w) for a, b, w, _ in pruned}, "seen once")
        self.assertIn((the, cat, sat), {(a, b, w) for a, b, w, _ in pruned})
        self.assertFalse(any(a == b == start for a, b, _ in triples), "(start, start) is the bigram's")
        spanning, _ = build_trigrams(["the zzzq cat sat"], *self.bigrams, 0.8, 1)
        self.assertEqual([row[:3] for row in spanning], [(start, cat, sat)],
                         "a word outside the lexicon starts a new context")


class FileTest(unittest.TestCase):
    def test_word_section_is_added_and_replaced(self):
        w = GgufWriter()
        w.add_string("general.architecture", "ctc")
        w.add_u32("ctc.n_mels", 40)
        w.add_f32("ctc.frontend.log_floor", 1e-6)
        w.add_array("tokenizer.ctc.tokens", STRING, ["", " ", "a"])
        w.add_array("ctc.conv.stride", U32, [2, 1])
        w.add_tensor("output.bias", np.arange(3, dtype=np.float32))
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "in.gguf")
            target = os.path.join(directory, "out.gguf")
            w.write(source)
            metadata, tensors = read_gguf(source)
            copy = GgufWriter()
            for key, kind, value, element in metadata:
                if key != "general.alignment":
                    copy.add_value(key, kind, value, element)
            for name, array in tensors:
                copy.add_tensor(name, array)
            self.assertEqual(copy.to_bytes(), w.to_bytes(), "read back byte for byte")

            add_word_section(source, target, ["a", "aa"], np.log([0.5, 0.5]), np.zeros(3),
                             [(2, 0, math.log(0.9))], 0.5, 1.0, 16)
            add_word_section(target, target, ["aa"], np.log([1.0]), np.zeros(2), [], 0.25, 2.0, 8)
            metadata, tensors = read_gguf(target)
            values = {key: value for key, _, value, _ in metadata}
            self.assertEqual(values["ctc.lm.words"], "aa")
            self.assertEqual(values["ctc.lm.weight"], 0.25)
            self.assertEqual(values["ctc.lm.beam"], 8)
            self.assertEqual(values["ctc.conv.stride"], [2, 1])
            self.assertEqual(sum(key.startswith("ctc.lm.words") for key, *_ in metadata), 1)
            names = [name for name, _ in tensors]
            self.assertEqual(names, ["output.bias", "lm.unigram"], "old bigrams are gone")
            self.assertEqual(dict(tensors)["lm.unigram"].shape, (2, 2))

            add_word_section(source, target, ["a", "aa"], np.log([0.5, 0.5]), np.zeros(3),
                             [(2, 0, math.log(0.9))], 0.5, 1.0, 16, [(2, 0, 1, -0.25), (2, 1, 0, -1.5)],
                             [(2, 0, -0.5), (2, 1, -0.75)])
            tensors = dict(read_gguf(target)[1])
            np.testing.assert_array_equal(tensors["lm.trigram"], [[2, 0, 1, -0.25], [2, 1, 0, -1.5]])
            np.testing.assert_array_equal(tensors["lm.trigram_backoff"], [[2, 0, -0.5], [2, 1, -0.75]])

    def test_decoder_settings_are_set_replaced_and_left_out(self):
        w = GgufWriter()
        w.add_string("general.architecture", "ctc")
        w.add_tensor("output.bias", np.arange(3, dtype=np.float32))
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "model.gguf")
            w.write(path)

            def keys():
                metadata, tensors = read_gguf(path)
                self.assertEqual([name for name, _ in tensors], ["output.bias"])
                return {key: value for key, _, value, _ in metadata if key.startswith("ctc.decoder.")}

            set_decoder_keys(path, path, 12, 0.25, 0.5)
            self.assertEqual(keys(), {"ctc.decoder.pause_frames": 12, "ctc.decoder.min_word_confidence": 0.25,
                                      "ctc.decoder.min_text_confidence": 0.5})
            set_decoder_keys(path, path, 8, 0.0)
            self.assertEqual(keys(), {"ctc.decoder.pause_frames": 8}, "0 leaves the setting out")
            set_decoder_keys(path, path, 0, 0.0)
            self.assertEqual(keys(), {})

    def test_search_settings_are_replaced_and_the_word_section_kept(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "model.gguf")
            w = GgufWriter()
            w.add_string("general.architecture", "ctc")
            w.add_tensor("output.bias", np.arange(3, dtype=np.float32))
            w.write(path)
            add_word_section(path, path, ["a", "aa"], np.log([0.5, 0.5]), np.zeros(3),
                             [(2, 0, math.log(0.9))], 0.5, 1.0, 16)
            before = {key: value for key, _, value, _ in read_gguf(path)[0]}

            set_decoder_keys(path, path, 12, 0.0, lm={"weight": 0.8, "beam": 32})
            metadata, tensors = read_gguf(path)
            values = {key: value for key, _, value, _ in metadata}
            self.assertAlmostEqual(values["ctc.lm.weight"], 0.8, places=6)
            self.assertEqual(values["ctc.lm.beam"], 32)
            self.assertEqual(values["ctc.lm.word_bonus"], 1.0, "a setting not named is kept")
            self.assertEqual(values["ctc.lm.words"], before["ctc.lm.words"])
            self.assertEqual(values["ctc.decoder.pause_frames"], 12)
            self.assertEqual(sum(key == "ctc.lm.weight" for key, *_ in metadata), 1)
            self.assertEqual(sorted(name for name, _ in tensors), ["lm.bigram", "lm.unigram", "output.bias"])

    def test_word_section_is_copied_from_another_file(self):
        with tempfile.TemporaryDirectory() as directory:
            def model(path, bias, *sections):
                w = GgufWriter()
                w.add_string("general.architecture", "ctc")
                w.add_tensor("output.bias", np.full(3, bias, dtype=np.float32))
                w.write(path)
                if "words" in sections:
                    add_word_section(path, path, ["a", "aa"], np.log([0.5, 0.5]), np.zeros(3),
                                     [(2, 0, math.log(0.9))], 0.5, 1.0, 16)
                if "decoder" in sections:
                    set_decoder_keys(path, path, 12, 0.0, 0.5)
                return path

            donor = model(os.path.join(directory, "donor.gguf"), 1.0, "words", "decoder")
            network = model(os.path.join(directory, "network.gguf"), 2.0)
            old = model(os.path.join(directory, "old.gguf"), 3.0)
            set_decoder_keys(old, old, 20, 0.25)
            target = os.path.join(directory, "out.gguf")
            for source in (network, old):
                copy_word_section(source, donor, target)
                metadata, tensors = read_gguf(target)
                keys = [key for key, *_ in metadata]
                self.assertEqual(sorted(k for k in keys if k.startswith(("ctc.lm.", "ctc.decoder."))),
                                 sorted(k for k, *_ in read_gguf(donor)[0] if k.startswith(("ctc.lm.", "ctc.decoder."))),
                                 "the donor's keys, each once, none of the source's left")
                self.assertEqual(len(keys), len(set(keys)))
                tensors = dict(tensors)
                np.testing.assert_array_equal(tensors["output.bias"], dict(read_gguf(source)[1])["output.bias"])
                np.testing.assert_array_equal(tensors["lm.bigram"], dict(read_gguf(donor)[1])["lm.bigram"])
            with self.assertRaisesRegex(ValueError, "no word section"):
                copy_word_section(donor, network, target)


if __name__ == "__main__":
    unittest.main()
