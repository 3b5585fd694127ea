"""An independent client of the master RPC protocol against rpc_fake_server.

argv[1]: the rpc_fake_server program; argv[2]: the protocol table
(commands.def), whose rows give every request's parameters.
"""

import os
import re
import socket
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


def sample(type_word, iot):
    code = type_word & 0xFF
    if code in (w.INT, w.UINT):
        return 0 if iot == w.IOT_OUT else IN_VALUE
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


def frame(name, cmd_id):
    return [w.value_item(w.ID_NAME, w.STR, w.IOT_INOUT, name),
            w.value_item(w.ID_CMD_TYPE, w.UINT, w.IOT_INOUT, 1),
            w.value_item(w.ID_CMD_ID, w.UINT, w.IOT_INOUT, cmd_id),
            w.value_item(w.ID_TIMEOUT, w.UINT, w.IOT_INOUT, 12000)]


def request(row, cmd_id, master, drop_p2=False, p2_iot=None):
    """Items of a well-formed request of the row, and the parameters sent."""
    sent = [(w.INT, w.IOT_IN, row["code"]), (w.INT, w.IOT_OUT, 0x8003)]
    if row["p2"] != "OWN" and not drop_p2:
        iot = w.IOT_OUT if row["p2"] == "MASTER_OUT" else w.IOT_IN
        sent.append((w.HANDLE, p2_iot or iot, 0 if iot == w.IOT_OUT else master))
    for type_word, iot, _, _ in row["params"]:
        sent.append((type_word, iot, sample(type_word, iot)))
    items = frame(row["client"], cmd_id)
    for n, (t, iot, v) in enumerate(sent):
        items.append(w.value_item(w.ID_CUSTOM + n, t, iot, v))
    return b"".join(items), sent


def call(sock, cmd_id, payload):
    sock.sendall(w.message(cmd_id, payload))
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
            payload, sent = request(row, cmd_id, self.master)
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
                if row["code"] not in SCALAR:
                    self.assertEqual(result, 0x8004)
                    continue
                self.assertEqual(result, 0)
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
                expected = 0x8002 if row["p2"] != "OWN" else (0 if row["code"] in SCALAR else 0x8004)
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
