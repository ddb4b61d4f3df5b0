#!/usr/bin/env bash
# Mixdown speed on a one-hour two-track recording: times `zelvar-audio-mac --recover-mixdown`
# (export of the mix to AAC, validation of the recording and of the candidate, the atomic swap
# and the final validation it prints) beside `ffmpeg -filter_complex amix` making one AAC stream
# of the same two tracks at the same bit rate (mix and encode only), on the same file, in the
# same run.
#
#   desktop/native/mac/bench/mixdown_one_hour.sh [build-dir] [seconds] [runs]
#
# The recording (system audio: 2 channels, 48 kHz, 96 kbit/s; microphone: 1 channel, 16 kHz,
# 32 kbit/s) is written once with zelvar-m4a-fixture and kept in <build-dir>/bench-data/; each
# run mixes a fresh copy of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build}
seconds=${2:-3600}
runs=${3:-1}
bin=$build/bin
data=$build/bench-data
file=$data/two-track-$seconds.m4a
work=$data/mixdown-run.m4a
amix=$data/mixdown-amix.m4a
mkdir -p "$data"

for tool in "$bin/zelvar-audio-mac" "$bin/zelvar-m4a-fixture"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build $build)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }

if [ ! -s "$file" ]; then
  echo "writing a ${seconds} s two-track recording to $file ..."
  start=$(date +%s.%N)
  "$bin/zelvar-m4a-fixture" "$file.tmp" "system:$seconds,microphone:$seconds"
  mv "$file.tmp" "$file"
  echo "  written in $(echo "$(date +%s.%N) - $start" | bc) s"
fi

elapsed() {  # command... -> seconds on stdout, command's output discarded
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

cleanup() {
  rm -f "$work" "$amix" "$data"/mixdown-run.premix.m4a "$data"/mixdown-run.mixed.m4a \
    "$data"/mixdown-run.mixed.m4a.partial
}
trap cleanup EXIT

echo "file: $file ($(stat -c %s "$file") bytes, ${seconds} s of audio, 2 tracks)"
for run in $(seq 1 "$runs"); do
  cleanup
  cp "$file" "$work"
  m=$(elapsed "$bin/zelvar-audio-mac" --recover-mixdown "$work")
  v=$(elapsed "$bin/zelvar-audio-mac" --validate "$work")
  f=$(elapsed ffmpeg -v error -i "$file" -filter_complex '[0:a:0][0:a:1]amix=inputs=2[a]' \
    -map '[a]' -c:a aac -b:a 128k "$amix")
  printf 'run %d: zelvar-audio-mac --recover-mixdown %7.2f s (one validation of the result alone %6.2f s)   ffmpeg amix %7.2f s   ratio %5.2f\n' \
    "$run" "$m" "$v" "$f" "$(echo "$m / $f" | bc -l)"
done
echo "result: $("$bin/zelvar-audio-mac" --validate "$work")"
