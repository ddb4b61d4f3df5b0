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
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

out="${ZELVAR_DEMO_DIR:-/tmp/zelvar-demo}"
rm -rf "$out"
mkdir -p "$out"
step() { printf '\n== %s\n' "$*"; }

step "1. recorder: offline validation of a recording"
build/bin/zelvar-m4a-fixture "$out/meeting.m4a" system:12.0625
build/bin/zelvar-audio-mac --validate "$out/meeting.m4a"
build/bin/zelvar-m4a-fixture "$out/two-track.m4a" system:3,microphone:3
set +e
build/bin/zelvar-audio-mac --validate "$out/two-track.m4a"
echo "(a two-track file is refused: exit $?)"
set -e

step "2. echo-cancellation worker on a spoken echo scene"
aec-worker/bench/run.sh build "$out/echo"

step "3. upload addon against a loopback service"
node core/demo/upload_demo.js "$out/meeting.m4a"

step "4. speech worker"
model_dir=speech-model/model
if [ -f "$model_dir/model.gguf" ]; then
  # A sentence held out of the model's training.
  sentence="$(sed -n 2p speech-model/data/heldout_sentences.txt)"
  espeak-ng -v en-us -s 150 -w "$out/speech-raw.wav" "$sentence"
  sox -q "$out/speech-raw.wav" -r 16000 -c 1 -b 16 "$out/speech.wav"
  echo "spoken: $sentence"
  build/bin/zelvar-asr-mac transcribe-file --engine gguf --model-dir "$model_dir" "$out/speech.wav"
else
  echo "no shipped model in $model_dir"
fi

step "5. menu-bar item driven by the host and a scenario"
mkdir -p "$out/menubar"
while IFS= read -r line; do printf '%s\n' "$line"; sleep 0.6; done < scenarios/menubar-demo.host.jsonl |
  ZELVAR_SIM_SCENARIO=scenarios/menubar-demo.json ZELVAR_SIM_JOURNAL="$out/menubar/journal.jsonl" \
    build/bin/zelvar-menubar-mac scenarios/menubar-glyph.png
echo "rendered states: $(ls "$out/menubar"/*.png | wc -l) PNG files in $out/menubar"

printf '\ndemo: done; files in %s\n' "$out"
