#!/usr/bin/env bash
# Validation speed on a one-hour recording: times `zelvar-audio-mac --validate` (two SHA-256
# passes over the file and a full AAC decode) beside `ffmpeg -v error -i file -f null -`
# (decode only) on the same file, in the same run.
#
#   desktop/native/mac/bench/validate_one_hour.sh [build-dir] [seconds]
#
# The recording (system-audio track, 2 channels, 48 kHz, 96 kbit/s) is written once with
# zelvar-m4a-fixture and kept in <build-dir>/bench-data/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${1:-$root/build}
seconds=${2:-3600}
bin=$build/bin
data=$build/bench-data
file=$data/one-hour-$seconds.m4a
mkdir -p "$data"

for tool in "$bin/zelvar-audio-mac" "$bin/zelvar-m4a-fixture"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build $build)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }

# shellcheck source=progress.sh
source "$(dirname "$0")/progress.sh"

if [ ! -s "$file" ]; then
  echo "writing a ${seconds} s recording to $file ..."
  start=$(date +%s.%N)
  # 96 kbit/s: about 12.2 kB a second of audio.
  written() { echo "$(megabytes "$file.tmp") of about $(awk -v s="$seconds" 'BEGIN { printf "%.1f", s * 12.2 / 1000 }') MB written"; }
  progress written "$bin/zelvar-m4a-fixture" "$file.tmp" "system:$seconds"
  mv "$file.tmp" "$file"
  echo "  written in $(echo "$(date +%s.%N) - $start" | bc) s"
fi

elapsed() {  # command... -> seconds on stdout, command's stdout discarded
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

size=$(stat -c %s "$file")
echo "file: $file ($size bytes, ${seconds} s of audio)"
for run in 1 2; do
  echo "run $run of 2: zelvar-audio-mac --validate, then ffmpeg's decode ..."
  v=$(elapsed "$bin/zelvar-audio-mac" --validate "$file")
  f=$(elapsed ffmpeg -v error -i "$file" -f null -)
  printf 'run %d: zelvar-audio-mac --validate %6.2f s   ffmpeg decode %6.2f s   ratio %5.2f\n' \
    "$run" "$v" "$f" "$(echo "$v / $f" | bc -l)"
done
echo "result: $("$bin/zelvar-audio-mac" --validate "$file")"
