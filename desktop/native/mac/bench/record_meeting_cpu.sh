#!/usr/bin/env bash
# The recorder's CPU time for a 10-minute simulated meeting, beside ffmpeg's bare AAC encoding of
# the same two streams in the same run.
#
# The simulated world has no pace faster than real time, so zelvar-recorder-bench drives the
# engine on the virtual dispatcher: the world's devices, the capture callbacks, the recorder's
# queues and the writer run on virtual time on one thread, as fast as the CPU allows. Its
# recording figure therefore also holds the world's own simulation of the devices (reading and
# mixing the scenario's sounds); its finalization figure is the writer's finish and the mixdown
# with the offline echo cancellation and the validations. The meeting is scenarios/meeting.json
# with both voices looped so that the far end, the near end and the echo run all along.
#
# ffmpeg then encodes the two streams the recorder captured (decoded from the two-track original
# beforehand, outside the timing) into one file with two AAC tracks at the recorder's settings
# (system audio: 2 channels, 48 kHz, 96 kbit/s; microphone: 1 channel, 16 kHz, 32 kbit/s). CPU
# seconds are user + system.
#
#   desktop/native/mac/bench/record_meeting_cpu.sh [build-dir] [minutes]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build}
minutes=${2:-10}
bin=$build/bin
work=$build/bench-data/record-meeting
mkdir -p "$work"

for tool in "$bin/zelvar-recorder-bench" "$bin/zelvar-aec-mac"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build $build)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }

python3 - "$root/scenarios/meeting.json" "$work/meeting-looped.json" <<'PY'
import json, os, sys
source, target = sys.argv[1], sys.argv[2]
scenario = json.load(open(source))
base = os.path.dirname(os.path.abspath(source))
for device in scenario["audio"]["devices"]:
    sound = device.get("sound", {})
    if "wav" in sound:
        sound["wav"] = os.path.join(base, sound["wav"])
        sound["loop"] = True
# The call application keeps using both devices for the whole meeting.
scenario["timeline"] = []
json.dump(scenario, open(target, "w"))
PY

# shellcheck source=progress.sh
source "$(dirname "$0")/progress.sh"

echo "recording a ${minutes}-minute simulated meeting on virtual time ..."
# Two tracks at 96 + 32 kbit/s: about 16.7 kB a second of the meeting. Once the recording stops
# growing, the recorder is finishing.
rm -f "$work/rec.m4a" "$work/.recorded-size"
recorded() {
  local now before
  now=$(megabytes "$work/rec.m4a")
  before=$(cat "$work/.recorded-size" 2>/dev/null || echo)
  echo "$now" >"$work/.recorded-size"
  if [ "$now" = "$before" ]; then
    echo "$now MB recorded; finishing: the writer, the mixdown with the offline echo cancellation"
  else
    echo "$now of about $(awk -v m="$minutes" 'BEGIN { printf "%.1f", m * 60 * 16.7 / 1000 }') MB recorded"
  fi
}
progress recorded "$bin/zelvar-recorder-bench" "$work/meeting-looped.json" "$work" "$minutes" \
  >"$work/recorder.txt"
rm -f "$work/.recorded-size"
cat "$work/recorder.txt"

original="$work/rec.premix.m4a"
[ -s "$original" ] || original="$work/rec.m4a"
echo "decoding the two streams the recorder captured, for ffmpeg ..."
decoded() { echo "$(megabytes "$work/system.f32") MB of system audio, $(megabytes "$work/mic.f32") MB of microphone"; }
progress decoded ffmpeg -v error -y -i "$original" -map 0:0 -f f32le -ar 48000 -ac 2 "$work/system.f32"
progress decoded ffmpeg -v error -y -i "$original" -map 0:1 -f f32le -ar 16000 -ac 1 "$work/mic.f32"

echo "ffmpeg: encoding both streams to AAC ..."
encoded() { echo "$(megabytes "$work/ffmpeg-two-track.m4a") MB encoded"; }
progress encoded /usr/bin/time -o "$work/ffmpeg.time" -f '%U %S' ffmpeg -v error -y \
  -f f32le -ar 48000 -ac 2 -i "$work/system.f32" -f f32le -ar 16000 -ac 1 -i "$work/mic.f32" \
  -map 0:a -map 1:a -c:a aac -b:a:0 96k -b:a:1 32k "$work/ffmpeg-two-track.m4a"
ffmpeg_cpu=$(tail -1 "$work/ffmpeg.time" | awk '{ printf "%.2f", $1 + $2 }')

recording_cpu=$(awk '/recorder CPU, recording/ { print $4 }' "$work/recorder.txt")
final_cpu=$(awk '/recorder CPU, finalization/ { print $4 }' "$work/recorder.txt")
printf '\n%-44s %8s s\n' "recorder CPU, recording (with the world)" "$recording_cpu"
printf '%-44s %8s s\n' "recorder CPU, finalization (mixdown, echo)" "$final_cpu"
printf '%-44s %8s s\n' "ffmpeg CPU, bare AAC encoding of both" "$ffmpeg_cpu"
echo "files in $work"
