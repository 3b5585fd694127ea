"""An independent client over rpcwire against the card back-end: starts
backend_server (argv[1]) on coupler_dio.xml (argv[3]) in OP and sends the
requests of the protocol table (argv[2], commands.def) itself.

Checks: GetMasterState 8; GetSlaveCount and GetSlavesState2 of every slave in
OP; StartTask 0x8003; GetS2SConnectedIn 0x8004; IsDataLoggingStarted 0; the
server ends on SIGTERM with no thread of the back-end left."""

import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backend_served  # noqa: E402
import rpcwire as w  # noqa: E402
from client_check import call, custom, read_table, request  # noqa: E402

server_path, table_path, eni = sys.argv[1], sys.argv[2], sys.argv[3]
rows = {row["name"]: row for row in read_table(table_path)}
failures = []


def run(sock, name, master, values=None, cmd_id=[900]):
    cmd_id[0] += 1
    got = custom(call(sock, cmd_id[0], request(rows[name], cmd_id[0], master, values=values)[0]))
    return got[1][2] & 0xFFFFFFFF, got


def expect(ok, what):
    if not ok:
        failures.append(what)


with tempfile.TemporaryDirectory(prefix="backend_check") as folder:
    server, port = backend_served.start(server_path, eni, 8, folder)
    try:
        if not port:
            sys.exit("server did not start")
        sock = w.connect(int(port))
        result, got = run(sock, "CreateMaster", 0)
        expect(result == 0, "CreateMaster 0x%X" % result)
        master = got[2][2]
        result, got = run(sock, "GetSlaveCount", master)
        count = got[3][2]
        expect(result == 0 and count > 0, "GetSlaveCount %r" % (got,))
        # A slave whose watchdog ran out on a loaded machine drops to SAFEOP and
        # is taken back by the master: wait for the bus to show OP again.
        deadline = time.monotonic() + 60
        while True:
            result, shown = run(sock, "GetMasterState", master)
            master_op = result == 0 and shown[3][2] == 8
            result, got = run(sock, "GetSlavesState2", master, {3: count, 4: list(range(count)), 5: bytes(count)})
            states = got[5][2]
            slaves_op = result == 0 and len(states) == count and all(s & 0x0F == 8 for s in states)
            if (master_op and slaves_op) or time.monotonic() > deadline:
                break
            print("not all in OP yet: master %r, slaves %r" % (shown, got))
            time.sleep(0.2)
        expect(master_op, "GetMasterState %r" % (shown,))
        expect(slaves_op, "GetSlavesState2 %r" % (got,))
        result, _ = run(sock, "StartTask", master, {3: 0, 4: "task"})
        expect(result == 0x8003, "StartTask 0x%X" % result)
        result, _ = run(sock, "GetS2SConnectedIn", master)
        expect(result == 0x8004, "GetS2SConnectedIn 0x%X" % result)
        result, got = run(sock, "IsDataLoggingStarted", master)
        expect(result == 0 and got[3][2] == 0, "IsDataLoggingStarted %r" % (got,))
        sock.close()
    finally:
        server.send_signal(signal.SIGTERM)
        out, _ = server.communicate(timeout=60)
    threads = [line.split() for line in out.splitlines() if line.startswith("threads")]
    expect(server.returncode == 0 and threads and threads[0][1] == threads[0][2],
           "server end %d %r" % (server.returncode, threads))
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("backend check ok")
