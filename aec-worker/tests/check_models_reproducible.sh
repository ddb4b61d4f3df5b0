#!/bin/sh
# Regenerates the echo-cancellation models into a scratch folder and compares every committed
# .onnx file with its regenerated twin, byte for byte (and the other way round).
set -eu
python="$1"
models="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$python" "$models/generate_models.py" "$scratch"
status=0
for f in $(cd "$models" && find . -name '*.onnx' | sort); do
  if ! cmp -s "$models/$f" "$scratch/$f"; then
    echo "differs from the generator's output: $f"
    status=1
  fi
done
for f in $(cd "$scratch" && find . -name '*.onnx' | sort); do
  if [ ! -f "$models/$f" ]; then
    echo "generated but not committed: $f"
    status=1
  fi
done
[ "$status" = 0 ] && echo "models reproduced: $(cd "$scratch" && find . -name '*.onnx' | wc -l) files"
exit "$status"
