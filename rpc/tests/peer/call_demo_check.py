"""Runs rpc_call_demo (argv[2]) against rpc_fake_server (argv[1]), kills the
server between the two halves and checks what the demo printed."""

import os
import subprocess
import sys
import tempfile

server_path, demo_path = sys.argv[1], sys.argv[2]
log = tempfile.NamedTemporaryFile(prefix="rpc_calls", delete=False).name
server = subprocess.Popen([server_path, log], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
port = server.stdout.readline().strip().decode()
demo = subprocess.Popen([demo_path, port], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
lines = [demo.stdout.readline().strip() for _ in range(3)]
server.kill()
server.wait()
out, _ = demo.communicate("go\n", timeout=60)
lines += out.strip().splitlines()
os.unlink(log)
print("\n".join(lines))
expected = ["CreateMaster 0 0 1", "GetMasterState 0 0 0xA5", "GetMasterVersion 0 0 0xA5A55A5A 0xA5A55A5A",
            "after kill 0x8041 state 0"]
if lines != expected or demo.returncode != 0:
    print("expected:\n" + "\n".join(expected))
    sys.exit(1)
