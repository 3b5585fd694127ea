"""A small independent client of the remote card interface's wire protocol.

Frames: a 12-byte little-endian header (u64 transaction id, u8 function code, u8 flags,
u16 payload length) in front of each payload. Flags: 0x01 first, 0x02 last, 0x04 request,
0x08 feedback. An error reply has bit 7 of the code set and a u32 error code in front of its
payload. Long messages go out in fragments of at most 65535 payload bytes, each request
fragment with a transaction id of its own; the reply repeats the id of the last fragment.
Payloads of codes 0x29, 0x2E and 0x33 are scrambled: byte i XOR a 7-bit counter (restarting
per frame) XOR key byte i mod 4.
"""
import socket
import struct
import time

import tulp_wire as w

HEADER = struct.Struct("<QBBH")
FIRST, LAST, REQUEST, FEEDBACK = 0x01, 0x02, 0x04, 0x08
ERROR_BIT = 0x80
MAX_PAYLOAD = 65535

# The key word and counter start every client and server of the card interface share.
SCRAMBLE_KEY = 0x6A3D91C5
SCRAMBLE_START = 0x35
SCRAMBLED_CODES = (0x29, 0x2E, 0x33)


def scramble(payload, key=SCRAMBLE_KEY, start=SCRAMBLE_START):
    k = key.to_bytes(4, "little")
    r = start
    out = bytearray(len(payload))
    for i, b in enumerate(payload):
        out[i] = b ^ r ^ k[i % 4]
        r = (r + 1) & 0x7F
    return bytes(out)


class Frame:
    def __init__(self, tid, code, flags, payload):
        self.tid, self.code, self.flags, self.payload = tid, code, flags, payload

    @property
    def error(self):
        if self.code & ERROR_BIT and len(self.payload) >= 4:
            return struct.unpack_from("<I", self.payload)[0]
        return 0

    @property
    def body(self):
        return self.payload[4:] if self.code & ERROR_BIT else self.payload

    def __repr__(self):
        return "Frame(tid=%#x, code=%#x, flags=%#x, %d bytes)" % (
            self.tid, self.code, self.flags, len(self.payload))


class Reply:
    """What came back for one request: the error code, the joined payload, the frames and the
    feedback payloads before it."""

    def __init__(self):
        self.error = 0
        self.payload = b""
        self.frames = []
        self.feedback = []
        self.feedback_flags = []

    def values(self):
        """The reply list, decoded."""
        v, end = w.decode_one(self.payload)
        if end != len(self.payload):
            raise w.DecodeError("%d bytes after the reply" % (len(self.payload) - end))
        return v

    def body_of_last(self):
        return self.frames[-1].body if self.frames else b""

    @property
    def text(self):
        return self.payload.decode(errors="replace")


class ProtocolError(Exception):
    pass


class Client:
    def __init__(self, host, port, timeout=10.0, first_tid=0x12340000):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.next_tid = first_tid
        self.rx = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- frames --------------------------------------------------------------------------
    def send_frame(self, code, flags, payload, tid=None):
        if tid is None:
            tid = self.next_tid
            self.next_tid += 1
        if code & 0x7F in SCRAMBLED_CODES:
            payload = scramble(payload)
        self.sock.sendall(HEADER.pack(tid, code, flags, len(payload)) + payload)
        return tid

    def send_request(self, code, payload, max_payload=MAX_PAYLOAD):
        """Sends a request, cut into fragments; the ids of its frames."""
        pieces = [payload[i:i + max_payload] for i in range(0, len(payload), max_payload)] or [b""]
        tids = []
        for n, piece in enumerate(pieces):
            flags = REQUEST
            if n == 0:
                flags |= FIRST
            if n == len(pieces) - 1:
                flags |= LAST
            tids.append(self.send_frame(code, flags, piece))
        return tids

    def recv_frame(self, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if len(self.rx) >= HEADER.size:
                tid, code, flags, n = HEADER.unpack_from(self.rx)
                if len(self.rx) >= HEADER.size + n:
                    payload = self.rx[HEADER.size:HEADER.size + n]
                    self.rx = self.rx[HEADER.size + n:]
                    if code & 0x7F in SCRAMBLED_CODES:
                        if code & ERROR_BIT and len(payload) >= 4:
                            payload = payload[:4] + scramble(payload[4:])
                        else:
                            payload = scramble(payload)
                    return Frame(tid, code, flags, payload)
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise socket.timeout("no frame")
                self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ProtocolError("connection closed")
            self.rx += chunk

    def wait_reply(self, tid, timeout=None):
        """Collects feedback and reply frames for the transaction id until the last one."""
        reply = Reply()
        while True:
            f = self.recv_frame(timeout)
            if f.tid != tid:
                raise ProtocolError("frame for %#x while waiting for %#x" % (f.tid, tid))
            if f.flags & REQUEST:
                raise ProtocolError("request flag in a reply")
            if f.flags & FEEDBACK:
                reply.feedback.append(f.payload)
                reply.feedback_flags.append(f.flags)
                continue
            reply.frames.append(f)
            if f.flags & FIRST:
                reply.payload = b""
            reply.error = f.error
            reply.payload += f.body
            if f.flags & LAST:
                return reply

    # ---- calls ---------------------------------------------------------------------------
    def request(self, code, payload, timeout=None, max_payload=MAX_PAYLOAD):
        tids = self.send_request(code, payload, max_payload)
        reply = self.wait_reply(tids[-1], timeout)
        reply.tids = tids
        return reply

    def call(self, name, *args, code=0x28, timeout=None):
        """A call in binjson: the name, then the argument list."""
        return self.request(code, w.encode(name) + w.encode(list(args)), timeout)

    def call_ok(self, name, *args, code=0x28, timeout=None):
        """The decoded reply list of a call that must not fail."""
        r = self.call(name, *args, code=code, timeout=timeout)
        if r.error:
            raise ProtocolError("%s failed with %d: %s" % (name, r.error, r.text))
        return r.values()
