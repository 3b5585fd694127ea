"""binjson, the value encoding of the tulp RPC bus, as a small independent codec.

Values: None, bool, int (signed 64-bit), float, bytes (str is encoded as UTF-8), list/tuple,
dict (any keys). A key argument named k is the one-pair dict {b"--" + k: value}.
"""
import struct

NULL, BOOL, INT, FLOAT, STRING, LIST, LIST_END, DICT, DICT_END = range(1, 10)

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1


def _varint(u):
    out = bytearray()
    while u >= 0x80:
        out.append((u & 0x7F) | 0x80)
        u >>= 7
    out.append(u)
    return bytes(out)


def zigzag64(v):
    return ((v << 1) ^ (v >> 63)) & 0xFFFFFFFFFFFFFFFF


def zigzag32(v):
    return ((v << 1) ^ (v >> 31)) & 0xFFFFFFFF


def unzigzag(u):
    return (u >> 1) ^ -(u & 1)


def key_arg(name, value):
    """The key argument --name with its value."""
    if isinstance(name, str):
        name = name.encode()
    return {b"--" + name: value}


def encode(value):
    """binjson bytes of one value."""
    out = bytearray()
    _encode(value, out)
    return bytes(out)


def encode_all(values):
    return b"".join(encode(v) for v in values)


def _encode(v, out):
    if v is None:
        out.append(NULL)
    elif isinstance(v, bool):
        out += bytes([BOOL, 1 if v else 0])
    elif isinstance(v, int):
        if not INT64_MIN <= v <= INT64_MAX:
            raise ValueError("integer out of 64-bit range: %d" % v)
        out.append(INT)
        out += _varint(zigzag64(v))
    elif isinstance(v, float):
        out.append(FLOAT)
        out += struct.pack("<d", v)
    elif isinstance(v, (bytes, bytearray, str)):
        b = v.encode() if isinstance(v, str) else bytes(v)
        if len(b) > INT64_MAX or len(b) >= 1 << 31:
            raise ValueError("string too long")
        out.append(STRING)
        out += _varint(zigzag32(len(b)))
        out += b
    elif isinstance(v, (list, tuple)):
        out.append(LIST)
        for item in v:
            _encode(item, out)
        out.append(LIST_END)
    elif isinstance(v, dict):
        out.append(DICT)
        for k, item in v.items():
            _encode(k, out)
            _encode(item, out)
        out.append(DICT_END)
    else:
        raise TypeError("no binjson form for %r" % type(v))


class DecodeError(ValueError):
    pass


def _need(buf, pos, n):
    if pos + n > len(buf):
        raise DecodeError("truncated at %d" % pos)


def _read_varint(buf, pos, bits):
    u, shift = 0, 0
    while True:
        _need(buf, pos, 1)
        b = buf[pos]
        pos += 1
        u |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return u & ((1 << bits) - 1), pos
        if shift >= bits + 7:
            raise DecodeError("varint too long at %d" % pos)


def decode_one(buf, pos=0):
    """(value, next position) of the value at pos."""
    _need(buf, pos, 1)
    tag = buf[pos]
    pos += 1
    if tag == NULL:
        return None, pos
    if tag == BOOL:
        _need(buf, pos, 1)
        return buf[pos] != 0, pos + 1
    if tag == INT:
        u, pos = _read_varint(buf, pos, 64)
        return unzigzag(u), pos
    if tag == FLOAT:
        _need(buf, pos, 8)
        return struct.unpack_from("<d", buf, pos)[0], pos + 8
    if tag == STRING:
        u, pos = _read_varint(buf, pos, 32)
        n = unzigzag(u)
        if n < 0:
            raise DecodeError("negative string length at %d" % pos)
        _need(buf, pos, n)
        return bytes(buf[pos:pos + n]), pos + n
    if tag == LIST:
        items = []
        while True:
            _need(buf, pos, 1)
            if buf[pos] == LIST_END:
                return items, pos + 1
            item, pos = decode_one(buf, pos)
            items.append(item)
    if tag == DICT:
        pairs = []
        while True:
            _need(buf, pos, 1)
            if buf[pos] == DICT_END:
                break
            k, pos = decode_one(buf, pos)
            v, pos = decode_one(buf, pos)
            pairs.append((k, v))
        try:
            return dict(pairs), pos + 1
        except TypeError:  # keys that Python cannot hash stay pairs
            return pairs, pos + 1
    raise DecodeError("invalid tag %d at %d" % (tag, pos - 1))


def decode_all(buf):
    """Every top-level value of a buffer."""
    values, pos = [], 0
    while pos < len(buf):
        v, pos = decode_one(buf, pos)
        values.append(v)
    return values


def same(a, b):
    """Equality that tells -0.0 from 0.0 and NaN equals the same NaN."""
    if isinstance(a, float) or isinstance(b, float):
        return (isinstance(a, float) and isinstance(b, float)
                and struct.pack("<d", a) == struct.pack("<d", b))
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return len(a) == len(b) and all(same(k1, k2) and same(v1, v2)
                                        for (k1, v1), (k2, v2) in zip(a.items(), b.items()))
    if isinstance(a, str):
        a = a.encode()
    if isinstance(b, str):
        b = b.encode()
    return type(a) is type(b) and a == b
