#!/usr/bin/env bash
# The recorder's CPU time for a 10-minute simulated meeting, beside ffmpeg's bare AAC encoding of
# the same two streams in the same run.
#
# The simulated world has no pace faster than real time, so zelvar-recorder-bench drives the
# engine on the virtual dispatcher: the world's devices, the capture callbacks, the recorder's
# queues and the writer run on virtual time on one thread, as fast as the CPU allows. The
# process's recording figure therefore also holds the world's own simulation of the devices
# (reading and mixing the scenario's sounds); the world meters that share itself and the bench
# prints it apart, with the bench's own copy of the encoders' input, and the recorder's own CPU
# is what remains. The finalization figure is the writer's finish and the mixdown with the
# offline echo cancellation and the validations. The meeting is scenarios/meeting.json with both
# voices looped so that the far end, the near end and the echo run all along.
#
# ffmpeg then encodes the very samples the recorder's two encoders were fed (kept by the bench
# while recording) into one file with two AAC tracks at the recorder's settings (system audio:
# 2 channels, 48 kHz, 96 kbit/s; microphone: 1 channel, 16 kHz, 32 kbit/s). CPU seconds are
# user + system. Each run records and then encodes with ffmpeg; with BENCH_CPU set, both are
# pinned to that core (taskset -c), which should be an otherwise quiet one.
#
#   [BENCH_CPU=core] desktop/native/mac/bench/record_meeting_cpu.sh [build-dir] [minutes] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build}
minutes=${2:-10}
runs=${3:-1}
pin=()
[ -n "${BENCH_CPU:-}" ] && pin=(taskset -c "$BENCH_CPU")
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

# Two tracks at 96 + 32 kbit/s: about 16.7 kB a second of the meeting. Once the recording stops
# growing, the recorder is finishing.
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
encoded() { echo "$(megabytes "$work/ffmpeg-two-track.m4a") MB encoded"; }

summary="$work/summary.txt"
: >"$summary"
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs: recording a ${minutes}-minute simulated meeting on virtual time ..."
  rm -f "$work/rec.m4a" "$work/.recorded-size"
  progress recorded "${pin[@]}" "$bin/zelvar-recorder-bench" "$work/meeting-looped.json" \
    "$work" "$minutes" >"$work/recorder.txt"
  rm -f "$work/.recorded-size"
  cat "$work/recorder.txt"
  echo "ffmpeg: encoding the same two streams to AAC ..."
  progress encoded "${pin[@]}" /usr/bin/time -o "$work/ffmpeg.time" -f '%U %S' ffmpeg -v error -y \
    -f f32le -ar 48000 -ac 2 -i "$work/system.f32" -f f32le -ar 16000 -ac 1 -i "$work/mic.f32" \
    -map 0:a -map 1:a -c:a aac -b:a:0 96k -b:a:1 32k "$work/ffmpeg-two-track.m4a"
  ffmpeg_cpu=$(tail -1 "$work/ffmpeg.time" | awk '{ printf "%.2f", $1 + $2 }')
  read -r all world capture own final < <(awk '
    /^recorder CPU, recording/ { all = $4 }
    /of it the simulated world/ { world = $6 }
    /of it the bench.s capture/ { capture = $6 }
    /^recorder.s own CPU, recording/ { own = $5 }
    /^recorder CPU, finalization/ { final = $4 }
    END { print all, world, capture, own, final }' "$work/recorder.txt")
  echo "$all $world $capture $own $final $ffmpeg_cpu" >>"$summary"
done

# The same input and settings give the same encoder work: the two-track original the recorder
# wrote (kept beside the mixdown) holds the very packets ffmpeg wrote.
original="$work/rec.premix.m4a"
[ -s "$original" ] || original="$work/rec.m4a"
packets() { for track in 0 1; do ffmpeg -v error -i "$1" -map "0:$track" -c copy -f md5 -; done; }
if [ "$(packets "$original")" = "$(packets "$work/ffmpeg-two-track.m4a")" ]; then
  same="the same as ffmpeg's"
else
  same="NOT the same as ffmpeg's"
fi

echo
printf '%-4s %10s %10s %10s %10s %10s %10s %8s\n' run recording world capture "own" ffmpeg final ratio
awk '{ printf "%-4d %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %7.2fx\n",
       NR, $1, $2, $3, $4, $6, $5, $4 / $6 }' "$summary"
echo "recording: the process's CPU while recording; world: the simulated world's share of it;"
echo "capture: the bench's copy of the encoders' input; own: the recorder's own CPU (recording"
echo "less world and capture); ffmpeg: ffmpeg's bare encoding of the same two streams; final:"
echo "the finalization (finish, mixdown with echo cancellation, validation); ratio: own / ffmpeg."
median=$(awk '{ printf "%.4f\n", $4 / $6 }' "$summary" | sort -n |
  awk '{ r[NR] = $1 } END { printf "%.2f", NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }')
echo "median ratio of the recorder's own CPU to ffmpeg's over $runs run(s): ${median}x"
echo "the recorder's AAC packets of both tracks: $same"
echo "files in $work"
