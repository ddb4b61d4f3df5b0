"""Back-off word models as tables, built by word_lm.py or read from a trie model file, and
their static mixture: one back-off model whose every listed probability is the weighted sum of
the two models' probabilities (each by its own back-off rule) and whose back-off weights make
each history's distribution sum to 1 again, in the engine's rule (transcribe-engine/README.md).

Only words the engine can spell enter (a-z and inner apostrophes); a trie file's sentence start
becomes the text start, its sentence end and unknown word are left out.
"""
import math

import numpy as np

from text_corpus import WORD


class BackoffModel:
    """`words` the vocabulary (id = index, len(words) the text start), `unigram` ln P(word),
    `backoff1` ln back-off per history (the text start last), `bigram` {(h, w): ln P},
    `trigram` {(h1, h2, w): ln P}, `backoff2` {(h1, h2): ln back-off}."""

    def __init__(self, words, unigram, backoff1, bigram, trigram=None, backoff2=None):
        self.words = list(words)
        self.unigram = np.asarray(unigram, dtype=np.float64)
        self.backoff1 = np.asarray(backoff1, dtype=np.float64)
        self.bigram = bigram
        self.trigram = trigram or {}
        self.backoff2 = backoff2 or {}

    @classmethod
    def from_rows(cls, words, unigram, backoff1, bigrams, trigrams=(), contexts=()):
        """A model from the rows `tables` gives (and word_lm.build and build_trigrams make)."""
        return cls(words, unigram, backoff1, {(h, w): p for h, w, p in bigrams},
                   {(h1, h2, w): p for h1, h2, w, p in trigrams}, {(h1, h2): b for h1, h2, b in contexts})

    @property
    def start(self):
        return len(self.words)

    def ln_bigram(self, h, w):
        p = self.bigram.get((h, w))
        return self.backoff1[h] + self.unigram[w] if p is None else p

    def ln_trigram(self, h1, h2, w):
        p = self.trigram.get((h1, h2, w))
        if p is not None:
            return p
        return self.backoff2.get((h1, h2), 0.0) + self.ln_bigram(h2, w)

    def tables(self):
        """Rows for the model file: bigrams (h, w, ln P), trigrams (h1, h2, w, ln P) and contexts
        (h1, h2, ln back-off), each ascending."""
        bigrams = [(h, w, p) for (h, w), p in sorted(self.bigram.items())]
        trigrams = [(h1, h2, w, p) for (h1, h2, w), p in sorted(self.trigram.items())]
        contexts = [(h1, h2, b) for (h1, h2), b in sorted(self.backoff2.items())]
        return bigrams, trigrams, contexts


def _bits(max_value):
    return int(max_value).bit_length()


class _BitFields:
    """Fixed-width records packed in a little-endian bit stream: record i starts at bit i * width."""

    def __init__(self, data, width):
        self.data = np.concatenate([np.frombuffer(data, dtype=np.uint8), np.zeros(8, np.uint8)])
        self.width = width

    def read(self, records, offset, length):
        bit = np.asarray(records, dtype=np.int64) * self.width + offset
        byte = bit >> 3
        word = np.zeros(len(byte), dtype=np.uint64)
        for k in range(4):
            word |= self.data[byte + k].astype(np.uint64) << np.uint64(8 * k)
        return ((word >> (bit & 7).astype(np.uint64)) & np.uint64((1 << length) - 1)).astype(np.int64)


TRIE_MAGIC = b"Trie Language Model"
TRIE_LN_UNIT = math.log(1.0001)  # the files' probabilities are logarithms to the base 1.0001
QUANT_BITS = 16


def read_trie(path):
    """A back-off trigram model in the binary trie format of the CMU Sphinx tools (the English model
    of Debian's pocketsphinx-en-us). Returns (words, unigram, bigrams, trigrams) with natural-log
    values over the file's whole vocabulary (sentence markers included): `unigram` rows
    (ln P, ln back-off) per word, `bigrams` rows (h, w, ln P, ln back-off of the context h w) and
    `trigrams` rows (h1, h2, w, ln P), ids into `words`.

    Layout (all little-endian): the magic text, the order (one byte, 3 here) and the n-gram counts
    (uint32 each); a uint32 and the quantisation tables, 2^16 floats each (bigram probabilities, bigram
    back-offs, trigram probabilities); per word and one more, (f32 ln P, f32 ln back-off,
    u32 first bigram); the bigram records and then the trigram records, each level a bit stream
    padded to whole bytes plus 8; the words' texts, a uint32 byte count and NUL-terminated texts.
    The levels are keyed by the predicted word: the bigrams of word w are the records
    [first(w), first(w + 1)), each (history word, back-off code, probability code, first trigram);
    a bigram's trigrams the records up to the next bigram's first, each (earliest word,
    probability code)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(TRIE_MAGIC):
        raise ValueError(f"{path}: not a trie language model")
    pos = len(TRIE_MAGIC)
    order = data[pos]
    pos += 1
    if order != 3:
        raise ValueError(f"{path}: order {order}, only trigram models are read")
    counts = np.frombuffer(data, dtype="<u4", count=3, offset=pos).astype(np.int64)
    pos += 12 + 4
    tables = np.frombuffer(data, dtype="<f4", count=3 << QUANT_BITS, offset=pos)
    pos += tables.nbytes
    bigram_p_table, bigram_bo_table, trigram_p_table = tables.astype(np.float64).reshape(3, 1 << QUANT_BITS)
    uni = np.frombuffer(data, dtype=[("p", "<f4"), ("bo", "<f4"), ("next", "<u4")],
                        count=counts[0] + 1, offset=pos)
    pos += uni.nbytes
    word_bits = _bits(counts[0])
    mid_width = word_bits + 2 * QUANT_BITS + _bits(counts[2])
    mid_size = ((1 + counts[1]) * mid_width + 7) // 8 + 8
    long_width = word_bits + QUANT_BITS
    long_size = ((1 + counts[2]) * long_width + 7) // 8 + 8
    mid = _BitFields(data[pos:pos + mid_size], mid_width)
    pos += mid_size
    longest = _BitFields(data[pos:pos + long_size], long_width)
    pos += long_size
    size = int(np.frombuffer(data, dtype="<u4", count=1, offset=pos)[0])
    pos += 4
    words = data[pos:pos + size].decode("utf-8", errors="replace").split("\0")[:counts[0]]
    if len(words) != counts[0]:
        raise ValueError(f"{path}: {len(words)} word texts for {counts[0]} unigrams")

    unigram = np.stack([uni["p"][:-1], uni["bo"][:-1]], axis=1).astype(np.float64) * TRIE_LN_UNIT
    first = uni["next"].astype(np.int64)
    n2 = int(first[-1])
    ptr = np.arange(n2 + 1)
    w2 = np.searchsorted(first, ptr[:-1], side="right") - 1
    h2 = mid.read(ptr[:-1], 0, word_bits)
    bo2 = bigram_bo_table[mid.read(ptr[:-1], word_bits, QUANT_BITS)] * TRIE_LN_UNIT
    p2 = bigram_p_table[mid.read(ptr[:-1], word_bits + QUANT_BITS, QUANT_BITS)] * TRIE_LN_UNIT
    next3 = mid.read(ptr, word_bits + 2 * QUANT_BITS, _bits(counts[2]))
    n3 = int(next3[-1])
    ptr3 = np.arange(n3)
    parent = np.searchsorted(next3, ptr3, side="right") - 1
    h1 = longest.read(ptr3, 0, word_bits)
    p3 = trigram_p_table[longest.read(ptr3, word_bits, QUANT_BITS)] * TRIE_LN_UNIT
    bigrams = np.stack([h2, w2, p2, bo2], axis=1)
    trigrams = np.stack([h1, h2[parent], w2[parent], p3], axis=1)
    return words, unigram, bigrams, trigrams


def from_trie(path):
    """read_trie's model as a BackoffModel over the words the engine can spell: the sentence start
    becomes the text start; the sentence end, the unknown word and n-grams with a word left out
    are dropped."""
    all_words, unigram, bigrams, trigrams = read_trie(path)
    words = sorted({w for w in all_words if WORD.fullmatch(w)})
    index = {w: i for i, w in enumerate(words)}
    start = len(words)
    index["<s>"] = start
    ids = np.array([index.get(w, -1) for w in all_words])
    kept = ids >= 0
    ln_unigram = np.full(start, -np.inf)
    backoff1 = np.zeros(start + 1)
    own = kept & (ids < start)
    ln_unigram[ids[own]] = unigram[own, 0]
    backoff1[ids[kept]] = unigram[kept, 1]

    h, w = ids[bigrams[:, 0].astype(np.int64)], ids[bigrams[:, 1].astype(np.int64)]
    ok = (h >= 0) & (w >= 0) & (w < start)
    bigram = dict(zip(zip(h[ok].tolist(), w[ok].tolist()), bigrams[ok, 2].tolist()))
    a = ids[trigrams[:, 0].astype(np.int64)]
    b = ids[trigrams[:, 1].astype(np.int64)]
    c = ids[trigrams[:, 2].astype(np.int64)]
    ok3 = (a >= 0) & (b >= 0) & (b < start) & (c >= 0) & (c < start)
    trigram = dict(zip(zip(a[ok3].tolist(), b[ok3].tolist(), c[ok3].tolist()), trigrams[ok3, 3].tolist()))
    # A context's back-off matters only where trigrams follow it.
    contexts = set(zip(a[ok3].tolist(), b[ok3].tolist()))
    backoff2 = {k: v for k, v in zip(zip(h[ok].tolist(), w[ok].tolist()), bigrams[ok, 3].tolist())
                if k in contexts and v != 0.0}
    return BackoffModel(words, ln_unigram, backoff1, bigram, trigram, backoff2)


def _remap(model, index):
    """The model's ids in a larger vocabulary (`index` word -> id, the text start len(index))."""
    start = len(index)
    ids = np.array([index[w] for w in model.words] + [start])
    bigram = {(int(ids[h]), int(ids[w])): p for (h, w), p in model.bigram.items()}
    trigram = {(int(ids[a]), int(ids[b]), int(ids[w])): p for (a, b, w), p in model.trigram.items()}
    backoff2 = {(int(ids[a]), int(ids[b])): p for (a, b), p in model.backoff2.items()}
    unigram = np.full(start, -np.inf)
    unigram[ids[:-1]] = model.unigram
    backoff1 = np.zeros(start + 1)
    backoff1[ids] = model.backoff1
    return BackoffModel(sorted(index, key=index.get), unigram, backoff1, bigram, trigram, backoff2)


def _ln_backoff(listed_mass, lower_mass):
    """ln of the weight that gives the unlisted words the mass the listed ones leave."""
    left = max(1.0 - listed_mass, 1e-9)
    return math.log(left / max(1.0 - lower_mass, 1e-9))


def mix(a, b, weight, min_ln_bigram=-math.inf, min_ln_trigram=-math.inf):
    """The static mixture weight * a + (1 - weight) * b over the union of both vocabularies and of
    their listed n-grams. An n-gram listed only by b is kept when its mixed ln probability is at
    least `min_ln_bigram` / `min_ln_trigram` (a prunes nothing of a's)."""
    words = sorted(set(a.words) | set(b.words))
    index = {w: i for i, w in enumerate(words)}
    a, b = _remap(a, index), _remap(b, index)
    la, lb = math.log(weight), math.log(1.0 - weight)
    unigram = np.logaddexp(a.unigram + la, b.unigram + lb)
    unigram -= np.logaddexp.reduce(unigram)
    p_unigram = np.exp(unigram)

    bigram = {}
    for key in a.bigram.keys() | b.bigram.keys():
        h, w = key
        p = np.logaddexp(a.ln_bigram(h, w) + la, b.ln_bigram(h, w) + lb)
        if key in a.bigram or p >= min_ln_bigram:
            bigram[key] = float(p)
    listed = np.zeros(len(words) + 1)
    lower = np.zeros(len(words) + 1)
    for (h, w), p in bigram.items():
        listed[h] += math.exp(p)
        lower[h] += p_unigram[w]
    backoff1 = np.array([_ln_backoff(listed[h], lower[h]) if listed[h] else 0.0
                         for h in range(len(words) + 1)])
    mixed = BackoffModel(words, unigram, backoff1, bigram)

    trigram = {}
    for key in a.trigram.keys() | b.trigram.keys():
        h1, h2, w = key
        p = np.logaddexp(a.ln_trigram(h1, h2, w) + la, b.ln_trigram(h1, h2, w) + lb)
        if key in a.trigram or p >= min_ln_trigram:
            trigram[key] = float(p)
    listed2, lower2 = {}, {}
    for (h1, h2, w), p in trigram.items():
        listed2[(h1, h2)] = listed2.get((h1, h2), 0.0) + math.exp(p)
        lower2[(h1, h2)] = lower2.get((h1, h2), 0.0) + math.exp(mixed.ln_bigram(h2, w))
    mixed.trigram = trigram
    mixed.backoff2 = {k: _ln_backoff(listed2[k], lower2[k]) for k in listed2}
    return mixed
