"""Everyday English text for training, the word model and the benchmark, in the model's alphabet.

Sources (all installed by Debian packages): prose from the documentation under /usr/share/doc
(README, NEWS, FAQ, *.txt, *.md, *.rst), the fortunes of the packages fortunes and fortunes-min
(/usr/share/games/fortunes) and man pages rendered to plain text. Each source sentence is
normalised to a-z, space and apostrophe: numbers, years, times, ordinals, amounts and common
symbols are written out as words, and a share of the sentences keeps its punctuation spoken as
people dictate it ("comma", "full stop", "question mark"). Generated sentences add numbers,
dates, times and names, and sentences of words drawn by their prose frequency break up the word
pairs of the old grammar.

Splits, by a stable hash of the normalised sentence:
  data/everyday_heldout.txt  held-out everyday sentences, for the benchmark only
  work/text/valid.txt        validation sentences for choosing checkpoints
  work/text/train.txt        training sentences (prose, fortunes, man pages, generated)
  work/text/lm.txt           text for the word model: the training prose (with longer and less
                             clean sentences too), spoken punctuation, and the generated numbers,
                             dates and names, without the random word sequences
  work/text/word_counts.tsv  word and count, counted on the prose, most frequent first
No training, validation or word-model line contains a held-out sentence, a sentence of
bench/everyday_sentences.txt, or a grammar validation or held-out sentence.

Usage: /usr/bin/python3 pipeline/text_corpus.py [--man-pages 1500] [--jobs 2]
"""
import argparse
import collections
import gzip
import hashlib
import os
import random
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
DICTIONARY = "/usr/share/dict/american-english"
DOC_ROOT = "/usr/share/doc"
FORTUNE_ROOT = "/usr/share/games/fortunes"
MAN_ROOT = "/usr/share/man/man1"
DOC_NAME = re.compile(r"^(README|NEWS|FAQ)|\.(txt|md|rst)(\.gz)?$", re.IGNORECASE)
ALLOWED = re.compile(r"^[a-z' ]+$")
WORD = re.compile(r"[a-z]+(?:'[a-z]+)*")

ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
        "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
ORDINAL_WORDS = {"one": "first", "two": "second", "three": "third", "five": "fifth", "eight": "eighth",
                 "nine": "ninth", "twelve": "twelfth"}
MONTHS = ["january", "february", "march", "april", "may", "june", "july", "august", "september",
          "october", "november", "december"]
DAYS = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"]
FIRST_NAMES = ["james", "mary", "robert", "patricia", "john", "jennifer", "michael", "linda", "david",
               "elizabeth", "william", "barbara", "richard", "susan", "joseph", "jessica", "thomas", "sarah",
               "charles", "karen", "daniel", "nancy", "matthew", "lisa", "anthony", "betty", "mark", "sandra",
               "paul", "ashley", "steven", "emily", "andrew", "donna", "kevin", "michelle", "brian", "carol",
               "george", "amanda", "edward", "melissa", "peter", "anna", "maria", "sophie", "oliver", "lucy",
               "henry", "grace", "jack", "emma", "omar", "priya", "chen", "fatima", "carlos", "ingrid"]
SURNAMES = ["smith", "johnson", "williams", "brown", "jones", "garcia", "miller", "davis", "wilson",
            "anderson", "taylor", "thomas", "moore", "martin", "jackson", "thompson", "white", "harris",
            "clark", "lewis", "walker", "hall", "young", "allen", "wright", "king", "scott", "green",
            "baker", "adams", "nelson", "hill", "campbell", "mitchell", "roberts", "carter", "phillips",
            "evans", "turner", "parker", "collins", "edwards", "stewart", "morris", "murphy", "cook"]
SYMBOLS = {"&": " and ", "%": " percent ", "@": " at ", "+": " plus ", "=": " equals "}
# List markers and headings at the start of a sentence: "o ", "* ", "- ", "(a) ", "2. ", "## ".
LEADING_MARKER = re.compile(r"^\s*(?:[o*\u2022-]\s+|\(?[a-z0-9]{1,2}[.)]\s+|#+\s*)+")
SPOKEN_PUNCTUATION = [(",", [" comma "]), (".", [" full stop ", " period "]), ("?", [" question mark "]),
                      ("!", [" exclamation mark "]), (":", [" colon "]), (";", [" semicolon "])]


def number_words(n):
    """A non-negative integer below 10**12 in words ("one hundred and five" is written without "and")."""
    if n < 20:
        return ONES[n]
    if n < 100:
        return TENS[n // 10] + ("" if n % 10 == 0 else " " + ONES[n % 10])
    if n < 1000:
        return ONES[n // 100] + " hundred" + ("" if n % 100 == 0 else " " + number_words(n % 100))
    for size, name in ((10 ** 9, "billion"), (10 ** 6, "million"), (1000, "thousand")):
        if n >= size:
            rest = n % size
            return number_words(n // size) + " " + name + ("" if rest == 0 else " " + number_words(rest))
    raise ValueError(n)


def ordinal_words(n):
    words = number_words(n).split()
    last = words[-1]
    if last in ORDINAL_WORDS:
        words[-1] = ORDINAL_WORDS[last]
    elif last.endswith("y"):
        words[-1] = last[:-1] + "ieth"
    else:
        words[-1] = last + "th"
    return " ".join(words)


def year_words(n):
    """Years as they are read: 1999 nineteen ninety nine, 2005 two thousand five, 2024 twenty twenty four."""
    if 2000 <= n <= 2009:
        return number_words(n)
    high, low = divmod(n, 100)
    if low == 0:
        return number_words(high) + " hundred"
    return number_words(high) + " " + ("oh " + ONES[low] if low < 10 else number_words(low))


def digits_words(text):
    return " ".join(ONES[int(d)] for d in text)


def _number(match):
    text = match.group(0)
    whole = int(text)
    if len(text) > 1 and text.startswith("0"):
        return " " + digits_words(text) + " "
    if len(text) > 12:
        return " " + digits_words(text) + " "
    return " " + number_words(whole) + " "


def normalise(text):
    """Text in the model's alphabet (a-z, space, apostrophe), or None when it cannot be spoken as is."""
    t = LEADING_MARKER.sub("", text)
    t = re.sub(r"#(\d)", r" number \1", t)
    t = t.replace("\u2019", "'").replace("\u2018", "'").replace("`", "'")
    t = re.sub(r"\$(\d+)(?:\.(\d\d))?", lambda m: f" {m.group(1)} dollars" + (f" {m.group(2)} cents" if m.group(2) else ""), t)
    t = re.sub(r"\b(\d{1,2}):(\d\d)\b", lambda m: " " + number_words(int(m.group(1))) + " "
               + ("o'clock" if m.group(2) == "00" else ("oh " + ONES[int(m.group(2))] if m.group(2)[0] == "0"
                                                        else number_words(int(m.group(2))))) + " ", t)
    t = re.sub(r"\b(1[1-9]\d\d|20\d\d)s\b", lambda m: " " + _plural(year_words(int(m.group(1)))) + " ", t)
    t = re.sub(r"\b(1[1-9]\d\d|20\d\d)\b", lambda m: " " + year_words(int(m.group(1))) + " ", t)
    t = re.sub(r"\b(\d+)(st|nd|rd|th)\b", lambda m: " " + ordinal_words(int(m.group(1))) + " ", t)
    t = re.sub(r"\b(\d+)\.(\d+)\b", lambda m: " " + number_words(int(m.group(1))) + " point " + digits_words(m.group(2)) + " ", t)
    t = re.sub(r"(\d),(\d\d\d)\b", r"\1\2", t)
    t = re.sub(r"\d+", _number, t)
    for symbol, words in SYMBOLS.items():
        t = t.replace(symbol, words)
    t = t.lower()
    t = re.sub(r"[\"(),.!?;:\[\]]", " ", t)
    t = re.sub(r"\s-+\s|--+", " ", t)
    t = re.sub(r"(?<=[a-z])-(?=[a-z])", " ", t)
    t = re.sub(r"(^|\s)'+|'+(\s|$)", " ", t)
    t = " ".join(t.split())
    if not t or not ALLOWED.match(t):
        return None
    return t


def _plural(words):
    head, _, last = words.rpartition(" ")
    last = last[:-1] + "ies" if last.endswith("y") else last + "s"
    return (head + " " + last).strip()


def spoken_punctuation(rng, text):
    """The sentence with its punctuation marks said as words, as in dictation."""
    t = text
    for mark, words in SPOKEN_PUNCTUATION:
        t = re.sub(re.escape(mark) + r"(?=\s|$)", lambda _: rng.choice(words), t)
    t = re.sub(r"\"(\w)", r" open quote \1", t)
    t = re.sub(r"(\w)\"", r"\1 close quote ", t)
    if rng.random() < 0.2:
        t += rng.choice([" new line", " new paragraph"])
    return t


def split_sentences(text):
    text = re.sub(r"\s+", " ", text)
    return [s.strip() for s in re.split(r"(?<=[.!?])\s+(?=[A-Z\"'])", text) if s.strip()]


def doc_texts(root):
    for directory, _, names in os.walk(root):
        for name in sorted(names):
            if not DOC_NAME.search(name):
                continue
            path = os.path.join(directory, name)
            try:
                opener = gzip.open if path.endswith(".gz") else open
                with opener(path, "rt", encoding="utf-8", errors="replace") as f:
                    text = f.read(2_000_000)
            except (OSError, EOFError):
                continue
            for paragraph in re.split(r"\n\s*\n", text):
                yield paragraph


def fortune_texts(root):
    if not os.path.isdir(root):
        return
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.isfile(path) or name.endswith(".dat") or os.path.islink(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for entry in f.read().split("\n%\n"):
                # Attribution lines ("-- Someone") are not part of what was said.
                yield "\n".join(line for line in entry.splitlines() if not line.strip().startswith("--"))


def _render_man(path):
    env = dict(os.environ, MANWIDTH="400", MAN_KEEP_FORMATTING="0", LC_ALL="C.UTF-8")
    try:
        out = subprocess.run(["man", "-l", "-P", "cat", path], capture_output=True, timeout=20, env=env)
    except subprocess.TimeoutExpired:
        return ""
    text = out.stdout.decode("utf-8", errors="replace")
    return re.sub(r".\x08", "", text)


def man_texts(root, count, jobs, seed, cache):
    if os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            yield from f.read().split("\n\n")
        return
    rendered = []
    names = sorted(n for n in os.listdir(root) if n.endswith(".gz")) if os.path.isdir(root) else []
    random.Random(seed).shuffle(names)
    with ThreadPoolExecutor(jobs) as pool:
        for text in pool.map(_render_man, [os.path.join(root, n) for n in names[:count]]):
            for paragraph in re.split(r"\n\s*\n", text):
                # Option lists and synopses are indented code-like lines; keep running text.
                lines = [line.strip() for line in paragraph.splitlines()]
                if sum(len(line) for line in lines) > 80:
                    rendered.append(" ".join(lines))
                    yield rendered[-1]
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    with open(cache, "w", encoding="utf-8") as f:
        f.write("\n\n".join(rendered))


def read_dictionary(path):
    words = set(ONES) | set(TENS) | {"hundred", "thousand", "million", "billion", "point", "percent"}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            w = line.strip().lower()
            if WORD.fullmatch(w):
                words.add(w)
    return words


def accept(raw, norm, dictionary, min_words=4, max_words=22, min_known=0.92):
    if norm is None:
        return False
    if re.search(r"[/\\=_<>{}|~*^]|\w\.\w|--\w", raw):
        return False
    words = norm.split()
    if not min_words <= len(words) <= max_words:
        return False
    return sum(w in dictionary for w in words) >= min_known * len(words)


def bucket(sentence):
    return int(hashlib.md5(sentence.encode("utf-8")).hexdigest()[:8], 16) % 1000


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


class Containment:
    """Finds lines that contain any of a set of protected sentences as a run of whole words."""

    def __init__(self, sentences):
        self.by_start = collections.defaultdict(list)
        for s in sentences:
            words = s.split()
            if words:
                self.by_start[words[0]].append(words)

    def contains(self, line):
        words = line.split()
        for i, w in enumerate(words):
            for protected in self.by_start.get(w, ()):
                if words[i:i + len(protected)] == protected:
                    return True
        return False


def protected_sentences():
    """Sentences that no training or word-model text may contain."""
    protected = []
    for path in (os.path.join(ROOT, "bench", "everyday_sentences.txt"), os.path.join(ROOT, "data", "valid_sentences.txt"),
                 os.path.join(ROOT, "data", "heldout_sentences.txt"), os.path.join(ROOT, "data", "everyday_heldout.txt")):
        for line in read_lines(path):
            norm = normalise(line)
            if norm:
                protected.append(norm)
    return protected


def generated_sentences(rng, counts, n):
    """Numbers, dates, times, amounts, names (templates) and sentences of words drawn by prose
    frequency, as (text, made from a template)."""
    words = [w for w, _ in counts]
    weights = [c for _, c in counts]
    out = []
    for _ in range(n):
        kind = rng.random()
        name = rng.choice(FIRST_NAMES) + (" " + rng.choice(SURNAMES) if rng.random() < 0.5 else "")
        if kind < 0.15:
            day = rng.randint(1, 28)
            raw = rng.choice([f"The meeting with {name} moved to {rng.choice(MONTHS)} {ordinal_words(day)}",
                              f"{name} was born on the {ordinal_words(day)} of {rng.choice(MONTHS)} {rng.randint(1930, 2024)}",
                              f"Please send it by {rng.choice(DAYS)} at {rng.randint(1, 12)}:{rng.choice(['00', '15', '30', '45', '05'])}",
                              f"On {rng.choice(DAYS)} {rng.choice(MONTHS)} {ordinal_words(day)} we start at {rng.randint(1, 12)} o'clock"])
        elif kind < 0.3:
            raw = rng.choice([f"It costs ${rng.randint(1, 999)}.{rng.randint(10, 99)} plus tax",
                              f"Call {name} on {rng.randint(100, 999)} {rng.randint(1000, 9999):04d}",
                              f"We sold {rng.randint(2, 99999)} copies and {rng.randint(2, 99)}% came back",
                              f"Room {rng.randint(1, 999)} is on the {ordinal_words(rng.randint(1, 40))} floor",
                              f"The total is {rng.randint(1, 9999999)} and the rest is {rng.randint(0, 999)}.{rng.randint(0, 9)}"])
        elif kind < 0.45:
            other = rng.choice(FIRST_NAMES)
            raw = rng.choice([f"{name} asked {other} to call back tomorrow", f"Thanks {name}, see you next week",
                              f"Dear {name}, I hope you are well", f"{name} and {other} will join us later",
                              f"Could you tell {name} that the report is late?"])
        else:
            raw = " ".join(rng.choices(words, weights=weights, k=rng.randint(3, 12)))
        norm = normalise(raw)
        if norm:
            out.append((norm, kind < 0.45))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "work", "text"))
    parser.add_argument("--man-pages", type=int, default=1500)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--heldout", type=int, default=200, help="held-out everyday sentences kept")
    parser.add_argument("--valid", type=int, default=300)
    parser.add_argument("--generated", type=int, default=30000)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    dictionary = read_dictionary(DICTIONARY)
    sources = [("doc", doc_texts(DOC_ROOT)), ("fortune", fortune_texts(FORTUNE_ROOT)),
               ("man", man_texts(MAN_ROOT, args.man_pages, args.jobs, args.seed, os.path.join(args.out, "man_pages.txt")))]
    prose, raw_of, seen, loose = [], {}, set(), []
    for name, paragraphs in sources:
        before = len(prose)
        for paragraph in paragraphs:
            for raw in split_sentences(paragraph):
                norm = normalise(raw)
                if norm in seen or not accept(raw, norm, dictionary):
                    # Good enough for word statistics, not for speaking.
                    if norm not in seen and accept(raw, norm, dictionary, 3, 60, 0.8):
                        seen.add(norm)
                        loose.append(norm)
                    continue
                seen.add(norm)
                prose.append(norm)
                raw_of[norm] = raw
        print(f"{name}: {len(prose) - before} sentences", file=sys.stderr, flush=True)

    heldout_path = os.path.join(ROOT, "data", "everyday_heldout.txt")
    if not os.path.exists(heldout_path):
        # Made once; later runs keep the committed list so the benchmark stays comparable.
        heldout = [s for s in prose if bucket(s) < 3 and len(s.split()) <= 16][: args.heldout]
        with open(heldout_path, "w", encoding="utf-8") as f:
            f.write("\n".join(heldout) + "\n")
    guard = Containment(protected_sentences())
    valid = [s for s in prose if 3 <= bucket(s) < 6 and not guard.contains(s)][: args.valid]
    valid_set = set(valid)
    train = [s for s in prose if s not in valid_set and bucket(s) >= 6 and not guard.contains(s)]
    print(f"prose: {len(prose)}, training {len(train)}, validation {len(valid)}, word model only {len(loose)}",
          file=sys.stderr)

    counts = collections.Counter(w for s in train for w in s.split())
    ranked = counts.most_common()
    spoken = []
    for s in train:
        if rng.random() < 0.08 and re.search(r"[,.?!;:]", raw_of[s]):
            norm = normalise(spoken_punctuation(rng, raw_of[s]))
            if norm and not guard.contains(norm):
                spoken.append(norm)
    generated = [(s, template) for s, template in generated_sentences(rng, [(w, c) for w, c in ranked if c >= 3],
                                                                        args.generated) if not guard.contains(s)]
    loose = [s for s in loose if bucket(s) >= 6 and not guard.contains(s)]
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "word_counts.tsv"), "w", encoding="utf-8") as f:
        f.writelines(f"{w}\t{c}\n" for w, c in ranked)
    with open(os.path.join(args.out, "lm.txt"), "w", encoding="utf-8") as f:
        f.writelines(s + "\n" for s in train + loose + spoken + [g for g, template in generated if template])
    everything = train + spoken + [g for g, _ in generated]
    rng.shuffle(everything)
    with open(os.path.join(args.out, "train.txt"), "w", encoding="utf-8") as f:
        f.writelines(s + "\n" for s in everything)
    with open(os.path.join(args.out, "valid.txt"), "w", encoding="utf-8") as f:
        f.writelines(s + "\n" for s in valid)
    print(f"training lines {len(everything)} (spoken punctuation {len(spoken)}, generated {len(generated)}), "
          f"words {len(ranked)}", file=sys.stderr)


if __name__ == "__main__":
    main()
