"""A master RPC server that lies: it answers requests with scripted values
that no sound server sends, so that the client's copies can be checked
against them. Listens on 127.0.0.1 port 0, prints the port, serves one
connection after another until stdin closes.

Per command (the name the request carries):
  DownloadConfigAsString  p3 600 bytes longer than the caller's buffer, p4 = 600
  FoERead                 p4 4096 bytes whatever the caller's room
  GetS2SConnections       n = 100, each array 2 entries
  EcatMasterCommandGetData  n = 20, p4 only 4 bytes
  GetAdapterList          units "a", 0, "bc" and no final 0 unit; then odd bytes
  MailboxSend             arrays of one entry whatever the count
  MailboxReceive          count 1: lengths above the capacities, p7 of 3 bytes;
                          count 2: p6 of one entry
  GetMasterState          p3 missing from the answer
  IsMasterStarted         result 0x8123, p3 = 7
  DriverIsAvailable       p3 = 0x105
  GetSlaveCount           an answer under a tag nobody waits for first, then p3 = 42
  FreeMaster              the connection closes without an answer
  anything else           the request's values, result 0
"""

import os
import select
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpcwire as w  # noqa: E402

adapter_calls = 0


def lie(name, params):
    """The answer's custom values and result for a request's values, or None to close."""
    global adapter_calls
    out = dict(params)
    result = 0

    def put(n, value, evt=None):
        e, iot, _ = out[n]
        out[n] = (evt or e, iot, value)

    if name == "DownloadConfigAsString":
        put(3, bytes(range(256)) * 2 + bytes(88))
        put(4, 600)
    elif name == "FoERead":
        put(4, bytes([0x5A]) * 4096)
    elif name == "GetS2SConnections":
        for n in (4, 5, 6):
            put(n, [n, n])
        put(7, 100)
    elif name == "EcatMasterCommandGetData":
        put(4, b"\x01\x02\x03\x04")
        put(5, 20)
    elif name == "GetAdapterList":
        adapter_calls += 1
        if adapter_calls == 1:
            put(3, [ord("a"), 0, ord("b"), ord("c")])
        else:
            put(3, b"\x61\x00\x00", w.BLOB | w.FLAG_REPLACEABLE)
    elif name == "MailboxSend":
        for n in (7, 8, 9):
            put(n, [5])
    elif name == "MailboxReceive":
        count = params[3][2]
        if count == 1:
            put(6, [0])
            put(7, b"\x11\x22\x33")
            put(8, [1000])
            put(10, [0])
        else:
            put(6, [0])
            put(7, bytes(64))
            put(8, [1] * count)
            put(10, [0] * count)
    elif name == "GetMasterState":
        del out[3]
    elif name == "IsMasterStarted":
        result = 0x8123
        put(3, 7)
    elif name == "DriverIsAvailable":
        put(3, 0x105)
    elif name == "FreeMaster":
        return None, None
    put(1, result)
    return out, result


def answer(sock, user, values):
    name = None
    frame = []
    params = {}
    for item_id, evt, iot, value in values:
        if item_id == w.ID_NAME:
            name = value
        if w.ID_CUSTOM <= item_id < w.ID_TIMEOUT:
            params[item_id - w.ID_CUSTOM] = (evt & ~w.LOCAL_FLAGS, iot, value)
        elif item_id != w.ID_TIMEOUT:
            frame.append((item_id, evt, iot, value))
    out, _ = lie(name, params)
    if out is None:
        return False
    if name == "GetSlaveCount":
        sock.sendall(w.message(user + 1000, encode(frame, out)))
        out[3] = (w.INT, w.IOT_OUT, 42)
    sock.sendall(w.message(user, encode(frame, out)))
    return True


def encode(frame, out):
    items = [w.value_item(i, e, iot, v) for i, e, iot, v in frame]
    items.append(w.value_item(w.ID_RET, w.INT, w.IOT_INOUT, 0))
    for n in sorted(out):
        e, iot, v = out[n]
        items.append(w.value_item(w.ID_CUSTOM + n, e, iot, v))
    return b"".join(items)


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            head, body = w.read_message(conn)
            if head["ttlg"] != w.TTLG_DATA:
                continue
            if not answer(conn, head["user"], w.decode_payload(body)):
                return
    except (ConnectionError, OSError, ValueError, struct.error):
        return
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print(listener.getsockname()[1], flush=True)
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 64):
            return
        if listener in ready:
            conn, _ = listener.accept()
            serve(conn)


if __name__ == "__main__":
    main()
