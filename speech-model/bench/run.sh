#!/usr/bin/env bash
# Accuracy and speed of the shipped speech model on held-out sentences (never used in training):
# each sentence is synthesised with espeak-ng (voices, speeds and pitches taken in turn),
# converted to 16 kHz mono 16-bit with sox (without dither, so every run hears the same samples) and transcribed by the worker on one core:
#   zelvar-asr-mac transcribe-file --engine gguf --model-dir speech-model/model speech.wav
# Prints the character and word error rates and the real-time factor (audio seconds per CPU
# second). Usage: speech-model/bench/run.sh [sentence count (default 100)] [build dir]
# MODEL_DIR=dir runs another model.gguf (e.g. one with a word section) on the same clips;
# BENCH_CPU=n runs the worker on core n (default 0).
# SENTENCES=file reads other sentences (bench/everyday_sentences.txt: everyday English outside
# the training grammar, written for this benchmark and used by no model or word list).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
count="${1:-100}"
build="${2:-$root/build}"
worker="$build/bin/zelvar-asr-mac"
model_dir="${MODEL_DIR:-$root/speech-model/model}"
sentences="${SENTENCES:-$root/speech-model/data/heldout_sentences.txt}"

for tool in espeak-ng sox /usr/bin/time taskset python3; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x "$worker" ]] || { echo "worker not built: $worker" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
voices=(en-us en-gb+f3 en-us+m3 en-gb-scotland en-029+f2 en-gb-x-rp+m5 en-us-nyc+klatt en-gb+f4)
results="$work/results.tsv"
: > "$results"

n=0
while IFS= read -r sentence && (( n < count )); do
  [[ -n "$sentence" ]] || continue
  voice="${voices[n % ${#voices[@]}]}"
  speed=$((140 + (n * 17) % 70))
  pitch=$((30 + (n * 13) % 40))
  espeak-ng -v "$voice" -s "$speed" -p "$pitch" -w "$work/raw.wav" "$sentence"
  sox -V1 -D "$work/raw.wav" -r 16000 -b 16 -c 1 -e signed "$work/speech.wav"
  json="$(taskset -c "${BENCH_CPU:-0}" /usr/bin/time -o "$work/cpu" -f "%U %S" \
    "$worker" transcribe-file --engine gguf --model-dir "$model_dir" "$work/speech.wav")"
  printf '%s\t%s\t%s\t%s\n' "$sentence" "$voice/$speed/$pitch" "$(cat "$work/cpu")" "$json" >> "$results"
  n=$((n + 1))
done < "$sentences"

python3 "$here/score.py" "$results"
