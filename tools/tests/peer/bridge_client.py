"""A configuration tool's calls through the bridge, written with the
independent codec of the RPC message format (rpc/tests/peer/rpcwire.py).

    bridge_client.py <rpcwire dir> <port> <calls>

Sends <calls> FoEOpen requests (command code 62, a file name, a blob) one
after the other on one connection and checks that each reply carries the
request's values back unchanged, as the echo peer behind the card answers.
Prints "calls ok <n>" and ends with 0, or a reason and 1.
"""

import sys

sys.path.insert(0, sys.argv[1])
import rpcwire as w  # noqa: E402


def request(n):
    return b"".join([
        w.value_item(w.ID_NAME, w.STR, w.IOT_INOUT, "FoEOpen"),
        w.value_item(w.ID_CUSTOM + 0, w.INT, w.IOT_IN, 62),
        w.value_item(w.ID_CUSTOM + 1, w.INT, w.IOT_OUT, 0x8003),
        w.value_item(w.ID_CUSTOM + 2, w.STR, w.IOT_IN, "firmware%d.bin" % n),
        w.value_item(w.ID_CUSTOM + 3, w.BLOB, w.IOT_IN, bytes(range(40))),
    ])


def main():
    port, calls = int(sys.argv[2]), int(sys.argv[3])
    sock = w.connect(port)
    for n in range(calls):
        payload = request(n)
        sock.sendall(w.message(100 + n, payload))
        head, body = w.read_message(sock)
        if head["user"] != 100 + n or body != payload:
            print("call %d came back changed" % n)
            return 1
    sock.close()
    print("calls ok %d" % calls)
    return 0


if __name__ == "__main__":
    sys.exit(main())
