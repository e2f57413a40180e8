#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The sentences of the intelligibility test, its grammar, and the word error rate.

Usage: intelligibility_text.py sentences            the held-out sentences, one a line
       intelligibility_text.py grammar DICT OUT     a JSGF grammar: those + distractors
       intelligibility_text.py wer REF HYP          word error rate (%) of HYP against REF

The held-out sentences are never used for training (train_voice.py leaves them out). The
distractors are sentences of the same kind taken from the training text, so that a closed
set is not a matter of telling thirty sentences apart by their length.
"""
import random
import re
import sys

HELD_OUT = [
    "Hello world.",
    "The quick brown fox jumps over the lazy dog.",
    "Please call me back after lunch.",
    "The weather will be cold and windy tomorrow.",
    "She bought three apples and a loaf of bread.",
    "Turn left at the next traffic light.",
    "My brother plays the guitar every evening.",
    "We missed the last train home.",
    "The meeting starts at nine in the morning.",
    "Could you open the window a little?",
    "The children are playing in the garden.",
    "He forgot his keys on the kitchen table.",
    "This road leads to the old harbor.",
    "The library closes early on Sundays.",
    "A cup of hot tea would be lovely.",
    "The river flows slowly past the village.",
    "Our neighbors have a big black dog.",
    "Write your name at the top of the page.",
    "The doctor will see you in ten minutes.",
    "I like to walk along the beach at sunset.",
    "The price of fuel went up again.",
    "Put the milk back in the fridge.",
    "They painted the fence bright green.",
    "The plane landed safely in the storm.",
    "Her phone rang during the concert.",
    "We need more chairs for the party.",
    "The shop on the corner sells fresh fish.",
    "He read the letter twice before answering.",
    "Snow covered the hills all winter.",
    "Thank you for coming to see us today.",
]

WORD = re.compile(r"[a-z']+")


def words(text):
    return WORD.findall(text.lower().replace("-", " "))


def load_dictionary(path):
    known = set()
    with open(path, encoding="utf-8", errors="ignore") as f:
        for line in f:
            if line.strip():
                known.add(re.sub(r"\(\d+\)$", "", line.split()[0]))
    return known


def distractors(known, count=200):
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    import teachers
    held = {" ".join(words(s)) for s in HELD_OUT}
    pool = [s for s in teachers.corpus_sentences(exclude=HELD_OUT, max_words=12)
            if all(w in known for w in words(s)) and " ".join(words(s)) not in held]
    random.Random(7).shuffle(pool)
    return pool[:count]


def grammar(dictionary, out):
    known = load_dictionary(dictionary)
    for s in HELD_OUT:
        missing = [w for w in words(s) if w not in known]
        if missing:
            raise SystemExit(f"held-out words missing from the dictionary: {missing}")
    lines = sorted({" ".join(words(s)) for s in HELD_OUT + distractors(known)})
    with open(out, "w", encoding="utf-8") as f:
        f.write("#JSGF V1.0;\ngrammar sentences;\npublic <sentence> = (\n    ")
        f.write("\n  | ".join(lines))
        f.write("\n);\n")


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
    return row[len(b)]


def wer(ref_path, hyp_path):
    """Both files hold one sentence a line, in the same order."""
    with open(ref_path, encoding="utf-8") as f:
        refs = [words(line) for line in f]
    with open(hyp_path, encoding="utf-8") as f:
        hyps = [words(line) for line in f]
    hyps += [[]] * (len(refs) - len(hyps))
    errors = sum(edit_distance(r, h) for r, h in zip(refs, hyps))
    total = sum(len(r) for r in refs)
    return 100.0 * errors / max(total, 1)


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "sentences":
        print("\n".join(HELD_OUT))
    elif len(sys.argv) == 4 and sys.argv[1] == "grammar":
        grammar(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "wer":
        print(f"{wer(sys.argv[2], sys.argv[3]):.1f}")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
