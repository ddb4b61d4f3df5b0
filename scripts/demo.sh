#!/usr/bin/env bash
# The main job end to end, as a user would run it, on the simulated world:
#   1. the recorder records the simulated meeting of scenarios/meeting.json in real time, is
#      stopped with SIGTERM, mixes the two tracks down with the offline echo cancellation and
#      validates the mixed file;
#   2. the speech worker transcribes that recording with the shipped model;
#   3. the addon uploads that recording to a loopback stand-in of the service and asks its status;
#   4. the menu-bar item is driven by the host protocol and a scenario, rendering its states.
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

step "1. recorder: record a simulated meeting, stop it, mix it down and validate it"
meeting_seconds=8
recording="$out/meeting.m4a"
ZELVAR_SIM_SCENARIO=scenarios/meeting.json build/bin/zelvar-audio-mac --output "$recording" \
  --status "$recording.status.json" --include-mic 2>"$out/recorder.log" &
recorder=$!
# The first status file appears once the writer accepted: from then on it records.
for _ in $(seq 1 1000); do [ -f "$recording.status.json" ] && break; sleep 0.01; done
sleep "$meeting_seconds"
kill -TERM "$recorder"
wait "$recorder"
record="$(build/bin/zelvar-audio-mac --validate "$recording")"
echo "$record"
grep -E '^(echo-cancel: (model|skipped|applied|rendered)|mixdown: replaced)' "$out/recorder.log" || true
RECORD="$record" python3 - "$recording.status.json" <<'PY'
import json, os, sys
status = json.load(open(sys.argv[1]))
record = json.loads(os.environ["RECORD"])
epochs = status.get("echoCancellationEpochs", [])
print(f"=> Recorded the simulated meeting until SIGTERM: status {status['state']}, "
      f"{record['audioTrackCount']} validated AAC stream of {record['durationMilliseconds']} ms "
      f"mixed from the system audio and the microphone, with {len(epochs)} echo-cancellation "
      f"epoch(s) handed to the echo cancellation.")
PY

step "2. speech worker: transcribe the recording"
model_dir=speech-model/model
if [ -f "$model_dir/model.gguf" ]; then
  ffmpeg -v error -y -i "$recording" -ac 1 -ar 16000 -c:a pcm_s16le "$out/meeting.wav"
  result="$(build/bin/zelvar-asr-mac transcribe-file --engine gguf --model-dir "$model_dir" "$out/meeting.wav")"
  echo "$result"
  RESULT="$result" python3 -c 'import json, os; print("=> The speech worker heard: " + json.loads(os.environ["RESULT"])["text"].strip())'
else
  echo "no shipped model in $model_dir"
fi

step "3. upload addon against a loopback service"
node core/demo/upload_demo.js "$recording"

step "4. menu-bar item driven by the host and a scenario"
mkdir -p "$out/menubar"
while IFS= read -r line; do printf '%s\n' "$line"; sleep 0.6; done < scenarios/menubar-demo.host.jsonl |
  ZELVAR_SIM_SCENARIO=scenarios/menubar-demo.json ZELVAR_SIM_JOURNAL="$out/menubar/journal.jsonl" \
    build/bin/zelvar-menubar-mac scenarios/menubar-glyph.png
say "The menu-bar item rendered $(ls "$out/menubar"/*.png | wc -l) states as PNG files in" \
  "$out/menubar; journal.jsonl there lists what it showed and which menu items were clicked."

printf '\ndemo: done; files in %s\n' "$out"
