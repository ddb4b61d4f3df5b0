#!/usr/bin/env bash
# The main job end to end, on the simulated world and on sample data made on the spot:
#   1. a recording file is checked by the recorder's offline validation;
#   2. the echo-cancellation worker cleans a spoken echo scene;
#   3. the addon uploads the recording to a loopback stand-in of the service and asks its status;
#   4. the speech worker transcribes a spoken sentence with the shipped model;
#   5. the menu-bar item is driven by the host protocol and a scenario, rendering its states.
# Everything it makes is left in $ZELVAR_DEMO_DIR (default /tmp/zelvar-demo).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
echo "demo: building (a first run compiles everything: about 5 minutes on 8 cores, 20 or more on 2;"
echo "      later runs rebuild only what changed)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)"

out="${ZELVAR_DEMO_DIR:-/tmp/zelvar-demo}"
rm -rf "$out"
mkdir -p "$out"
step() { printf '\n== %s\n' "$*"; }
say() { printf '=> %s\n' "$*"; }

step "1. recorder: offline validation of a recording"
build/bin/zelvar-m4a-fixture "$out/meeting.m4a" system:12.0625
record="$(build/bin/zelvar-audio-mac --validate "$out/meeting.m4a")"
echo "$record"
build/bin/zelvar-m4a-fixture "$out/two-track.m4a" system:3,microphone:3
set +e
refusal="$(build/bin/zelvar-audio-mac --validate "$out/two-track.m4a")"
refused=$?
set -e
echo "$refusal"
duration_ms="$(printf '%s' "$record" | python3 -c 'import json,sys; print(json.load(sys.stdin)["durationMilliseconds"])')"
say "A one-track recording of 12.06 s validated as one AAC stream of $duration_ms ms; a" \
  "two-track file, not yet mixed down, was refused as expected (exit $refused)."

step "2. echo-cancellation worker on a spoken echo scene"
mkdir -p "$out/echo"
aec-worker/bench/run.sh build "$out/echo" | tee "$out/echo/figures.txt"
# The first figure line is our canceller, the last SpeexDSP's with its residual suppressor.
read -r ours_erle ours_near <<<"$(grep ' ERLE ' "$out/echo/figures.txt" | head -1 | sed -E 's/.*ERLE +([-+0-9.]+) dB +near-end in double talk +([-+0-9.]+) dB.*/\1 \2/')"
read -r speex_erle speex_near <<<"$(grep ' ERLE ' "$out/echo/figures.txt" | tail -1 | sed -E 's/.*ERLE +([-+0-9.]+) dB +near-end in double talk +([-+0-9.]+) dB.*/\1 \2/')"
say "Our worker reduced the echo by $ours_erle dB where only the far end spoke (SpeexDSP with its" \
  "residual suppressor: $speex_erle dB), and changed the near-end talker's level by $ours_near dB" \
  "while both spoke (SpeexDSP: $speex_near dB; closer to 0 dB is better). Listen to mic.wav and" \
  "out.wav in $out/echo."

step "3. upload addon against a loopback service"
node core/demo/upload_demo.js "$out/meeting.m4a"

step "4. speech worker"
model_dir=speech-model/model
if [ -f "$model_dir/model.gguf" ]; then
  # A sentence held out of the model's training.
  sentence="$(sed -n 2p speech-model/data/heldout_sentences.txt)"
  espeak-ng -v en-us -s 150 -w "$out/speech-raw.wav" "$sentence"
  # No dither: the same sentence always gives the same samples, and so the same transcript.
  sox -q -D "$out/speech-raw.wav" -r 16000 -c 1 -b 16 "$out/speech.wav"
  result="$(build/bin/zelvar-asr-mac transcribe-file --engine gguf --model-dir "$model_dir" "$out/speech.wav")"
  echo "$result"
  SENTENCE="$sentence" RESULT="$result" python3 - <<'PY'
import json, os
said = os.environ["SENTENCE"]
heard = json.loads(os.environ["RESULT"])["text"]
def words(t):
    return "".join(c.lower() if c.isalnum() or c == "'" else " " for c in t).split()
a, b = words(said), words(heard)
d = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
for i in range(len(a) + 1):
    for j in range(len(b) + 1):
        d[i][j] = i + j if i == 0 or j == 0 else min(d[i-1][j] + 1, d[i][j-1] + 1, d[i-1][j-1] + (a[i-1] != b[j-1]))
print(f"spoken:      {said}")
print(f"transcribed: {heard.strip()}")
print(f"=> The speech worker transcribed the sentence with {d[len(a)][len(b)]} word error(s) in {len(a)} words.")
PY
else
  echo "no shipped model in $model_dir"
fi

step "5. menu-bar item driven by the host and a scenario"
mkdir -p "$out/menubar"
while IFS= read -r line; do printf '%s\n' "$line"; sleep 0.6; done < scenarios/menubar-demo.host.jsonl |
  ZELVAR_SIM_SCENARIO=scenarios/menubar-demo.json ZELVAR_SIM_JOURNAL="$out/menubar/journal.jsonl" \
    build/bin/zelvar-menubar-mac scenarios/menubar-glyph.png
say "The menu-bar item rendered $(ls "$out/menubar"/*.png | wc -l) states as PNG files in" \
  "$out/menubar; journal.jsonl there lists what it showed and which menu items were clicked."

printf '\ndemo: done; files in %s\n' "$out"
