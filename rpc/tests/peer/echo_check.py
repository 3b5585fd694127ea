"""Runs the independent codec against rpc_echo_peer (path in argv[1])."""

import os
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpcwire as w  # noqa: E402

PEER = None
REFUSED = [(w.ID_ERROR, w.UINT, w.IOT_INOUT, 1)]


def create_master_request(cmd_id):
    """The request "CreateMaster" with code, result and master handle."""
    return b"".join([
        w.value_item(w.ID_NAME, w.STR, w.IOT_INOUT, "CreateMaster"),
        w.value_item(w.ID_CMD_TYPE, w.UINT, w.IOT_INOUT, 1),
        w.value_item(w.ID_CMD_ID, w.UINT, w.IOT_INOUT, cmd_id),
        w.value_item(w.ID_TIMEOUT, w.UINT, w.IOT_INOUT, 20000),
        w.value_item(w.ID_CUSTOM + 0, w.INT, w.IOT_IN, 0),
        w.value_item(w.ID_CUSTOM + 1, w.INT, w.IOT_OUT, 0x8003),
        w.value_item(w.ID_CUSTOM + 2, w.HANDLE, w.IOT_INOUT, 0),
    ])


class EchoPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.port = int(cls.proc.stdout.readline())

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=30)
        assert cls.proc.returncode == 0, cls.proc.returncode

    def setUp(self):
        self.sock = w.connect(self.port)

    def tearDown(self):
        self.sock.close()

    def roundtrip(self, payload, tag=7):
        self.sock.sendall(w.message(tag, payload))
        head, body = w.read_message(self.sock)
        self.assertEqual((head["endian"], head["ttlg"], head["user"]), (0, w.TTLG_DATA, tag))
        return body

    def test_create_master_comes_back_byte_for_byte(self):
        payload = create_master_request(0x1234)
        self.assertEqual(len(payload), 177)
        offsets, at = [], 0
        while at < len(payload):
            offsets.append(at)
            at += struct.unpack_from("<I", payload, at + 16)[0]
        self.assertEqual(offsets, [0, 33, 57, 81, 105, 129, 153])
        self.sock.sendall(w.message(0x1234, payload))
        head, body = w.read_message(self.sock)
        self.assertEqual(head, {"endian": 0, "ttlg": 1, "user": 0x1234, "size": 177})
        self.assertEqual(body, payload)

    def test_value_sets_come_back_as_decoded(self):
        # (items sent, values expected back)
        cases = [
            ("every type",
             [(5, w.INT, 1, -5), (6, w.UINT, 2, 0xFFFFFFFF), (7, w.HANDLE, 3, 42), (8, w.STR, 1, "text"),
              (9, w.WSTR, 1, "wide\u20ac"), (10, w.BLOB, 3, b"\x00\x01\xff"), (11, w.WBLOB, 2, [1, 0xFFFF]),
              (12, w.DWBLOB, 2, [7, 0xDEADBEEF]), (13, w.BLOB64, 2, [1, 2 ** 63 + 5])],
             None),
            ("null and empty texts and arrays",
             [(5, w.STR, 1, None), (6, w.STR, 1, ""), (7, w.WSTR, 1, None), (8, w.WSTR, 1, ""),
              (9, w.BLOB, 1, None), (10, w.DWBLOB, 1, None)],
             None),
            ("owned flag cleared, replaceable flag kept",
             [(5, w.BLOB | 0x1000, 2, b"abc"), (6, w.DWBLOB | w.FLAG_REPLACEABLE, 2, [9])],
             [(5, w.BLOB, 2, b"abc"), (6, w.DWBLOB | w.FLAG_REPLACEABLE, 2, [9])]),
        ]
        for name, sent, expected in cases:
            with self.subTest(name):
                payload = b"".join(w.value_item(i, t, d, v) for i, t, d, v in sent)
                back = w.decode_payload(self.roundtrip(payload))
                self.assertEqual(back, expected if expected is not None else sent)

    def test_malformed_items_decode_as_the_rules_say(self):
        cases = [
            ("an unknown type comes back without data", w.item(5, 0x40, 3, b"zz"), [(5, 0x40, 3, None)]),
            ("INT with 2 data bytes is 0", w.item(5, w.INT, 1, b"\x07\x00"), [(5, w.INT, 1, 0)]),
            ("text without terminator is empty", w.item(5, w.STR, 1, b"abc"), [(5, w.EMPTY, 1, None)]),
            ("wide text without terminator is empty", w.item(5, w.WSTR, 1, b"a\0b\0"), [(5, w.EMPTY, 1, None)]),
            ("wide text of odd length is empty", w.item(5, w.WSTR, 1, b"a\0\0"), [(5, w.EMPTY, 1, None)]),
            ("item size below 20 is refused", w.item(5, w.UINT, 1, b"\1\0\0\0", size=12), REFUSED),
            ("item size 0 is refused", w.item(5, w.UINT, 1, b"\1\0\0\0", size=0), REFUSED),
            ("item past the end is refused",
             w.value_item(5, w.UINT, 1, 3) + w.item(6, w.BLOB, 1, b"xyz", size=200), REFUSED),
            ("truncated item header is refused", w.value_item(5, w.UINT, 1, 3) + b"\1\2\3", REFUSED),
        ]
        for name, payload, expected in cases:
            with self.subTest(name):
                self.assertEqual(w.decode_payload(self.roundtrip(payload)), expected)
        # The connection stays open after refusals.
        self.assertEqual(w.decode_payload(self.roundtrip(w.value_item(5, w.UINT, 1, 9))), [(5, w.UINT, 1, 9)])

    def test_big_endian_items_decode_right(self):
        sent = [(5, w.INT, 1, -2), (6, w.UINT, 1, 0x01020304), (7, w.STR, 1, "be"), (8, w.WSTR, 1, "BE\u00e9"),
                (9, w.BLOB, 1, b"\x01\x02\x03"), (10, w.WBLOB, 1, [0x0102, 3]), (11, w.DWBLOB, 1, [0x01020304]),
                (12, w.BLOB64, 1, [0x0102030405060708])]
        payload = b"".join(w.value_item(i, t, d, v, big=True) for i, t, d, v in sent)
        self.sock.sendall(w.message(0xA1B2C3D4, payload, big=True))
        head, body = w.read_message(self.sock)
        self.assertEqual((head["endian"], head["user"]), (0, 0xA1B2C3D4))
        self.assertEqual(w.decode_payload(body), sent)
        # Written back in our own order with marker 0.
        self.assertEqual(struct.unpack_from("<I", body, 12)[0], 0)

    def test_three_mib_blob(self):
        data = bytes((i * 7 + 3) & 0xFF for i in range(3 << 20))
        back = w.decode_payload(self.roundtrip(w.value_item(5, w.BLOB, 3, data)))
        self.assertEqual(back, [(5, w.BLOB, 3, data)])

    def test_request_written_byte_by_byte(self):
        request = w.message(3, create_master_request(3))
        for b in request:
            self.sock.send(bytes([b]))
        head, body = w.read_message(self.sock)
        self.assertEqual((head["user"], body), (3, request[16:]))

    def test_two_requests_in_one_write(self):
        first, second = create_master_request(1), w.value_item(5, w.UINT, 1, 2)
        self.sock.sendall(w.message(1, first) + w.message(2, second))
        self.assertEqual(w.read_message(self.sock), ({"endian": 0, "ttlg": 1, "user": 1, "size": 177}, first))
        head, body = w.read_message(self.sock)
        self.assertEqual((head["user"], body), (2, second))

    def test_keepalive_and_empty_header_before_a_request(self):
        request = w.value_item(5, w.UINT, 1, 11)
        self.sock.settimeout(2.0)
        self.sock.sendall(w.header(w.TTLG_KEEPALIVE, 0, 0) + w.header(w.TTLG_DATA, 9, 0) + w.message(4, request))
        head, body = w.read_message(self.sock)
        self.assertEqual((head["user"], body), (4, request))

    def test_header_above_maximum_closes_and_a_new_connection_works(self):
        self.sock.sendall(w.header(w.TTLG_DATA, 1, 0x7FFFFFFF) + b"x" * 64)
        self.sock.settimeout(5.0)
        try:
            closed = self.sock.recv(16) == b""
        except ConnectionResetError:
            closed = True
        self.assertTrue(closed)
        other = w.connect(self.port)
        try:
            other.sendall(w.message(5, w.value_item(5, w.UINT, 1, 5)))
            head, body = w.read_message(other)
            self.assertEqual(w.decode_payload(body), [(5, w.UINT, 1, 5)])
        finally:
            other.close()


if __name__ == "__main__":
    PEER = sys.argv.pop(1)
    unittest.main(verbosity=2)
