"""A writer for GGUF model files (version 3, little-endian).

Layout: magic "GGUF", version, tensor count, metadata count; the metadata key/value pairs; the
tensor descriptions (name, dimensions with the fastest-varying first, type, offset); padding to
the alignment; then the tensor data, each tensor starting at a multiple of the alignment.
"""
import struct

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

U8, I8, U16, I16, U32, I32, F32, BOOL, STRING, ARRAY, U64, I64, F64 = range(13)
GGML_TYPE_F32 = 0

_SCALAR_FORMATS = {U8: "<B", I8: "<b", U16: "<H", I16: "<h", U32: "<I", I32: "<i", F32: "<f", BOOL: "<?",
                   U64: "<Q", I64: "<q", F64: "<d"}


def _string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def _value(kind, value, element_kind=None):
    if kind == STRING:
        return _string(value)
    if kind == ARRAY:
        out = struct.pack("<IQ", element_kind, len(value))
        return out + b"".join(_value(element_kind, v) for v in value)
    return struct.pack(_SCALAR_FORMATS[kind], value)


class GgufWriter:
    def __init__(self):
        self._metadata = []  # (key, kind, value, element kind)
        self._tensors = []   # (name, float32 array)

    def add_u32(self, key, value):
        self._metadata.append((key, U32, int(value), None))

    def add_f32(self, key, value):
        self._metadata.append((key, F32, float(value), None))

    def add_bool(self, key, value):
        self._metadata.append((key, BOOL, bool(value), None))

    def add_string(self, key, value):
        self._metadata.append((key, STRING, str(value), None))

    def add_array(self, key, element_kind, values):
        self._metadata.append((key, ARRAY, list(values), element_kind))

    def add_value(self, key, kind, value, element_kind=None):
        """Adds a value of any type code (as read back by gguf_reader)."""
        self._metadata.append((key, kind, value, element_kind))

    def add_tensor(self, name, array):
        """Adds a tensor given in the training framework's (row-major) shape."""
        self._tensors.append((name, np.ascontiguousarray(array, dtype="<f4")))

    def to_bytes(self):
        out = bytearray(GGUF_MAGIC)
        out += struct.pack("<IQQ", GGUF_VERSION, len(self._tensors), len(self._metadata) + 1)
        out += _string("general.alignment") + struct.pack("<I", U32) + struct.pack("<I", ALIGNMENT)
        for key, kind, value, element_kind in self._metadata:
            out += _string(key) + struct.pack("<I", kind) + _value(kind, value, element_kind)
        offset = 0
        for name, array in self._tensors:
            dims = list(reversed(array.shape))  # fastest-varying dimension first
            out += _string(name) + struct.pack("<I", len(dims))
            out += b"".join(struct.pack("<Q", d) for d in dims)
            out += struct.pack("<IQ", GGML_TYPE_F32, offset)
            offset += _padded(array.nbytes)
        out += b"\0" * (_padded(len(out)) - len(out))
        for _, array in self._tensors:
            data = array.tobytes()
            out += data + b"\0" * (_padded(len(data)) - len(data))
        return bytes(out)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.to_bytes())


def _padded(n):
    return (n + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT
