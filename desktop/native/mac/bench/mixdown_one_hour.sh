#!/usr/bin/env bash
# Mixdown speed on a one-hour two-track recording, beside `ffmpeg -filter_complex amix` making
# one AAC stream (stereo, 48 kHz, 128 kbit/s, the same encoder) of the same two tracks, on the
# same file, in the same run:
#  - export: the mixdown's export alone (decode, resample, mix, encode), as zelvar-mixdown-bench
#    measures it inside the mixdown;
#  - mixdown: the whole library mixdown (export, validation of the recording and of the
#    candidate, atomic swap);
#  - recover: the whole `zelvar-audio-mac --recover-mixdown` command (the mixdown, then the
#    validation of the result that it prints).
# Each figure is wall-clock seconds; "cpu" is user + system seconds of the process, which the
# load of a shared machine disturbs less.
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

for tool in "$bin/zelvar-audio-mac" "$bin/zelvar-m4a-fixture" "$bin/zelvar-mixdown-bench"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build $build)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }

# shellcheck source=progress.sh
source "$(dirname "$0")/progress.sh"

if [ ! -s "$file" ]; then
  echo "writing a ${seconds} s two-track recording to $file ..."
  start=$(date +%s.%N)
  # 96 + 32 kbit/s: about 16.7 kB a second of audio.
  written() { echo "$(megabytes "$file.tmp") of about $(awk -v s="$seconds" 'BEGIN { printf "%.1f", s * 16.7 / 1000 }') MB written"; }
  progress written "$bin/zelvar-m4a-fixture" "$file.tmp" "system:$seconds,microphone:$seconds"
  mv "$file.tmp" "$file"
  echo "  written in $(echo "$(date +%s.%N) - $start" | bc) s"
fi

timed() {  # command... -> "wall cpu" on stdout, the command's own output discarded
  local t
  t=$(mktemp)
  /usr/bin/time -o "$t" -f '%e %U %S' "$@" >/dev/null 2>&1 || true
  awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$t"
  rm -f "$t"
}

cleanup() {
  rm -f "$work" "$amix" "$data"/mixdown-run.premix.m4a "$data"/mixdown-run.mixed.m4a \
    "$data"/mixdown-run.mixed.m4a.partial
}
trap cleanup EXIT

echo "file: $file ($(stat -c %s "$file") bytes, ${seconds} s of audio, 2 tracks)"
for run in $(seq 1 "$runs"); do
  cleanup
  echo "run $run of $runs: 1/3 zelvar-mixdown-bench (the export, then the whole mixdown) ..."
  read -r export mixdown _ < <("$bin/zelvar-mixdown-bench" "$file" "$work" 2>/dev/null |
    awk '{ print $2, $4 }')
  cleanup
  cp "$file" "$work"
  echo "run $run of $runs: 2/3 zelvar-audio-mac --recover-mixdown ..."
  read -r rwall rcpu < <(timed "$bin/zelvar-audio-mac" --recover-mixdown "$work")
  echo "run $run of $runs: 3/3 ffmpeg amix ..."
  read -r fwall fcpu < <(timed ffmpeg -v error -i "$file" \
    -filter_complex '[0:a:0][0:a:1]amix=inputs=2[a]' -map '[a]' -c:a aac -b:a 128k "$amix")
  printf 'run %d: export %7.2f s  mixdown %7.2f s  recover %7.2f s (cpu %7.2f s)   ffmpeg amix %7.2f s (cpu %7.2f s)   export/amix %5.2f  recover/amix %5.2f\n' \
    "$run" "$export" "$mixdown" "$rwall" "$rcpu" "$fwall" "$fcpu" \
    "$(echo "$export / $fwall" | bc -l)" "$(echo "$rwall / $fwall" | bc -l)"
done
echo "result: $("$bin/zelvar-audio-mac" --validate "$work")"
