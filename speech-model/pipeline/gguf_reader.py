"""Reads GGUF model files (versions 2 and 3, little-endian, f32 tensors) back into the values
gguf_writer.GgufWriter takes: metadata as (key, type code, value, element type code) in file
order, and tensors as (name, float32 array in the training framework's row-major shape)."""
import struct

import numpy as np

from gguf_writer import ARRAY, GGML_TYPE_F32, STRING, _SCALAR_FORMATS


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        values = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return values[0] if len(values) == 1 else values

    def string(self):
        n = self.take("<Q")
        text = self.data[self.at:self.at + n].decode("utf-8")
        self.at += n
        return text

    def value(self, kind):
        if kind == STRING:
            return self.string(), None
        if kind == ARRAY:
            element_kind, n = self.take("<IQ")
            return [self.value(element_kind)[0] for _ in range(n)], element_kind
        return self.take(_SCALAR_FORMATS[kind]), None


def read_gguf(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"GGUF":
        raise ValueError(f"{path}: not a GGUF file")
    c = _Cursor(data)
    c.at = 4
    version, n_tensors, n_metadata = c.take("<IQQ")
    if version not in (2, 3):
        raise ValueError(f"{path}: GGUF version {version}")
    metadata = []
    alignment = 32
    for _ in range(n_metadata):
        key = c.string()
        kind = c.take("<I")
        value, element_kind = c.value(kind)
        if key == "general.alignment":
            alignment = value
        metadata.append((key, kind, value, element_kind))
    described = []
    for _ in range(n_tensors):
        name = c.string()
        n_dims = c.take("<I")
        dims = [c.take("<Q") for _ in range(n_dims)]
        kind, offset = c.take("<IQ")
        if kind != GGML_TYPE_F32:
            raise ValueError(f"{path}: tensor {name} is not f32")
        described.append((name, dims, offset))
    start = (c.at + alignment - 1) // alignment * alignment
    tensors = []
    for name, dims, offset in described:
        count = int(np.prod(dims)) if dims else 1
        array = np.frombuffer(data, dtype="<f4", count=count, offset=start + offset)
        tensors.append((name, array.reshape(list(reversed(dims))).copy()))
    return metadata, tensors
