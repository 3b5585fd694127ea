"""Runs framegrab_calls (argv[2]) against rpc_fake_server (argv[1]) serving
the capture argv[3]; the bytes read must equal the capture, and the server
must have received the recorder's parameters."""

import os
import subprocess
import sys
import tempfile

server_path, caller_path, capture = sys.argv[1], sys.argv[2], sys.argv[3]
log = tempfile.NamedTemporaryFile(prefix="rpc_calls", delete=False).name
got = tempfile.NamedTemporaryFile(prefix="framegrab", delete=False).name
server = subprocess.Popen([server_path, log, capture], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
try:
    port = server.stdout.readline().strip().decode()
    run = subprocess.run([caller_path, port, got], capture_output=True, text=True, timeout=120)
finally:
    server.stdin.close()
    server.wait(timeout=30)
lines = run.stdout.strip().splitlines()
with open(got, "rb") as f:
    read = f.read()
with open(capture, "rb") as f:
    expected_bytes = f.read()
with open(log) as f:
    calls = f.read().splitlines()
os.unlink(log)
os.unlink(got)
print("\n".join(lines))
pieces = (len(expected_bytes) + 16383) // 16384
expected = ["CreateMaster 0x0", "GetAdapterList 0x0 1 net0", "FoEOpen 0x0", "FoEWrite 0x0 8",
            "FoERead 0x0 %d pieces" % pieces, "FoEClose 0x0", "FreeMaster 0x0", "StopClientEx 0x0"]
ok = lines == expected and run.returncode == 0
if read != expected_bytes:
    print("read %d bytes, the capture has %d" % (len(read), len(expected_bytes)))
    ok = False
if "FoEWrite data 0000000100000000" not in calls:
    print("the server did not receive the parameters:", [c for c in calls if c.startswith("FoEWrite")])
    ok = False
if not any(c.startswith("FoEOpen * 65535") for c in calls):
    print("no FoEOpen on slave 0xFFFF:", [c for c in calls if c.startswith("FoEOpen")])
    ok = False
if not ok:
    print("expected:\n" + "\n".join(expected))
    sys.exit(1)
