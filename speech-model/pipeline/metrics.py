"""Character and word error rates (edit distance over reference length)."""


def edit_distance(a, b):
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def normalise(text):
    return " ".join(text.lower().split())


def error_counts(reference, hypothesis):
    """(character edits, reference characters, word edits, reference words)."""
    ref, hyp = normalise(reference), normalise(hypothesis)
    return (edit_distance(ref, hyp), len(ref), edit_distance(ref.split(), hyp.split()), len(ref.split()))
