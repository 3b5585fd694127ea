"""A remote caller of the card interface server, written with the independent
tulp client (remote/tests/python/tulp_client.py).

    mivo_client.py <tulp client dir> <port> <alias>

Opens the local card of that alias on the server ("ecm=alias(<alias>);") and
reads the board record back; its alias field (byte 136) must be <alias>.
Prints "served ok alias <alias>" and ends with 0, or a reason and 1.
"""

import struct
import sys

sys.path.insert(0, sys.argv[1])
import tulp_client as t  # noqa: E402


def main():
    port, alias = int(sys.argv[2]), int(sys.argv[3])
    with t.Client("127.0.0.1", port, timeout=20) as c:
        opened = c.call_ok("MIVO_Open", b"ecm=alias(%d);" % alias, 0)
        if opened != [0]:
            print("MIVO_Open answered %r" % (opened,))
            return 1
        result, record = c.call_ok("MIVO_BoardGetInfo", 160)
        if result != 0 or len(record) != 160:
            print("MIVO_BoardGetInfo answered %d with %d bytes" % (result, len(record)))
            return 1
        got = struct.unpack_from("<I", record, 136)[0]
        if got != alias:
            print("the board record holds alias %d" % got)
            return 1
    print("served ok alias %d" % alias)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, t.ProtocolError) as e:
        print("failed: %s" % e)
        sys.exit(1)
