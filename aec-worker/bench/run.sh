#!/usr/bin/env bash
# Builds a synthetic echo scene from spoken fixtures and prints, for our canceller and for
# SpeexDSP's on the same input: ERLE in echo-only stretches, the near-end level change in
# double talk, and seconds of audio per CPU second. Then runs the worker executable itself on
# the scene's raw files.
#
# usage: aec-worker/bench/run.sh [build-dir [keep-dir]]
#   build-dir defaults to build; with keep-dir the scene's microphone, reference and the
#   worker's output are left there as raw files and as WAV files to listen to.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
keep="${2:-}"
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  keep="$(cd "$keep" && pwd)"
fi

cmake --build "$build" --target aec_bench zelvar-aec-mac >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

far_text="Good morning everyone, thanks for joining the weekly planning call. \
Before we start, let me share the agenda for today. We will review the release schedule, \
then talk about the open support tickets, and finish with the hiring plan for next quarter. \
The release is still on track for the end of the month, but the installer needs more testing."
near_text="Sorry, could you repeat the last part about the installer? \
I think the build machines were updated yesterday, so the timing might change. \
Let us also check the numbers from the support team before we decide anything."

espeak-ng -v en-us -s 165 -w "$work/far-raw.wav" "$far_text"
espeak-ng -v en-gb+f3 -s 150 -w "$work/near-raw.wav" "$near_text"
sox -q -D "$work/far-raw.wav" -r 16000 -c 1 -b 16 "$work/far.wav"
sox -q -D "$work/near-raw.wav" -r 16000 -c 1 -b 16 "$work/near.wav"

"$build/bin/aec_bench" "$work/far.wav" "$work/near.wav" "$work"

echo "worker on the same scene:"
"$build/bin/zelvar-aec-mac" "$work/mic.f32" "$work/ref.f32" "$work/out.f32"
stat -c 'output: %s bytes, mode %a' "$work/out.f32"

if [ -n "$keep" ]; then
  for name in mic ref out; do
    rm -f "$keep/$name.f32"
    cp "$work/$name.f32" "$keep/$name.f32"
    sox -q -D -t f32 -r 16000 -c 1 "$work/$name.f32" -b 16 "$keep/$name.wav"
  done
  echo "scene and output kept in $keep (mic.wav, ref.wav, out.wav)"
fi
