#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The sentences of the intelligibility test, its grammar, and the word error rate.

Usage: intelligibility_text.py sentences [SET]      held-out sentences (short, prose), one a line
       intelligibility_text.py grammar DICT OUT     a JSGF grammar: all of them + distractors
       intelligibility_text.py wer REF HYP          word error rate (%) of HYP against REF
       intelligibility_text.py speak TEACHER DIR    TEACHER speaks standard input's lines
                                                    into DIR/0001.wav, ... (teachers.py)

The held-out sentences are never used for training (train_voice.py leaves them out): short
ones, and sentences of ordinary prose, whose length and clauses are what a reader meets.
The distractors are sentences of the same kind taken from the training text, so that a
closed set is not a matter of telling the sentences apart by their length.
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

PROSE = [
    "When the rain finally stopped, the farmers went back to the fields and began to count "
    "what the storm had taken from them.",
    "My grandmother kept every letter she ever received in a wooden box under her bed, tied "
    "together with pieces of old ribbon.",
    "The new bridge will open next spring, and the city hopes it will cut the morning "
    "traffic by almost half.",
    "He waited at the station for more than an hour before someone told him that the last "
    "train had been cancelled.",
    "Most of the students had never seen the ocean, so the teacher arranged a trip to the "
    "coast at the end of the year.",
    "If you leave the bread in the oven for too long, the outside turns hard while the "
    "middle stays soft.",
    "The small museum on the hill holds a collection of maps that show how the town has "
    "changed over two hundred years.",
    "She opened the door slowly, listened for a moment, and then stepped into the dark "
    "hallway without a sound.",
    "Doctors say that a short walk after dinner can help you sleep better and keep your "
    "heart healthy.",
    "The company announced on Monday that it would build a second factory near the river "
    "and hire four hundred workers.",
    "After the concert the musicians stayed behind to talk with the audience and sign copies "
    "of their latest record.",
    "We planted tomatoes, beans and a few rows of corn, but the birds ate most of the seeds "
    "before they could grow.",
    "Nobody in the village could remember a winter as cold as the one that froze the lake "
    "from shore to shore.",
    "The report found that children who read at home every day do better at school than "
    "those who do not.",
    "On clear nights you can see thousands of stars from the top of the mountain, far away "
    "from the lights of the city.",
    "The old man sold fresh fruit from a cart on the corner, and he always gave the "
    "children an extra apple.",
    "Because the road was closed for repairs, we had to drive through the forest and "
    "arrived late for the wedding.",
    "The young engineer spent three weeks testing the machine before she was sure that it "
    "was safe to use.",
    "Every summer the family rented the same house by the lake and spent long afternoons "
    "swimming and fishing.",
    "The library has started lending tools and kitchen equipment as well as books, and the "
    "idea has been very popular.",
]

SETS = {"short": HELD_OUT, "prose": PROSE}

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
    held = {" ".join(words(s)) for s in HELD_OUT + PROSE}
    pool = [s for s in teachers.corpus_sentences(exclude=HELD_OUT + PROSE, max_words=12)
            if all(w in known for w in words(s)) and " ".join(words(s)) not in held]
    random.Random(7).shuffle(pool)
    return pool[:count]


def grammar(dictionary, out):
    known = load_dictionary(dictionary)
    for s in HELD_OUT + PROSE:
        missing = [w for w in words(s) if w not in known]
        if missing:
            raise SystemExit(f"held-out words missing from the dictionary: {missing}")
    lines = sorted({" ".join(words(s)) for s in HELD_OUT + PROSE + distractors(known)})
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


def speak(name, out_dir):
    """A teacher of teachers.py speaks each line of standard input, as it would for
    training, into out_dir/0001.wav, ..."""
    import os
    import tempfile
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import teachers
    lines = [line.strip() for line in sys.stdin if line.strip()]
    with tempfile.TemporaryDirectory() as tmp:
        teachers.teacher(name).speak(lines, tmp)
        for n in range(len(lines)):
            os.replace(f"{tmp}/{n}.wav", f"{out_dir}/{n + 1:04d}.wav")


def main():
    if len(sys.argv) in (2, 3) and sys.argv[1] == "sentences":
        chosen = sys.argv[2:] or list(SETS)
        if any(c not in SETS for c in chosen):
            raise SystemExit(f"sets: {', '.join(SETS)}")
        print("\n".join(s for c in chosen for s in SETS[c]))
    elif len(sys.argv) == 4 and sys.argv[1] == "speak":
        speak(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "grammar":
        grammar(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "wer":
        print(f"{wer(sys.argv[2], sys.argv[3]):.1f}")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
