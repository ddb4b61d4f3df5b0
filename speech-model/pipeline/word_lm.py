"""Builds a lexicon and a back-off word bigram model from text and writes them into a copy of a
model file (the engine's optional word section, see transcribe-engine/README.md).

Text: the training prose that text_corpus.py writes to work/text/lm.txt (documentation under
/usr/share/doc, fortunes and man pages, normalised, numbers written out), the system word list
(/usr/share/dict/american-english, package wamerican) as the filter of real words, and the
project's training sentences and grammar word lists. The held-out and validation sentences are
never read, and a prose line that contains one (or a sentence of bench/everyday_sentences.txt)
is dropped.

Lexicon: every word of the training sentences and grammar lists, then the system word list's
lower-case words, the words the prose uses at least --min-prose-count times and common first
names and surnames, most frequent in the prose first, up to --max-words (default: all of them). Unigrams: counts plus --add-k,
normalised. Bigrams: absolute discounting (--discount) of the counts of word pairs within a
sentence, the text start counting as a history; pairs seen fewer than --min-bigram times are
left to the back-off, whose weight makes each history's distribution sum to 1. With
--min-trigram N, trigrams too: per context of two words the counts of the words after it,
discounted by --trigram-discount and interpolated with the bigram model; triples seen fewer than
N times are left to the context's back-off (see build_trigrams).

Mixture: that model is then mixed with a general English trigram model (--general-model, the one
of Debian's pocketsphinx-en-us), --mix-weight for ours and the rest for it, over both vocabularies
(lm_mix.mix); --mix-weight 1 leaves it out.

Usage:
  /usr/bin/python3 pipeline/word_lm.py model/model.gguf out.gguf [--weight 0.7] [--bonus 2]
      [--min-bigram 1] [--min-trigram 2] [--mix-weight 0.7]
"""
import argparse
import collections
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gguf_reader import read_gguf  # noqa: E402
from gguf_writer import GgufWriter  # noqa: E402
from lm_mix import BackoffModel, from_trie, mix  # noqa: E402
from text_corpus import FIRST_NAMES, SURNAMES, WORD, Containment, protected_sentences  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DICTIONARY = "/usr/share/dict/american-english"
# The general English trigram model of Debian's pocketsphinx-en-us, mixed into the word model.
GENERAL_MODEL = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin"
# Decoder settings written with the word section, chosen by decoder_settings.py on validation clips.
PAUSE_FRAMES = 16
MIN_WORD_CONFIDENCE = 0.0
MIN_TEXT_CONFIDENCE = 0.5


def grammar_sentences():
    """The training sentences and the grammar's word lists (each list entry as a sentence)."""
    with open(os.path.join(ROOT, "data", "train_sentences.txt"), encoding="utf-8") as f:
        for line in f:
            yield line.strip()
    with open(os.path.join(ROOT, "data", "words.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(("#", "[")):
                continue
            for entry in line.split(","):
                yield entry.strip()


def read_dictionary(path):
    words = set()
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            word = line.strip()
            if word and word == word.lower() and WORD.fullmatch(word):
                words.add(word)
    return words


def lexicon_runs(sentences, index):
    """The sentences (lists of words) as runs of lexicon ids: a word outside the lexicon ends a
    run and the next word starts a new one, as a text would."""
    for sentence in sentences:
        run = []
        for word in sentence:
            i = index.get(word)
            if i is None:
                if run:
                    yield run
                run = []
            else:
                run.append(i)
        if run:
            yield run


def build(sentences_grammar, sentences_prose, dictionary, max_words, add_k, discount, min_bigram):
    grammar = [s.split() for s in sentences_grammar if s]
    prose = [s.split() for s in sentences_prose if s]
    counts = collections.Counter(w for s in grammar + prose for w in s)

    required = sorted({w for s in grammar for w in s})
    chosen = set(required)
    for word in sorted(dictionary, key=lambda w: (-counts[w], w)):
        if len(chosen) >= max_words:
            break
        chosen.add(word)
    words = sorted(chosen)
    index = {w: i for i, w in enumerate(words)}
    start = len(words)

    total = sum(counts[w] for w in words) + add_k * len(words)
    unigram = np.array([(counts[w] + add_k) / total for w in words])

    pairs = collections.Counter()
    for run in lexicon_runs(grammar + prose, index):
        for history, i in zip([start] + run, run):
            pairs[(history, i)] += 1
    history_count = collections.Counter()
    history_types = collections.Counter()
    for (h, _), c in pairs.items():
        history_count[h] += c
        history_types[h] += 1

    kept = sorted((h, w, c) for (h, w), c in pairs.items() if c >= min_bigram)
    rows = []
    kept_mass = collections.defaultdict(float)
    kept_unigram = collections.defaultdict(float)
    for h, w, c in kept:
        p = (c - discount) / history_count[h]
        rows.append((h, w, math.log(p)))
        kept_mass[h] += p
        kept_unigram[h] += unigram[w]
    backoff = np.zeros(len(words) + 1)
    for h in range(len(words) + 1):
        if h in kept_mass:
            backoff[h] = math.log((1.0 - kept_mass[h]) / (1.0 - kept_unigram[h]))
    return words, np.log(unigram), backoff, rows


def build_trigrams(sentences, words, log_unigram, log_backoff, bigram_rows, discount, min_count):
    """Back-off trigrams over the bigram model `build` made: per context (h1, h2) the counts of the
    words after it, absolutely discounted and interpolated with the bigram model's P(word | h2)
    (the engine's rule: the bigram when listed, else back-off times unigram); triples seen fewer
    than `min_count` times are left to the context's back-off, whose weight makes each context's
    distribution sum to 1. The context (start, start) is left out: at the text's first word the
    trigram would repeat the bigram after the start. Returns the rows (h1, h2, word, ln P),
    ascending, and the contexts' rows (h1, h2, ln back-off), ascending."""
    index = {w: i for i, w in enumerate(words)}
    start = len(words)
    counts = collections.Counter()
    for run in lexicon_runs([s.split() for s in sentences], index):
        for h1, h2, i in zip([start] + run, run, run[1:]):
            counts[(h1, h2, i)] += 1
    bigram = {(h, w): p for h, w, p in bigram_rows}
    total = collections.Counter()
    types = collections.Counter()
    for (h1, h2, _), c in counts.items():
        total[(h1, h2)] += c
        types[(h1, h2)] += 1
    rows = []
    kept_mass = collections.defaultdict(float)
    kept_lower = collections.defaultdict(float)
    for (h1, h2, w), c in sorted(counts.items()):
        if c < min_count:
            continue
        n = total[(h1, h2)]
        lower = bigram.get((h2, w))
        lower = math.exp(log_backoff[h2] + log_unigram[w] if lower is None else lower)
        p = (c - discount) / n + discount * types[(h1, h2)] / n * lower
        rows.append((h1, h2, w, math.log(p)))
        kept_mass[(h1, h2)] += p
        kept_lower[(h1, h2)] += lower
    contexts = [(h1, h2, math.log((1.0 - kept_mass[(h1, h2)]) / (1.0 - kept_lower[(h1, h2)])))
                for h1, h2 in sorted(kept_mass)]
    return rows, contexts


def copy_without(source, key_prefix, tensor_prefix=None):
    """A writer holding a model file's keys and tensors less those whose names start with the
    prefixes (a prefix or a tuple of them; the writer sets general.alignment itself)."""
    metadata, tensors = read_gguf(source)
    w = GgufWriter()
    for key, kind, value, element_kind in metadata:
        if key == "general.alignment" or key.startswith(key_prefix):
            continue
        w.add_value(key, kind, value, element_kind)
    for name, array in tensors:
        if tensor_prefix is None or not name.startswith(tensor_prefix):
            w.add_tensor(name, array)
    return w


# The word section's search settings: name -> (key, the writer's method for its type).
SEARCH_SETTINGS = {"weight": ("ctc.lm.weight", "add_f32"), "bonus": ("ctc.lm.word_bonus", "add_f32"),
                   "beam": ("ctc.lm.beam", "add_u32")}


def add_search_settings(w, settings):
    """Writes the search settings named in `settings`, always in the same order."""
    for name, (key, method) in SEARCH_SETTINGS.items():
        if name in settings:
            getattr(w, method)(key, settings[name])


def add_word_section(source, target, words, log_unigram, log_backoff, rows, weight, bonus, beam,
                     trigrams=(), contexts=()):
    w = copy_without(source, "ctc.lm.", "lm.")
    w.add_string("ctc.lm.words", "\n".join(words))
    add_search_settings(w, {"weight": weight, "bonus": bonus, "beam": beam})
    unigram = np.zeros((len(words) + 1, 2), dtype=np.float32)
    unigram[:-1, 0] = log_unigram
    unigram[:, 1] = log_backoff
    w.add_tensor("lm.unigram", unigram)
    if rows:
        w.add_tensor("lm.bigram", np.array(rows, dtype=np.float32).reshape(-1, 3))
    if trigrams:
        w.add_tensor("lm.trigram", np.array(trigrams, dtype=np.float32).reshape(-1, 4))
        w.add_tensor("lm.trigram_backoff", np.array(contexts, dtype=np.float32).reshape(-1, 3))
    w.write(target)


def set_decoder_keys(source, target, pause_frames, min_word_confidence, min_text_confidence=0.0, lm=None):
    """Copies a model file with the decoder settings (transcribe-engine/README.md) replaced;
    0 leaves a setting out, which switches it off. `lm` maps some of "weight", "bonus" and
    "beam" to new values of the word section's search settings (the file must have one)."""
    lm = lm or {}
    w = copy_without(source, ("ctc.decoder.",) + tuple(SEARCH_SETTINGS[name][0] for name in lm))
    add_search_settings(w, lm)
    if pause_frames:
        w.add_u32("ctc.decoder.pause_frames", pause_frames)
    if min_word_confidence:
        w.add_f32("ctc.decoder.min_word_confidence", min_word_confidence)
    if min_text_confidence:
        w.add_f32("ctc.decoder.min_text_confidence", min_text_confidence)
    w.write(target)


def copy_word_section(source, donor, target):
    """Copies a model file with its word section and decoder settings replaced by another file's
    (a new network keeps the word model and search it is compared with)."""
    prefixes = ("ctc.lm.", "ctc.decoder.")
    w = copy_without(source, prefixes, "lm.")
    metadata, tensors = read_gguf(donor)
    if not any(key == "ctc.lm.words" for key, *_ in metadata):
        raise ValueError(f"{donor} has no word section")
    for key, kind, value, element_kind in metadata:
        if key.startswith(prefixes):
            w.add_value(key, kind, value, element_kind)
    for name, array in tensors:
        if name.startswith("lm."):
            w.add_tensor(name, array)
    w.write(target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", help="model file to copy")
    parser.add_argument("target", help="model file to write")
    parser.add_argument("--from", dest="donor", metavar="MODEL",
                        help="copy this model file's word section and decoder settings instead of building them")
    parser.add_argument("--max-words", type=int, default=100000)
    parser.add_argument("--add-k", type=float, default=0.5)
    parser.add_argument("--discount", type=float, default=0.7)
    parser.add_argument("--min-bigram", type=int, default=1)
    parser.add_argument("--min-trigram", type=int, default=2,
                        help="word triples seen this many times are listed (0: no trigrams)")
    parser.add_argument("--trigram-discount", type=float, default=0.8)
    parser.add_argument("--weight", type=float, default=0.7, help="language model weight")
    parser.add_argument("--bonus", type=float, default=2.0, help="word insertion bonus")
    parser.add_argument("--beam", type=int, default=192)
    parser.add_argument("--pause-frames", type=int, default=PAUSE_FRAMES,
                        help="blank frames in a row that end a word (0: off); see decoder_settings.py")
    parser.add_argument("--min-word-confidence", type=float, default=MIN_WORD_CONFIDENCE,
                        help="words of lower acoustic confidence are dropped (0: off)")
    parser.add_argument("--min-text-confidence", type=float, default=MIN_TEXT_CONFIDENCE,
                        help="texts whose words have a lower mean confidence are dropped whole (0: off)")
    parser.add_argument("--text", default=os.path.join(ROOT, "work", "text", "lm.txt"),
                        help="prose written by text_corpus.py")
    parser.add_argument("--dictionary", default=DICTIONARY)
    parser.add_argument("--min-prose-count", type=int, default=5,
                        help="words outside the word list enter the lexicon from this many uses in the prose")
    parser.add_argument("--general-model", default=GENERAL_MODEL,
                        help="general English trigram model (trie format) mixed into the word model")
    parser.add_argument("--mix-weight", type=float, default=0.7,
                        help="weight of the model built here in the mixture (1: no mixing)")
    parser.add_argument("--mix-min-bigram", type=float, default=-8.0,
                        help="ln P below which a bigram only the general model lists is left to the back-off")
    parser.add_argument("--mix-min-trigram", type=float, default=-7.0,
                        help="ln P below which a trigram only the general model lists is left to the back-off")
    args = parser.parse_args()
    if args.donor:
        try:
            copy_word_section(args.source, args.donor, args.target)
        except ValueError as e:
            sys.exit(str(e))
        return
    if not 0.0 < args.mix_weight <= 1.0:
        sys.exit("--mix-weight must be in (0, 1]")
    if args.mix_weight < 1.0 and not os.path.exists(args.general_model):
        sys.exit(f"{args.general_model} is missing: run scripts/setup.sh --training (or --mix-weight 1)")

    dictionary = read_dictionary(args.dictionary)
    if not os.path.exists(args.text):
        sys.exit(f"{args.text} is missing: run pipeline/text_corpus.py first")
    guard = Containment(protected_sentences())
    with open(args.text, encoding="utf-8") as f:
        prose = [line.strip() for line in f if line.strip() and not guard.contains(line.strip())]
    # Names and other words the word list lacks but the prose uses often can be written too.
    frequent = collections.Counter(w for line in prose for w in line.split())
    dictionary |= {w for w, c in frequent.items() if c >= args.min_prose_count and WORD.fullmatch(w)}
    dictionary |= set(FIRST_NAMES) | set(SURNAMES)
    grammar = list(grammar_sentences())
    words, log_unigram, log_backoff, rows = build(
        grammar, prose, dictionary, args.max_words, args.add_k, args.discount, args.min_bigram)
    trigrams, contexts = [], []
    if args.min_trigram:
        trigrams, contexts = build_trigrams(grammar + prose, words, log_unigram, log_backoff, rows,
                                            args.trigram_discount, args.min_trigram)
    if args.mix_weight < 1.0:
        own = BackoffModel.from_rows(words, log_unigram, log_backoff, rows, trigrams, contexts)
        mixed = mix(own, from_trie(args.general_model), args.mix_weight, args.mix_min_bigram,
                    args.mix_min_trigram)
        words, log_unigram, log_backoff = mixed.words, mixed.unigram, mixed.backoff1
        rows, trigrams, contexts = mixed.tables()
    add_word_section(args.source, args.target, words, log_unigram, log_backoff, rows,
                     args.weight, args.bonus, args.beam, trigrams, contexts)
    set_decoder_keys(args.target, args.target, args.pause_frames, args.min_word_confidence,
                     args.min_text_confidence)
    print(f"{len(prose)} prose sentences, {len(words)} words, {len(rows)} bigrams, "
          f"{len(trigrams)} trigrams -> {args.target}")


if __name__ == "__main__":
    main()
