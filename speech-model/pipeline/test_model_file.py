"""The shipped model file read back into the training framework computes the stored reference
scores of the test clip (what the engine is held to), so training can start from it."""
import os
import struct
import unittest

import numpy as np
import torch

from frontend import PCM_SCALE
from model import AcousticModel, from_gguf, greedy_decode
from synth import ROOT, read_wav

DATA = os.path.join(ROOT, "tests", "data")


def read_matrix(path):
    with open(path, "rb") as f:
        rows, cols = struct.unpack("<II", f.read(8))
        return np.frombuffer(f.read(), dtype="<f4").reshape(rows, cols)


class ModelFileTest(unittest.TestCase):
    def test_shipped_file_reproduces_reference_scores(self):
        model = from_gguf(os.path.join(ROOT, "model", "model.gguf"))
        model.eval()
        samples = torch.from_numpy(read_wav(os.path.join(DATA, "clip.wav")).astype(np.float32) / np.float32(PCM_SCALE))[None]
        with torch.no_grad():
            logits, frames = model(samples, [samples.shape[1]])
        logits = logits[0, : frames[0]].numpy()
        reference = read_matrix(os.path.join(DATA, "reference_logits.bin"))
        self.assertEqual(logits.shape, reference.shape)
        np.testing.assert_allclose(logits, reference, atol=1e-3)
        with open(os.path.join(DATA, "reference_text.txt"), encoding="utf-8") as f:
            self.assertEqual(greedy_decode(torch.from_numpy(logits)), f.read().strip())

    def test_grown_networks_round_trip(self):
        import tempfile

        from export import to_gguf
        from model import grow_convs, grow_gru

        for model in [grow_gru(AcousticModel(), 256), grow_gru(grow_convs(AcousticModel(), 192, 3), 224)]:
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "model.gguf")
                to_gguf(model).write(path)
                read = from_gguf(path)
            self.assertEqual(read.rnn.hidden_size, model.rnn.hidden_size)
            self.assertEqual(read.conv_strides, model.conv_strides)
            for name, tensor in model.state_dict().items():
                torch.testing.assert_close(read.state_dict()[name], tensor, msg=name)

    def test_file_with_other_tokens_is_refused(self):
        import tempfile

        from export import to_gguf

        writer = to_gguf(AcousticModel())
        writer._metadata = [m if m[0] != "tokenizer.ctc.tokens" else (m[0], m[1], m[2][:-1], m[3])
                            for m in writer._metadata]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            writer.write(path)
            with self.assertRaises(ValueError):
                from_gguf(path)


if __name__ == "__main__":
    unittest.main()
