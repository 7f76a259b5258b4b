"""Time `load_from_file` on a full model of 65,536 tokens (median of repeated loads).

Usage: python bench/bench_load.py
"""

import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

import velkari


def full_model_bytes():
    out = bytearray(struct.pack("<Q", 65536))
    for i in range(65536):
        value = chr(0x4E00 + i % 20000).encode() * (1 + i % 4)
        out += struct.pack("<HQ", i, len(value)) + value
    merges = [(i, i + 1, i + 2) for i in range(1, 65534)]
    out += struct.pack("<Q", len(merges))
    for left, right, merged in merges:
        out += struct.pack("<HHH", left, right, merged)
    keys = {"oov": 0} | {chr(0x4E00 + i): i for i in range(1, 20000)}
    out += struct.pack("<Q", len(keys))
    for key, token_id in keys.items():
        encoded = key.encode()
        out += struct.pack("<Q", len(encoded)) + encoded + struct.pack("<H", token_id)
    return bytes(out)


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "model"
        data = full_model_bytes()
        path.write_bytes(data)
        velkari.load_from_file(str(path))  # warm the page cache
        times = []
        for _ in range(21):
            start = time.perf_counter()
            velkari.load_from_file(str(path))
            times.append(time.perf_counter() - start)
        print(f"model file: {len(data):,} bytes, 65,536 tokens, {65533:,} merges, 20,000 keys")
        print(f"load_from_file: median {statistics.median(times) * 1000:.2f} ms, "
              f"min {min(times) * 1000:.2f} ms over {len(times)} runs (python {sys.version.split()[0]})")


if __name__ == "__main__":
    main()
