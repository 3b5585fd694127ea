"""An independent codec of the master RPC message format (plain python3).

Written from the format's tables: a 16-byte header {endian, ttlg, user data,
size} and a payload of items {id, evt, iot, endian, size} + data, all u32 in
the sender's byte order. A sender writing a non-zero endian marker is taken
to use big-endian fields.
"""

import socket
import struct

HEADER_SIZE = 16
ITEM_HEADER_SIZE = 20

TTLG_DATA = 1
TTLG_KEEPALIVE = 2

INT, UINT, HANDLE = 1, 2, 3
STR, WSTR = 17, 18
BLOB, WBLOB, DWBLOB, BLOB64 = 19, 20, 21, 22
EMPTY = 0

FLAG_REPLACEABLE = 0x100
LOCAL_FLAGS = 0xF000

ID_NAME, ID_CMD_ID, ID_CMD_TYPE, ID_RET, ID_ERROR = 0, 1, 2, 3, 4
ID_CUSTOM = 5
ID_TIMEOUT = 0x7FFFFFFF

IOT_IN, IOT_OUT, IOT_INOUT = 1, 2, 3

_ELEMENT = {WBLOB: ("H", 2), DWBLOB: ("I", 4), BLOB64: ("Q", 8)}


def _order(big):
    return ">" if big else "<"


def header(ttlg, user_data, size, big=False):
    marker = 1 if big else 0
    return struct.pack(_order(big) + "4I", marker, ttlg, user_data, size)


def parse_header(raw):
    endian, = struct.unpack_from("<I", raw, 0)
    order = "<" if endian == 0 else ">"
    _, ttlg, user, size = struct.unpack(order + "4I", raw[:HEADER_SIZE])
    return {"endian": endian, "ttlg": ttlg, "user": user, "size": size}


def value_data(evt, value, big=False):
    """The data bytes of a value of type evt (low 8 bits) as the table says."""
    code = evt & 0xFF
    o = _order(big)
    if code in (INT,):
        return struct.pack(o + "i", value)
    if code in (UINT, HANDLE):
        return struct.pack(o + "I", value)
    if code == STR:
        return b"" if value is None else value.encode("latin-1") + b"\0"
    if code == WSTR:
        if value is None:
            return b""
        enc = "utf-16-be" if big else "utf-16-le"
        return value.encode(enc) + b"\0\0"
    if code == BLOB:
        return b"" if value is None else bytes(value)
    if code in _ELEMENT:
        if value is None:
            return b""
        fmt, _ = _ELEMENT[code]
        return struct.pack(o + fmt * len(value), *value)
    return b""


def item(item_id, evt, iot, data, big=False, size=None):
    """One item; size overrides the declared size (for malformed items)."""
    marker = 1 if big else 0
    declared = ITEM_HEADER_SIZE + len(data) if size is None else size
    return struct.pack(_order(big) + "5I", item_id, evt, iot, marker, declared) + data


def value_item(item_id, evt, iot, value, big=False):
    return item(item_id, evt, iot, value_data(evt, value, big), big)


def message(user_data, payload, big=False):
    return header(TTLG_DATA, user_data, len(payload), big) + payload


def decode_payload(payload):
    """Items of a payload as (id, evt, iot, value) by the receiver's rules.

    Raises ValueError for an item that leaves the payload or is below 20 bytes.
    """
    values = []
    offset = 0
    while offset < len(payload):
        if len(payload) - offset < ITEM_HEADER_SIZE:
            raise ValueError("item header past the end")
        marker, = struct.unpack_from("<I", payload, offset + 12)
        o = "<" if marker == 0 else ">"
        item_id, evt, iot, _, size = struct.unpack_from(o + "5I", payload, offset)
        if size < ITEM_HEADER_SIZE or offset + size > len(payload):
            raise ValueError("item size %d at offset %d" % (size, offset))
        data = payload[offset + ITEM_HEADER_SIZE: offset + size]
        values.append((item_id, evt, iot, _decode_value(evt, data, o)))
        offset += size
    return values


def _decode_value(evt, data, o):
    code = evt & 0xFF
    if code in (INT, UINT, HANDLE):
        if len(data) < 4:
            return 0
        return struct.unpack_from(o + ("i" if code == INT else "I"), data)[0]
    if code == STR:
        return None if not data else data.split(b"\0", 1)[0].decode("latin-1")
    if code == WSTR:
        if not data:
            return None
        text = data.decode("utf-16-be" if o == ">" else "utf-16-le")
        return text.split("\0", 1)[0]
    if code == BLOB:
        return None if not data else bytes(data)
    if code in _ELEMENT:
        if not data:
            return None
        fmt, width = _ELEMENT[code]
        count = len(data) // width
        return list(struct.unpack_from(o + fmt * count, data))
    return None


def recv_exact(sock, n):
    chunks = []
    while n:
        chunk = sock.recv(n)
        if not chunk:
            raise ConnectionError("connection closed")
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def read_message(sock):
    """(header dict, payload bytes) of the next message."""
    head = parse_header(recv_exact(sock, HEADER_SIZE))
    return head, recv_exact(sock, head["size"])


def connect(port, timeout=10.0):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock
