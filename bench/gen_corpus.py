#!/usr/bin/env python3
"""Writes the benchmark corpus: a deterministic tree shaped like a real one.

Usage: gen_corpus.py DIR [SCALE]

SCALE 1 gives about 320 MB: a source-tree-like part of many small text files
(about 60 MB in 12,000 files over nested directories) and a few large binary
files of mixed compressibility (random bytes, repetitive records, zero-heavy
data). SCALE 4 gives four times as much. The same arguments always give the
same bytes, so figures from different runs compare.
"""
import os
import random
import sys

WORDS = ("static const int return if else for while struct class void char "
         "uint64_t size_t buffer offset length error result value index "
         "config archive member header stream block shard parity manifest "
         "digest signature checksum payload group range inventory").split()


def text_file(rng, size):
    lines = []
    total = 0
    while total < size:
        indent = "  " * rng.randrange(0, 4)
        line = indent + " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 12))) + ";\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def mixed_binary(rng, size):
    """Alternating 1 MiB stretches: random, repetitive records, mostly zeros."""
    out = bytearray()
    kind = 0
    while len(out) < size:
        n = min(1 << 20, size - len(out))
        if kind == 0:
            out += rng.randbytes(n)
        elif kind == 1:
            record = rng.randbytes(64)
            out += (record * (n // 64 + 1))[:n]
        else:
            chunk = bytearray(n)
            for _ in range(n // 4096):
                pos = rng.randrange(0, n - 16)
                chunk[pos:pos + 16] = rng.randbytes(16)
            out += chunk
        kind = (kind + 1) % 3
    return bytes(out)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    root = sys.argv[1]
    scale = int(sys.argv[2]) if len(sys.argv) == 3 else 1
    rng = random.Random(20261212)
    for s in range(scale):
        base = os.path.join(root, f"part{s}")
        # Small text files in a nested tree.
        for i in range(12000):
            d = os.path.join(base, "src", f"mod{i % 40:02d}", f"sub{i % 7}")
            os.makedirs(d, exist_ok=True)
            size = int(rng.paretovariate(1.2) * 1500) % 60000 + 100
            with open(os.path.join(d, f"file{i:05d}.c"), "wb") as f:
                f.write(text_file(rng, size))
        # A few large binaries: 2 random (incompressible), 2 mixed, 1 text log.
        os.makedirs(os.path.join(base, "data"), exist_ok=True)
        for i in range(2):
            with open(os.path.join(base, "data", f"random{i}.bin"), "wb") as f:
                f.write(rng.randbytes(40 << 20))
        for i in range(2):
            with open(os.path.join(base, "data", f"mixed{i}.bin"), "wb") as f:
                f.write(mixed_binary(rng, 60 << 20))
        with open(os.path.join(base, "data", "build.log"), "wb") as f:
            f.write(text_file(rng, 40 << 20))


if __name__ == "__main__":
    main()
