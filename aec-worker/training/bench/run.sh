#!/usr/bin/env bash
# Held-out benchmark of the echo canceller: makes the held-out scenes (voices, rooms and echo
# delays the training never used), runs them through SpeexDSP's echo canceller (linear, and with
# its residual suppressor) and through our block pipeline with the shipped pair and with the
# hand-built suppressor pair, and prints the table (see score.py for the measures).
#
# usage: aec-worker/training/bench/run.sh [build-dir [scene count (default 10) [label=dir ...]]]
# Each label=dir adds a row for the pair dir/mask.onnx, dir/time_domain.onnx (a candidate from
# pipeline/export.py, or an earlier pair to compare with).
# Needs the held-out corpus (pipeline/speech.py) and the system Python with NumPy.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${1:-$root/build}"
count="${2:-10}"
shift $(($# < 2 ? $# : 2))
models="$root/aec-worker/models"

pairs=("shipped=$models/mask.onnx:$models/time_domain.onnx"
       "suppressor=$models/test/suppressor_mask.onnx:$models/test/suppressor_time_domain.onnx")
rows=("speex-linear=SpeexDSP, linear filter (frame 128, filter 4096)"
      "speex-residual=SpeexDSP, with its residual suppressor"
      "suppressor=hand-built suppressor pair"
      "shipped=shipped pair (aec-worker/models)")
extra=0
for arg in "$@"; do
  label="${arg%%=*}"
  dir="${arg#*=}"
  if [[ "$arg" != *=* || ! -f "$dir/mask.onnx" || ! -f "$dir/time_domain.onnx" ]]; then
    echo "run.sh: expected label=dir with dir/mask.onnx and dir/time_domain.onnx: $arg" >&2
    exit 2
  fi
  extra=$((extra + 1))
  pairs+=("extra$extra=$dir/mask.onnx:$dir/time_domain.onnx")
  rows+=("extra$extra=$label")
done

export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1  # NumPy only scores here
cmake --build "$build" --target aec_scene_bench >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/make_scenes.py" "$work" "$count"
"$build/bin/aec_scene_bench" "$work" "${pairs[@]}" >/dev/null
/usr/bin/python3 "$here/score.py" "$work" "${rows[@]}"
