#!/usr/bin/env bash
# The main job end to end, as a user would run it, on the simulated world:
#   1. the recorder records the simulated meeting of scenarios/meeting.json in real time (both
#      sides: the far end alone, the near end cutting in, the near end alone), is stopped with
#      SIGTERM, mixes the two tracks down with the offline echo cancellation and validates the
#      mixed file; the echo left in the microphone is measured before and after the mixdown;
#   2. the speech worker transcribes each side of that recording with the shipped model;
#   3. the addon uploads that recording to a loopback stand-in of the service and asks its status;
#   4. the menu-bar item is driven by the host protocol and a scenario, rendering its states.
# Everything it makes is left in $ZELVAR_DEMO_DIR (default /tmp/zelvar-demo). That folder must be
# missing, empty or one an earlier run made: any other folder is refused and left as it is.
# ZELVAR_JOBS limits the parallel compiles (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

out="${ZELVAR_DEMO_DIR:-/tmp/zelvar-demo}"
jobs="${ZELVAR_JOBS:-$(nproc)}"
# What the demo writes into its folder; a later run removes these names and nothing else.
marker=.zelvar-demo
made=(meeting.m4a meeting.m4a.status.json meeting.premix.m4a recorder.log
  far-end.wav near-end.wav far-end.txt near-end.txt menubar)
if [ -e "$out" ] || [ -L "$out" ]; then
  if [ ! -d "$out" ]; then
    echo "demo: $out exists and is not a folder; set ZELVAR_DEMO_DIR to a new or empty folder" >&2
    exit 2
  fi
  if [ ! -f "$out/$marker" ] && [ -n "$(ls -A "$out")" ]; then
    echo "demo: $out is not empty and was not made by the demo; it is left as it is." >&2
    echo "demo: set ZELVAR_DEMO_DIR to a new or empty folder" >&2
    exit 2
  fi
fi
mkdir -p "$out"
for name in "${made[@]}"; do rm -rf "${out:?}/$name"; done
touch "$out/$marker"

bash scripts/setup.sh
echo "demo: building the five programs it runs with $jobs parallel jobs (ZELVAR_JOBS); a first"
echo "      run compiles about 200 files: about 2 minutes on 4 cores, twice that on 2"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs" --target zelvar-audio-mac zelvar-aec-mac zelvar-asr-mac \
  zelvar_core zelvar-menubar-mac

step() { printf '\n== %s\n' "$*"; }
say() { printf '=> %s\n' "$*"; }

step "1. recorder: record the simulated meeting, stop it, mix it down and validate it"
# The far end talks alone from 0.5 s, the near end cuts in at 9.3 s and answers alone from 12 s
# to 17.9 s; 19 s of recording hold all of it.
meeting_seconds=19
recording="$out/meeting.m4a"
say "recording ${meeting_seconds} s of the meeting in real time (the recorder's lines go to $out/recorder.log)"
ZELVAR_SIM_SCENARIO=scenarios/meeting.json build/bin/zelvar-audio-mac --output "$recording" \
  --status "$recording.status.json" --include-mic 2>"$out/recorder.log" &
recorder=$!
# The first status file appears once the writer accepted: from then on it records.
for _ in $(seq 1 1000); do [ -f "$recording.status.json" ] && break; sleep 0.01; done
for ((s = 5; s <= meeting_seconds; s += 5)); do
  sleep 5
  say "recorded ${s} s"
done
sleep $((meeting_seconds % 5))
say "stopping the recorder: it mixes the two tracks down with the offline echo cancellation"
kill -TERM "$recorder"
wait "$recorder"
record="$(build/bin/zelvar-audio-mac --validate "$recording")"
echo "validation record: $record"
RECORD="$record" python3 scripts/demo-echo-report.py "$out"

step "2. speech worker: transcribe each side of the recording"
model_dir=speech-model/model
if [ -f "$model_dir/model.gguf" ]; then
  for side in far-end near-end; do
    result="$(build/bin/zelvar-asr-mac transcribe-file --engine gguf --model-dir "$model_dir" "$out/$side.wav")"
    RESULT="$result" python3 -c 'import json, os; print(json.loads(os.environ["RESULT"])["text"].strip())' \
      >"$out/$side.txt"
  done
  say "The far end (the system audio; $out/far-end.txt): $(cat "$out/far-end.txt")"
  say "The microphone as mixed (the near end, and what is left of the echo; $out/near-end.txt):" \
    "$(cat "$out/near-end.txt")"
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
