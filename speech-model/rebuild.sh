#!/usr/bin/env bash
# Makes the shipped speech model (model/model.gguf) again: the last round of its training, which
# continues the file shipped before it. It runs for about four hours on a machine of 15 cores and
# needs `scripts/setup.sh --training`; everything it makes goes to speech-model/work/.
#
# The runs are bounded by minutes, not steps, and the word section comes from the file before, so
# a rebuild on another machine gives a comparable file, not the same bytes: measure it with
# bench/suite.py and bench/run.sh (README, "Figures"). Earlier rounds, back to the first network,
# are in docs/speech-model-history.md and in the commit log.
#
#   speech-model/rebuild.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
mkdir -p work

# The starting point: the file shipped before this one.
git show fdcaae8:speech-model/model/model.gguf > model/model.gguf

# The text (work/text/), then the corpus: 237 shards of every family (seeds 58 to 60), kept from
# an earlier round, beside 150 shards of every family but espeak-ng (seeds 73 to 75).
/usr/bin/python3 pipeline/text_corpus.py --jobs 12
mkdir -p work/corpus11 work/corpus16
for seed in 58 59 60; do
  taskset -c 0-14 /usr/bin/python3 pipeline/synth.py --jobs 3 --grammar-share 0.3 --seed $seed \
      --max-clips 31600 --out work/corpus11 &
done
wait
families=kal,slt,awb,rms,it-lp,it-pc,cs-dita,cs-krb,cs-machac,cs-ph,fi-lj,fi-mv,ru-nsh,ca-ona,hi-nsk
for seed in 73 74 75; do
  taskset -c 8-14 /usr/bin/python3 pipeline/synth.py --jobs 5 --grammar-share 0.3 --seed $seed \
      --families $families --max-clips 20000 --out work/corpus16 &
done
wait
for f in work/corpus11/shard-5[89]-*.npz work/corpus11/shard-60-*.npz; do
  ln -sf ../corpus11/${f##*/} work/corpus16/
done

# Four runs side by side from the file before (K1 to K4); the shipped file is K2's last copy.
for run in "k1 0.65 0-3 4" "k2 0.6 4-7 4" "k3 0.7 8-11 4" "k4 0.65 12-14 3"; do set -- $run
  OMP_WAIT_POLICY=PASSIVE taskset -c $3 /usr/bin/python3 pipeline/train.py --init-gguf model/model.gguf \
      --corpus work/corpus16 --formant-warp $2 --minutes 100 --threads 1 --procs $4 --lr 3e-4 \
      --grammar 0.35 --empty 0.15 --joined 0.2 --keep-every 250 --ckpt work/ckpt-$1 &
done
wait

# Export K2's last copy (model/ and the test fixtures in tests/data/) with the word section and
# decoder settings of the file before.
cp model/model.gguf work/previous.gguf
/usr/bin/python3 pipeline/export.py work/ckpt-k2/last.pt
/usr/bin/python3 pipeline/word_lm.py model/model.gguf model/model.gguf --from work/previous.gguf
echo "rebuild: model/model.gguf written; rebuild and run ctest -R ShippedModel, then the benchmark"
