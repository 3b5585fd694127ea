"""An independent client over rpcwire against the running sample server
(port argv[2]), with the requests of the protocol table (argv[1],
commands.def): the master it serves is in OP, every CreateMaster hands out
that one master, and FreeMaster leaves it served (the server only borrows it).
Prints "sample server check ok" or the failures, and exits 1 on failure."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
import rpcwire as w  # noqa: E402
from client_check import call, custom, read_table, request  # noqa: E402

rows = {row["name"]: row for row in read_table(sys.argv[1])}
port = int(sys.argv[2])
failures = []
cmd_id = [700]


def run(sock, name, master):
    cmd_id[0] += 1
    got = custom(call(sock, cmd_id[0], request(rows[name], cmd_id[0], master)[0]))
    return got[1][2] & 0xFFFFFFFF, got


def expect(ok, what):
    if not ok:
        failures.append(what)


sock = w.connect(port)
result, got = run(sock, "CreateMaster", 0)
expect(result == 0, "CreateMaster 0x%X" % result)
master = got[2][2]
result, got = run(sock, "CreateMaster", 0)
expect(result == 0 and got[2][2] == master, "second CreateMaster %r, first index %r" % (got, master))
result, got = run(sock, "GetMasterState", master)
expect(result == 0 and got[3][2] == 8, "GetMasterState %r" % (got,))
result, _ = run(sock, "FreeMaster", master)
expect(result == 0, "FreeMaster 0x%X" % result)
sock.close()

# A new connection finds the same master, still in OP.
sock = w.connect(port)
result, got = run(sock, "CreateMaster", 0)
expect(result == 0, "CreateMaster after FreeMaster 0x%X" % result)
result, got = run(sock, "GetMasterState", got[2][2])
expect(result == 0 and got[3][2] == 8, "GetMasterState after FreeMaster %r" % (got,))
sock.close()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("sample server check ok")
