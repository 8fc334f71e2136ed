"""Word error rate: the word-level edit distance between a reference and
what the model heard, divided by the reference's length. Callers bring
their own word lists, since what counts as the same word (case, accents,
hyphens) depends on the recording's text."""


def error_rate(reference, hypothesis):
    """Substitutions, insertions and deletions that turn the word list
    `hypothesis` into `reference`, per word of `reference`."""
    row = list(range(len(hypothesis) + 1))
    for i, word in enumerate(reference, 1):
        previous, row[0] = row[0], i
        for j, other in enumerate(hypothesis, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1,
                                           previous + (word != other))
    return row[-1] / len(reference)
