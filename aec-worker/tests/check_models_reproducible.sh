#!/bin/sh
# Regenerates the generator's models (the hand-built suppressor pair and the test networks, all
# under test/) into a scratch folder and compares every committed file there with its
# regenerated twin, byte for byte (and the other way round). The trained pair beside test/ comes
# from the training pipeline and is held to its framework's outputs by aec_trained_model_test.
set -eu
python="$1"
models="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$python" "$models/generate_models.py" "$scratch"
status=0
for f in $(cd "$models" && find ./test -name '*.onnx' | sort); do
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
