"""Sentence generation from the word lists in data/words.txt with a small grammar.

Run as a script to (re)write data/train_sentences.txt, data/heldout_sentences.txt (for the
benchmark) and data/valid_sentences.txt (for choosing checkpoints); no two lists share a sentence.
"""
import os
import random
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")

# Multi-word entries in these classes are kept whole.
PHRASE_CLASSES = {"time", "place"}

TEMPLATES = [
    "{name} {verb_past} the {noun} {time}",
    "{name} {verb_past} the {adjective} {noun} {place}",
    "we need to {verb} the {noun} {time}",
    "can you {verb} the {noun_plural} {time}",
    "please {verb} the {adjective} {noun} {place}",
    "the {noun} is {adjective} {time}",
    "the {noun_plural} are {adverb} {adjective}",
    "i think the {noun} is {adverb} {adjective}",
    "{name} said the {noun} will be ready {time}",
    "did {name} {verb} the {noun} {time}",
    "let's {verb} the {noun_plural} {time}",
    "don't {verb} the {adjective} {noun} {place}",
    "it's {adverb} {adjective} {place}",
    "we'll {verb} the {noun} with {name} {time}",
    "{name} and {name} are {verb_ing} the {noun_plural} {place}",
    "i'm {verb_ing} the {adjective} {noun} for {name}",
    "the {adjective} {noun} was {verb_past} {time}",
    "where is the {noun} that {name} {verb_past}",
    "why did the {noun_plural} {verb} so {adverb}",
    "{name} will {verb} the {noun_plural} {time} and {verb} the {noun}",
    "there are {adjective} {noun_plural} {place}",
    "my {noun} is {adjective} but the {noun} is {adjective}",
    "who can {verb} the {adjective} {noun_plural}",
    "the team {adverb} {verb_past} the {noun}",
    "{name} has {adjective} {noun_plural} for the {noun}",
]

ALLOWED = re.compile(r"^[a-z' ]+$")


def load_words(path=os.path.join(DATA, "words.txt")):
    classes = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = line.strip("[]")
                classes[current] = []
                continue
            classes[current].extend([line] if current in PHRASE_CLASSES else line.split())
    for name in PHRASE_CLASSES:
        classes[name] = [p.strip() for p in " ".join(classes[name]).split(",") if p.strip()]
    return classes


def sentence(rng, words):
    template = rng.choice(TEMPLATES)
    out = re.sub(r"\{(\w+)\}", lambda m: rng.choice(words[m.group(1)]), template)
    return " ".join(out.split())


def generate(seed, count, words, exclude=()):
    rng = random.Random(seed)
    seen = set(exclude)
    result = []
    while len(result) < count:
        s = sentence(rng, words)
        if s in seen:
            continue
        assert ALLOWED.match(s), s
        seen.add(s)
        result.append(s)
    return result


def main():
    words = load_words()
    heldout = generate(20261217, 200, words)
    train = generate(7, 12000, words, exclude=heldout)
    valid = generate(99, 100, words, exclude=heldout + train)
    assert not set(train) & set(heldout)
    for name, items in (("heldout_sentences.txt", heldout), ("train_sentences.txt", train),
                        ("valid_sentences.txt", valid)):
        with open(os.path.join(DATA, name), "w", encoding="utf-8") as f:
            f.write("\n".join(items) + "\n")
    print(f"{len(train)} training and {len(heldout)} held-out sentences", file=sys.stderr)


if __name__ == "__main__":
    main()
