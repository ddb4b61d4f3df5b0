"""Averaging networks: a model file and a checkpoint average key by key with the front end kept,
and networks of another shape or another front end are refused."""
import os
import tempfile
import unittest

import torch

from average import average, load_weights
from export import to_gguf
from model import AcousticModel, grow_gru


class AverageTest(unittest.TestCase):
    def test_model_file_and_checkpoint_average_key_by_key(self):
        torch.manual_seed(1)
        a, b = AcousticModel(), AcousticModel()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.gguf")
            to_gguf(a).write(path)
            checkpoint = os.path.join(tmp, "b.pt")
            torch.save({"model": b.state_dict()}, checkpoint)
            mean = average([load_weights(path), load_weights(checkpoint)])
        for key, value in a.state_dict().items():
            expected = value if key.startswith("front_end.") else (value + b.state_dict()[key]) / 2
            torch.testing.assert_close(mean[key], expected, msg=key)
        self.assertFalse(torch.equal(mean["rnn.weight_hh_l0"], a.state_dict()["rnn.weight_hh_l0"]))

    def test_other_shape_or_front_end_is_refused(self):
        base = AcousticModel().state_dict()
        other_front_end = dict(base, **{"front_end.mean": base["front_end.mean"] + 1.0})
        for name, other, message in [("grown GRU", grow_gru(AcousticModel(), 256).state_dict(), "rnn."),
                                     ("front end", other_front_end, "front_end.mean")]:
            with self.subTest(name), self.assertRaisesRegex(ValueError, message):
                average([base, other])


if __name__ == "__main__":
    unittest.main()
