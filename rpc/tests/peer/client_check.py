"""An independent client of the master RPC protocol against rpc_fake_server.

argv[1]: the rpc_fake_server program; argv[2]: the protocol table
(commands.def), whose rows give every request's parameters.
"""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpcwire as w  # noqa: E402

SERVER = None
TABLE = None

ROW = re.compile(r'^RPC_CMD\((\d+), (\w+), "(\w*)", (\w+)((?:, RPC_P\(0x[0-9A-F]+, \w+, \w+, \w+\))*)\)$')
PARAM = re.compile(r'RPC_P\((0x[0-9A-F]+), (\w+), (\w+), (\w+)\)')
DIRS = {"IN": w.IOT_IN, "OUT": w.IOT_OUT, "IO": w.IOT_INOUT}
PATTERN = {"U8": 0xA5, "U16": 0xA55A, "U32": 0xA5A55A5A}
MASK = {"U8": 0xFF, "U16": 0xFFFF, "U32": 0xFFFFFFFF}
# Rows whose own parameters are scalars: executed against the fake back-end.
SCALAR = {0, 2, 4, 6, 7, 8, 9, 10, 12, 18, 19, 20, 21, 22, 29, 32, 33, 39, 51, 52, 53, 54, 55, 60, 63, 71, 74,
          75, 77, 78, 79, 81, 86, 90, 93, 95, 99, 100, 101, 107, 108, 114, 115, 121, 122, 128}
GAPS = [26, 28, 30, 49, 66, 67, 68, 69, 70, 129, 0x10000]
# Parameters that the samples would not satisfy.
VALID = {73: {3: bytes(118)}}
# Requests that break a size rule or limit: (code, {parameter: value}).
INVALID = [
    (5, {3: bytes(105)}),                                   # longer than the statistics record
    (11, {3: 2, 4: [1]}),                                   # list shorter than n
    (24, {3: 2, 4: [1, 2], 6: -8, 7: bytes(16)}),           # 0xFFFFFFF8: n x bytes per slave (narrowed) past p7
    (72, {7: 0x20000001, 8: [1]}),                          # 8n past 32 bits
    (13, {4: bytes(8), 5: 9}),                              # inputs past the buffer
    (14, {5: bytes(3)}),                                    # variable needs 4 bytes
    (62, {3: 0xFFF0, 4: "card.bin"}),                       # the card's files by name
    (64, {5: 9}),                                           # FoE length past the data
    (73, {3: bytes(117)}),                                  # master diagnostics short
    (82, {6: bytes(7)}),                                    # emergency time short
    (103, {4: 9}),                                          # lock name past its text
    (111, {12: bytes(9)}),                                  # trigger value longer than 8
    (119, {4: bytes(5)}),                                   # net id short
    (125, {4: 3}),                                          # more commands than indexes
    (126, {3: 1, 4: []}),                                   # fewer handles than n
    (127, {3: 2, 4: [1, 2], 5: [4]}),                       # fewer sizes than n
]
IN_VALUE = 0x12345678


def read_table(path):
    rows = []
    with open(path) as f:
        for line in f:
            m = ROW.match(line.strip())
            if m:
                params = [(int(t, 16), DIRS[d], width, kind) for t, d, width, kind in PARAM.findall(m.group(5))]
                rows.append({"code": int(m.group(1)), "name": m.group(2), "client": m.group(3) or m.group(2),
                             "p2": m.group(4), "params": params})
    return rows


def sample(type_word, iot, in_value=IN_VALUE):
    code = type_word & 0xFF
    if code in (w.INT, w.UINT):
        return 0 if iot == w.IOT_OUT else in_value
    if code == w.HANDLE:
        return 0
    if code in (w.STR, w.WSTR):
        return "x"
    if code == w.BLOB:
        return bytes(range(8))
    if code == w.WBLOB:
        return [1, 2, 3, 4]
    if code == w.DWBLOB:
        return [1, 2]
    return [1]


def frame(name, cmd_id, big=False):
    return [w.value_item(w.ID_NAME, w.STR, w.IOT_INOUT, name, big),
            w.value_item(w.ID_CMD_TYPE, w.UINT, w.IOT_INOUT, 1, big),
            w.value_item(w.ID_CMD_ID, w.UINT, w.IOT_INOUT, cmd_id, big),
            w.value_item(w.ID_TIMEOUT, w.UINT, w.IOT_INOUT, 12000, big)]


def request(row, cmd_id, master, drop_p2=False, p2_iot=None, in_value=IN_VALUE, values=None, big=False):
    """Items of a well-formed request of the row, and the parameters sent.

    values: {parameter number: value} replacing the samples."""
    sent = [(w.INT, w.IOT_IN, row["code"]), (w.INT, w.IOT_OUT, 0x8003)]
    if row["p2"] != "OWN" and not drop_p2:
        iot = w.IOT_OUT if row["p2"] == "MASTER_OUT" else w.IOT_IN
        sent.append((w.HANDLE, p2_iot or iot, 0 if iot == w.IOT_OUT else master))
    first = 2 if row["p2"] == "OWN" else 3
    for k, (type_word, iot, _, _) in enumerate(row["params"]):
        value = sample(type_word, iot, in_value)
        if values and first + k in values:
            value = values[first + k]
        sent.append((type_word, iot, value))
    items = frame(row["client"], cmd_id, big)
    for n, (t, iot, v) in enumerate(sent):
        items.append(w.value_item(w.ID_CUSTOM + n, t, iot, v, big))
    return b"".join(items), sent


def call(sock, cmd_id, payload, big=False):
    sock.sendall(w.message(cmd_id, payload, big))
    head, body = w.read_message(sock)
    assert head["user"] == cmd_id, (head, cmd_id)
    return w.decode_payload(body)


def custom(values):
    return {i - w.ID_CUSTOM: (evt, iot, v) for i, evt, iot, v in values if w.ID_CUSTOM <= i < w.ID_TIMEOUT}


def ret_of(values):
    return [v for i, _, _, v in values if i == w.ID_RET][0] & 0xFFFFFFFF


class FakeServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = read_table(TABLE)
        cls.log = tempfile.NamedTemporaryFile(prefix="rpc_calls", delete=False).name
        cls.proc = subprocess.Popen([SERVER, cls.log], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.port = int(cls.proc.stdout.readline())
        cls.sock = w.connect(cls.port)
        values = call(cls.sock, 1, request(cls.rows[0], 1, 0)[0])
        cls.master = custom(values)[2][2]

    @classmethod
    def tearDownClass(cls):
        cls.sock.close()
        cls.proc.stdin.close()
        cls.proc.wait(timeout=30)
        os.unlink(cls.log)

    def test_table_has_every_command(self):
        self.assertEqual(len(self.rows), 120)
        self.assertEqual(self.master, 1)

    def test_every_row_is_answered_with_its_parameters(self):
        cmd_id = 100
        for row in self.rows:
            cmd_id += 1
            scalar = row["code"] in SCALAR
            # Counts and sizes of 0 keep the array rows within their samples.
            payload, sent = request(row, cmd_id, self.master, in_value=IN_VALUE if scalar else 0,
                                    values=VALID.get(row["code"]))
            values = call(self.sock, cmd_id, payload)
            with self.subTest(code=row["code"]):
                self.assertEqual([i for i, _, _, _ in values[:4]], [0, 2, 1, 3])
                self.assertEqual(ret_of(values), 0)
                got = custom(values)
                self.assertEqual(len(got), len(sent))
                for n, (t, iot, _) in enumerate(sent):
                    self.assertEqual(got[n][0], t, "p%d type" % n)
                    self.assertEqual(got[n][1], iot, "p%d direction" % n)
                result = got[1][2] & 0xFFFFFFFF
                self.assertEqual(result, 0)
                if not scalar:
                    continue
                first = 2 if row["p2"] == "OWN" else 3
                for k, (t, iot, width, _) in enumerate(row["params"]):
                    if iot != w.IOT_IN and width in PATTERN:
                        self.assertEqual(got[first + k][2] & 0xFFFFFFFF, PATTERN[width], "p%d" % (first + k))

    def test_call_log_shows_narrowed_arguments(self):
        row = [r for r in self.rows if r["code"] == 10][0]
        call(self.sock, 7, request(row, 7, self.master)[0])
        with open(self.log) as f:
            lines = f.read().splitlines()
        self.assertIn("RequestSlaveState * %d %d" % (IN_VALUE & 0xFFFF, IN_VALUE & 0xFF), lines)
        self.assertIn("CreateMaster *", lines)

    def test_invalid_requests_reach_no_back_end(self):
        rows = {r["code"]: r for r in self.rows}
        for n, (code, values) in enumerate(INVALID):
            with self.subTest(code=code, values=sorted(values)):
                with open(self.log) as f:
                    before = f.read()
                got = custom(call(self.sock, 900 + n, request(rows[code], 900 + n, self.master, in_value=0,
                                                              values=values)[0]))
                self.assertEqual(got[1][2] & 0xFFFFFFFF, 0x8002)
                with open(self.log) as f:
                    self.assertEqual(f.read(), before)

    def test_records_follow_the_requests_byte_order(self):
        rows = {r["code"]: r for r in self.rows}
        frame_fields = "IHQQQHHIQHHIQIQ"

        def frame_record(k, o):
            return struct.pack(o + frame_fields, 0xA0000000 + k, 0x0102, 0x1112131415161718, 0x2122232425262728,
                               0x3132333435363738, 0x0405, 0x0607, 0x41424344, 0x5152535455565758, 0x0809, 0x0A0B,
                               0x61626364, 0x7172737475767778, 0x81828384, 0x9192939495969798)

        def master_record(o):
            return (struct.pack(o + "IHHHH", 0x01020304, 0x0506, 0x0708, 0x090A, 0x0B0C) + bytes(32) +
                    struct.pack(o + "I", 0x0D0E0F10) + bytes(64) + struct.pack(o + "I", 0x11121314) + bytes(2))

        def slave_record(k, o):
            return (struct.pack(o + "5I", 0x21222300 + k, 0x31323334, 0x41424344, 0x51525354, 0x61626364) +
                    bytes(range(20, 38)) + struct.pack(o + "H", 0x7172))

        for big in (False, True):
            o = ">" if big else "<"
            with self.subTest(big=big):
                got = custom(call(self.sock, 950, request(rows[5], 950, self.master, values={3: bytes(104)},
                                                          big=big)[0], big))
                self.assertEqual(got[3][2], struct.pack(o + "26I", *[0x11223300 + i for i in range(26)]))
                got = custom(call(self.sock, 951, request(rows[76], 951, self.master, values={3: 3, 5: bytes(222)},
                                                          big=big)[0], big))
                self.assertEqual(got[4][2], 2)
                self.assertEqual(got[5][2], frame_record(0, o) + frame_record(1, o) + bytes(74))
                got = custom(call(self.sock, 952, request(rows[72], 952, self.master, in_value=0,
                                                          values={7: 3, 8: [0, 0, 0]}, big=big)[0], big))
                raw = b"".join(struct.pack(o + "Q", 0x0102030405060700 + i) for i in range(3))
                self.assertEqual(got[8][2], list(struct.unpack("<3Q", raw)))
                got = custom(call(self.sock, 953, request(rows[73], 953, self.master, in_value=0,
                                                          values={3: bytes(118), 4: 2, 5: [1, 2], 6: bytes(80)},
                                                          big=big)[0], big))
                self.assertEqual(got[3][2], master_record(o))
                self.assertEqual(got[6][2], slave_record(0, o) + slave_record(1, o))

    def test_codes_without_command(self):
        for n, code in enumerate(GAPS):
            items = frame("Gap", 300 + n) + [
                w.value_item(w.ID_CUSTOM, w.UINT, w.IOT_IN, code),
                w.value_item(w.ID_CUSTOM + 1, w.INT, w.IOT_OUT, 0x8003),
                w.value_item(w.ID_CUSTOM + 2, w.HANDLE, w.IOT_IN, self.master)]
            values = call(self.sock, 300 + n, b"".join(items))
            self.assertEqual(ret_of(values), 0, code)
            self.assertEqual(custom(values)[1][2], 0x8004, code)

    def test_unusable_code_or_result(self):
        handle_code = frame("X", 400) + [w.value_item(w.ID_CUSTOM, w.HANDLE, w.IOT_IN, 8),
                                         w.value_item(w.ID_CUSTOM + 1, w.INT, w.IOT_OUT, 0x8003)]
        values = call(self.sock, 400, b"".join(handle_code))
        self.assertEqual(ret_of(values), 0xFFFFFFFF)
        no_result = frame("X", 401) + [w.value_item(w.ID_CUSTOM, w.INT, w.IOT_IN, 8)]
        values = call(self.sock, 401, b"".join(no_result))
        self.assertEqual(ret_of(values), 0xFFFFFFFF)
        self.assertEqual(list(custom(values)), [0])

    def test_master_parameter(self):
        for row in self.rows:
            with self.subTest(code=row["code"]):
                values = call(self.sock, 500, request(row, 500, self.master, drop_p2=True)[0])
                expected = 0x8002 if row["p2"] != "OWN" else 0
                self.assertEqual(custom(values)[1][2] & 0xFFFFFFFF, expected)
                if row["p2"] == "OWN":
                    continue
                wrong = w.IOT_IN if row["p2"] == "MASTER_OUT" else w.IOT_OUT
                values = call(self.sock, 501, request(row, 501, self.master, p2_iot=wrong)[0])
                self.assertEqual(custom(values)[1][2], 0x8002)

    def test_pipelined_requests_run_in_arrival_order(self):
        rows = {r["code"]: r for r in self.rows}
        data = b"".join(w.message(600 + n, request(rows[c], 600 + n, self.master)[0])
                        for n, c in enumerate([8, 16, 19]))
        self.sock.sendall(data)
        tags = [w.read_message(self.sock)[0]["user"] for _ in range(3)]
        self.assertEqual(tags, [600, 601, 602])

    def test_malformed_request_is_answered_and_the_next_served(self):
        rows = {r["code"]: r for r in self.rows}
        payload = request(rows[8], 700, self.master)[0]
        broken = payload + w.item(w.ID_CUSTOM + 9, w.INT, w.IOT_IN, b"\0\0\0\0", size=200)
        values = call(self.sock, 700, broken)
        self.assertEqual(ret_of(values), 0xFFFFFFFF)
        values = call(self.sock, 701, request(rows[8], 701, self.master)[0])
        self.assertEqual(custom(values)[1][2], 0)

    def test_connection_limit(self):
        extra = []
        try:
            # 100 connections in all; this class holds one.
            for _ in range(99):
                extra.append(w.connect(self.port))
            rows = {r["code"]: r for r in self.rows}
            for s in extra[-1:]:
                self.assertEqual(custom(call(s, 800, request(rows[8], 800, self.master)[0]))[1][2], 0)
            # Connection 101 is closed at once, before any answer.
            over = None
            try:
                over = w.connect(self.port)
                over.sendall(w.message(801, request(rows[8], 801, self.master)[0]))
                self.assertEqual(over.recv(16), b"")
            except (ConnectionResetError, BrokenPipeError):
                pass
            if over is not None:
                over.close()
            extra.pop().close()
            # The freed slot serves again (the server notices the close first).
            for attempt in range(100):
                s = w.connect(self.port)
                try:
                    values = call(s, 802, request(rows[8], 802, self.master)[0])
                    extra.append(s)
                    break
                except (ConnectionError, AssertionError, socket.timeout):
                    s.close()
            else:
                self.fail("no slot freed")
            self.assertEqual(custom(values)[1][2], 0)
        finally:
            for s in extra:
                s.close()


if __name__ == "__main__":
    SERVER, TABLE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)
