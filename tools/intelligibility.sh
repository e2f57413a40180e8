#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Measures how intelligible English voices are, each beside its teacher in the same run:
# speaks the held-out sentences of tools/intelligibility_text.py (30 short ones and 20 of
# ordinary prose) with each system, resamples them to 16 kHz as sox does by default (with
# its dither, as recorded audio would be), decodes them with pocketsphinx and prints word
# error rates, closed-set (a grammar of the sentences plus 200 distractors) and open (the
# full English language model), averaged over RUNS runs (each with its own dither and
# recogniser seed), with the lowest and highest run.
#
#   tools/intelligibility.sh [-s "0.8 1.0 1.5"] [-r RUNS] [-j JOBS] [-t TEACHER]
#                            [-e TEACHER]... [VOICE.onnx[:SPEAKER] ...]
#
# Systems: eSpeak NG speaking for itself, each voice's teacher speaking for itself (the
# voice's "teachers" in its configuration, or -t, slt by default: a teacher of
# tools/teachers.py), each -e TEACHER as well (slt-x1.5: slt with its durations 1.5 times
# longer), the tone voice of the build, and each VOICE.onnx (or one speaker of it) at each
# length scale through build/cli/brimlark (or $BRIMLARK). RUNS is 3 by default. Needs
# scripts/setup-train.sh and a build. Takes a few minutes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
brimlark=${BRIMLARK:-$here/build/cli/brimlark}
tone_voice=${TONE_VOICE:-$here/build/voices/demo/demo.onnx}
python=/usr/bin/python3
text=$here/tools/intelligibility_text.py
model=/usr/share/pocketsphinx/model/en-us
scales="0.8 1.0 1.5"
runs=3
jobs=4
default_teacher=slt

extra_teachers=()

usage() { sed -n '3,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "s:r:j:t:e:h" opt; do
    case $opt in
        s) scales=$OPTARG ;;
        r) runs=$OPTARG ;;
        j) jobs=$OPTARG ;;
        t) default_teacher=$OPTARG ;;
        e) extra_teachers+=("$OPTARG") ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "intelligibility: -r takes a number of runs, not '$runs'" >&2; exit 2; }

for tool in pocketsphinx_batch sox espeak-ng festival flite; do
    command -v "$tool" >/dev/null || { echo "intelligibility: $tool is missing: run scripts/setup-train.sh" >&2; exit 1; }
done
[ -d "$model/en-us" ] || { echo "intelligibility: no pocketsphinx model in $model" >&2; exit 1; }
[ -x "$brimlark" ] || { echo "intelligibility: no $brimlark: build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$text" sentences short >"$work/short.txt"
"$python" "$text" sentences prose >"$work/prose.txt"
cat "$work/short.txt" "$work/prose.txt" >"$work/ref.txt"
"$python" "$text" grammar "$model/cmudict-en-us.dict" "$work/sentences.gram"
count=$(wc -l <"$work/ref.txt")

# The teacher of a voice (or of one of its speakers), from its configuration.
teacher_of() {
    "$python" - "$1" "$2" "$default_teacher" <<'EOF'
import json, sys
config = json.load(open(sys.argv[1] + ".json", encoding="utf-8"))
teachers = config.get("teachers", {})
speaker = sys.argv[2] or next(iter(teachers), "")
print(teachers.get(speaker, sys.argv[3]))
EOF
}

# Each system writes $work/<name>/NNNN.wav, one per sentence, in order.
speak_espeak() {
    local name=$1 n=0 line
    mkdir -p "$work/$name"
    while IFS= read -r line; do
        n=$((n + 1))
        espeak-ng -v en-us -w "$(printf '%s/%s/%04d.wav' "$work" "$name" "$n")" "$line"
    done <"$work/ref.txt"
}

speak_teacher() {
    mkdir -p "$work/$1"
    "$python" "$text" speak "${1#teacher-}" "$work/$1" <"$work/ref.txt"
}

speak_voice() {
    local name=$1 voice=$2 speaker=$3 length_scale=$4
    mkdir -p "$work/$name"
    # Outputs are names inside --output-dir, as the command requires.
    "$python" - "$work/ref.txt" "$length_scale" "$speaker" >"$work/$name.jsonl" <<'EOF'
import json, sys
length_scale = float(sys.argv[2])
for n, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
    job = {"text": line.strip(), "length_scale": length_scale, "output": f"{n:04d}.wav"}
    if sys.argv[3]:
        job["speaker"] = sys.argv[3]
    print(json.dumps(job))
EOF
    "$brimlark" say -q -m "$voice" --batch "$work/$name.jsonl" --output-dir "$work/$name" >/dev/null 2>"$work/$name.log" \
        || { echo "intelligibility: $name failed:" >&2; cat "$work/$name.log" >&2; return 1; }
}

# One run for one system: 16 kHz with sox's default dither, then both decodes with the
# run's seed; appends "name run kind set wer" lines to the system's results.
decode() {
    local name=$1 run=$2 dir=$work/$1/run$2 f base
    mkdir -p "$dir/16k"
    : >"$dir/ctl"
    for f in "$work/$name"/[0-9]*.wav; do
        base=$(basename "$f" .wav)
        sox "$f" -r 16000 -c 1 -b 16 "$dir/16k/$base.wav" 2>/dev/null
        printf '%s\n' "$base" >>"$dir/ctl"
    done
    local common=(-adcin yes -adchdr 44 -cepdir "$dir/16k" -cepext .wav -ctl "$dir/ctl"
                  -hmm "$model/en-us" -dict "$model/cmudict-en-us.dict" -logfn /dev/null
                  -dither yes -seed "$run")
    pocketsphinx_batch "${common[@]}" -jsgf "$work/sentences.gram" -hyp "$dir/closed.hyp" >/dev/null 2>&1
    pocketsphinx_batch "${common[@]}" -lm "$model/en-us.lm.bin" -hyp "$dir/open.hyp" >/dev/null 2>&1
    local kind set
    for kind in closed open; do
        # "words (NNNN score)" -> the words, in sentence order; a missing line is empty.
        "$python" - "$dir/$kind.hyp" "$count" "$(wc -l <"$work/short.txt")" "$dir/$kind" <<'EOF'
import re, sys
hyps = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"(.*)\((\d+)(?: [-\d]+)?\)\s*$", line)
    if m:
        hyps[int(m.group(2))] = m.group(1).strip()
lines = [hyps.get(n, "") for n in range(1, int(sys.argv[2]) + 1)]
short = int(sys.argv[3])
open(sys.argv[4] + ".short.txt", "w").write("".join(l + "\n" for l in lines[:short]))
open(sys.argv[4] + ".prose.txt", "w").write("".join(l + "\n" for l in lines[short:]))
EOF
        for set in short prose; do
            printf '%s %s %s %s %s\n' "$name" "$run" "$kind" "$set" \
                "$("$python" "$text" wer "$work/$set.txt" "$dir/$kind.$set.txt")" >"$dir/$kind.$set.result"
        done
    done
}

run_limited() {
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    "$@" &
}

systems=(espeak-ng)
declare -A teacher_for=()
voice_names=()
voice_args=()
for arg in "$@"; do
    voice=${arg%%:*}
    speaker=""
    [ "$arg" != "$voice" ] && speaker=${arg#*:}
    [ -f "$voice" ] && [ -f "$voice.json" ] || { echo "intelligibility: no voice $voice (with $voice.json)" >&2; exit 2; }
    teacher=$(teacher_of "$voice" "$speaker")
    base="$(basename "$voice" .onnx)${speaker:+:$speaker}"
    for scale in $scales; do
        voice_names+=("$base@$scale")
        voice_args+=("$voice|$speaker|$scale")
        teacher_for["$base@$scale"]=teacher-$teacher
    done
done
teachers=$( (printf '%s\n' "${teacher_for[@]:-teacher-$default_teacher}"
             for t in "${extra_teachers[@]}"; do printf 'teacher-%s\n' "$t"; done) | sort -u)
run_limited speak_espeak espeak-ng
for t in $teachers; do
    systems+=("$t")
    run_limited speak_teacher "$t"
done
if [ -f "$tone_voice" ]; then
    systems+=(tone)
    run_limited speak_voice tone "$tone_voice" "" 1.0
fi
for n in "${!voice_names[@]}"; do
    IFS='|' read -r voice speaker scale <<<"${voice_args[$n]}"
    systems+=("${voice_names[$n]}")
    run_limited speak_voice "${voice_names[$n]}" "$voice" "$speaker" "$scale"
done
wait
for name in "${systems[@]}"; do
    for run in $(seq 1 "$runs"); do run_limited decode "$name" "$run"; done
done
wait

for name in "${systems[@]}"; do
    cat "$work/$name"/run*/*.result 2>/dev/null || true
    printf 'teacher %s %s\n' "$name" "${teacher_for[$name]:-}"
done >"$work/results"
"$python" - "$work/results" "$runs" "$(wc -l <"$work/short.txt")" "$(wc -l <"$work/prose.txt")" <<'EOF'
import collections, statistics, sys
figures = collections.defaultdict(list)
order, teacher = [], {}
for line in open(sys.argv[1]):
    parts = line.split()
    if parts[0] == "teacher":
        order.append(parts[1])
        teacher[parts[1]] = parts[2] if len(parts) > 2 else ""
        continue
    name, _, kind, part, wer = parts
    figures[name, kind, part].append(float(wer))

def cell(name, kind, part):
    values = figures.get((name, kind, part))
    if not values:
        return "failed"
    mean = statistics.mean(values)
    return f"{mean:.1f} ({min(values):.1f}-{max(values):.1f})"

def mean(name, kind, part):
    values = figures.get((name, kind, part))
    return statistics.mean(values) if values else None

print(f"{sys.argv[3]} short and {sys.argv[4]} prose held-out sentences; word error rate (%), "
      f"mean (lowest-highest) of {sys.argv[2]} runs, each with sox's dither and its own seed\n")
head = ["System", "Short closed", "Short open", "Prose closed", "Prose open", "Teacher",
        "Teacher prose open", "÷ teacher"]
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---" for _ in head) + "|")
for name in order:
    t = teacher[name]
    ratio = ""
    if t and mean(name, "open", "prose") is not None and mean(t, "open", "prose"):
        ratio = f"{mean(name, 'open', 'prose') / mean(t, 'open', 'prose'):.2f}"
    row = [name, cell(name, "closed", "short"), cell(name, "open", "short"),
           cell(name, "closed", "prose"), cell(name, "open", "prose"), t,
           cell(t, "open", "prose") if t else "", ratio]
    print("| " + " | ".join(row) + " |")
# Each voice at another length scale against itself at 1.0, on the prose.
lines = []
for name in order:
    base, _, scale = name.rpartition("@")
    if base and scale != "1.0" and mean(f"{base}@1.0", "open", "prose"):
        here_ = mean(name, "open", "prose")
        if here_ is not None:
            lines.append(f"{name}: prose open ÷ its own at 1.0 = {here_ / mean(base + '@1.0', 'open', 'prose'):.2f}")
if lines:
    print("\n" + "\n".join(lines))
EOF
