#!/usr/bin/env python3
"""Checks the C++ binjson reader and writer against the independent codec in tulp_wire.

Usage: binjson_check.py <path of tulp_recode>
"""
import random
import struct
import subprocess
import sys

import tulp_wire as w

GOLDEN = [
    (0, "0300"),
    (-1, "0301"),
    (1, "0302"),
    (64, "038001"),
    (w.INT64_MIN, "03" + "ff" * 9 + "01"),
    (b"", "0500"),
    (b"x" * 64, "058001" + "78" * 64),
    (True, "0201"),
    (False, "0200"),
    (None, "01"),
    ([], "0607"),
    ({}, "0809"),
    (w.key_arg("k", 5), "0805062d2d6b030a09"),
]
# A request for f(1, "ab") is the name, then the argument list.
REQUEST = ([b"f", [1, b"ab"]], "0502660603020504616207")

SPECIAL_INTS = [0, 1, -1, 63, 64, -64, -65, w.INT64_MIN, w.INT64_MAX, 2**31, -2**31, 2**32]
SPECIAL_FLOATS = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1.5, -2e300, 5e-324]


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        if rng.random() < 0.3:
            return rng.choice(SPECIAL_INTS)
        return rng.randint(w.INT64_MIN, w.INT64_MAX) >> rng.randrange(64)
    if kind == 2:
        if rng.random() < 0.3:
            return rng.choice(SPECIAL_FLOATS)
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if kind in (3, 4):
        n = rng.choice([0, 1, 2, 63, 64, 127, 128, 300, rng.randrange(301)])
        return bytes(rng.randrange(256) for _ in range(n))
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    keys = {bytes(rng.randrange(256) for _ in range(rng.randrange(12))) for _ in range(rng.randrange(6))}
    return {k: random_value(rng, depth + 1) for k in keys}


def recode(tool, data):
    r = subprocess.run([tool], input=data, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("tulp_recode failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout


def check_round_trip(tool, values, what):
    encoded = [w.encode(v) for v in values]
    for v, e in zip(values, encoded):
        assert w.same(w.decode_one(e)[0], v), "own codec does not round-trip %r" % (v,)
    out = recode(tool, b"".join(encoded))
    pos = 0
    for i, (v, e) in enumerate(zip(values, encoded)):
        got = out[pos:pos + len(e)]
        if got != e:
            raise AssertionError("%s item %d: sent %s, got back %s" % (what, i, e.hex(), out[pos:pos + len(e) + 8].hex()))
        back, _ = w.decode_one(got)
        assert w.same(back, v), "%s item %d decodes to %r, not %r" % (what, i, back, v)
        pos += len(e)
    assert pos == len(out), "%s: %d bytes more than sent" % (what, len(out) - pos)
    print("%s: %d values, %d bytes round-trip" % (what, len(values), len(out)))


def check_text(tool, text, values):
    expected = w.encode_all(values)
    got = recode(tool, text)
    if got != expected:
        raise AssertionError("%r: expected %s, got %s" % (text, expected.hex(), got.hex()))
    print("text %r: %s" % (text, got.hex()))


def main():
    tool = sys.argv[1]
    for value, hexbytes in GOLDEN:
        assert w.encode(value).hex() == hexbytes, "golden %r: %s" % (value, w.encode(value).hex())
    assert w.encode_all(REQUEST[0]).hex() == REQUEST[1]
    check_round_trip(tool, [v for v, _ in GOLDEN] + REQUEST[0], "golden")

    rng = random.Random(20261214)
    check_round_trip(tool, [random_value(rng) for _ in range(2000)], "random")

    # The reader takes any non-zero byte as true; the writer puts 1.
    assert recode(tool, bytes([w.BOOL, 0x05])) == w.encode(True)

    check_text(tool, b"\"remote_echo\" [1, 'ab', -5, 010, 0x10, 2e3]",
               [b"remote_echo", [1, b"ab", -5, 8, 16, 2000.0]])
    check_text(tool, b"_echo 1 ab -v --name=abc",
               [b"_echo", [1, b"ab", w.key_arg("v", None), w.key_arg("name", b"abc")]])
    check_text(tool, b"_f 1;_g 2", [b"_f", [1], b"_g", [2]])
    print("binjson check passed")


if __name__ == "__main__":
    main()
