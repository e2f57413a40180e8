#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Measures how intelligible English voices are: speaks the held-out sentences of
# tools/intelligibility_text.py with each system, decodes the audio with pocketsphinx and
# prints the word error rate, closed-set (a grammar of those sentences plus 200
# distractors) and unrestricted (the full English language model).
#
#   tools/intelligibility.sh [-s "0.8 1.0 1.5"] [-j JOBS] [VOICE.onnx ...]
#
# Systems: eSpeak NG, Festival (HTS slt) and flite (slt) speaking for themselves, the tone
# voice of the build, and each VOICE.onnx at each length scale, through build/cli/brimlark
# (or $BRIMLARK). Needs scripts/setup-train.sh and a build. Takes a few minutes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
brimlark=${BRIMLARK:-$here/build/cli/brimlark}
tone_voice=${TONE_VOICE:-$here/build/voices/demo/demo.onnx}
python=/usr/bin/python3
model=/usr/share/pocketsphinx/model/en-us
scales="0.8 1.0 1.5"
jobs=4

usage() { sed -n '3,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "s:j:h" opt; do
    case $opt in
        s) scales=$OPTARG ;;
        j) jobs=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))

for tool in pocketsphinx_batch sox espeak-ng text2wave flite; do
    command -v "$tool" >/dev/null || { echo "intelligibility: $tool is missing: run scripts/setup-train.sh" >&2; exit 1; }
done
[ -d "$model/en-us" ] || { echo "intelligibility: no pocketsphinx model in $model" >&2; exit 1; }
[ -x "$brimlark" ] || { echo "intelligibility: no $brimlark: build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" "$here/tools/intelligibility_text.py" sentences >"$work/ref.txt"
"$python" "$here/tools/intelligibility_text.py" grammar "$model/cmudict-en-us.dict" "$work/sentences.gram"
count=$(wc -l <"$work/ref.txt")

# Each system writes $work/<name>/NNNN.wav, one per sentence, in order.
speak_external() {
    local name=$1 n=0 line out
    mkdir -p "$work/$name"
    while IFS= read -r line; do
        n=$((n + 1))
        out=$(printf '%s/%s/%04d.wav' "$work" "$name" "$n")
        case $name in
            espeak-ng) espeak-ng -v en-us -w "$out" "$line" ;;
            festival-slt) printf '%s\n' "$line" | text2wave -eval "(voice_cmu_us_slt_arctic_hts)" -o "$out" ;;
            flite-slt) flite -voice slt -t "$line" -o "$out" ;;
        esac
    done <"$work/ref.txt"
}

speak_voice() {
    local name=$1 voice=$2 length_scale=$3
    mkdir -p "$work/$name"
    "$python" - "$work/ref.txt" "$length_scale" "$work/$name" >"$work/$name.jsonl" <<'EOF'
import json, sys
length_scale = float(sys.argv[2])
for n, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
    print(json.dumps({"text": line.strip(), "length_scale": length_scale,
                      "output": f"{sys.argv[3]}/{n:04d}.wav"}))
EOF
    "$brimlark" say -q -m "$voice" --batch "$work/$name.jsonl" --output-dir "$work/$name" >/dev/null 2>"$work/$name.log" \
        || { echo "intelligibility: $name failed:" >&2; cat "$work/$name.log" >&2; return 1; }
}

# 16 kHz mono for the recogniser, then both decodes; prints "name closed unrestricted".
decode() {
    local name=$1 dir=$work/$1 f base
    mkdir -p "$dir/16k"
    : >"$dir/ctl"
    for f in "$dir"/[0-9]*.wav; do
        base=$(basename "$f" .wav)
        # -D: no dither from sox, whose random noise would make two runs differ; the
        # recogniser adds its own, seeded, so that digital silence does not upset it.
        sox -D "$f" -r 16000 -c 1 -b 16 "$dir/16k/$base.wav" 2>/dev/null
        printf '%s\n' "$base" >>"$dir/ctl"
    done
    local common=(-adcin yes -adchdr 44 -cepdir "$dir/16k" -cepext .wav -ctl "$dir/ctl"
                  -hmm "$model/en-us" -dict "$model/cmudict-en-us.dict" -logfn /dev/null
                  -dither yes -seed 1)
    pocketsphinx_batch "${common[@]}" -jsgf "$work/sentences.gram" -hyp "$dir/closed.hyp" >/dev/null 2>&1
    pocketsphinx_batch "${common[@]}" -lm "$model/en-us.lm.bin" -hyp "$dir/open.hyp" >/dev/null 2>&1
    local kind closed open
    for kind in closed open; do
        # "words (NNNN score)" -> the words, in sentence order; a missing line is empty.
        "$python" - "$dir/$kind.hyp" "$count" >"$dir/$kind.txt" <<'EOF'
import re, sys
hyps = {}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"(.*)\((\d+)(?: [-\d]+)?\)\s*$", line)
    if m:
        hyps[int(m.group(2))] = m.group(1).strip()
for n in range(1, int(sys.argv[2]) + 1):
    print(hyps.get(n, ""))
EOF
    done
    closed=$("$python" "$here/tools/intelligibility_text.py" wer "$work/ref.txt" "$dir/closed.txt")
    open=$("$python" "$here/tools/intelligibility_text.py" wer "$work/ref.txt" "$dir/open.txt")
    printf '%s %s %s\n' "$name" "$closed" "$open" >"$dir/result"
}

run_limited() {
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    "$@" &
}

systems=()
for name in espeak-ng festival-slt flite-slt; do
    systems+=("$name")
    run_limited speak_external "$name"
done
if [ -f "$tone_voice" ]; then
    systems+=(tone)
    run_limited speak_voice tone "$tone_voice" 1.0
fi
for voice in "$@"; do
    for scale in $scales; do
        name="$(basename "$voice" .onnx)@$scale"
        systems+=("$name")
        run_limited speak_voice "$name" "$voice" "$scale"
    done
done
wait
for name in "${systems[@]}"; do run_limited decode "$name"; done
wait

printf '%d held-out sentences; word error rate (%%)\n\n' "$count"
printf '| %-24s | %10s | %12s |\n' "System" "Closed set" "Unrestricted"
printf '|%s|%s|%s|\n' "--------------------------" "------------" "--------------"
for name in "${systems[@]}"; do
    if [ -f "$work/$name/result" ]; then
        read -r _ closed open <"$work/$name/result"
        printf '| %-24s | %10s | %12s |\n' "$name" "$closed" "$open"
    else
        printf '| %-24s | %10s | %12s |\n' "$name" "failed" "failed"
    fi
done
