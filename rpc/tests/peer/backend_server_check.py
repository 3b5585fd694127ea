"""Starts backend_server (argv[1]) on coupler_dio.xml (argv[3]) in OP, runs
backend_client (argv[2]) against it, then ends the server with SIGTERM while
its data logger runs in numbered files: the client's checks hold, the file
it downloaded is the master's byte for byte, with a marker record and
frames, the numbered files rotated, and the server leaves no thread of the
back-end behind."""

import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backend_served  # noqa: E402

server_path, client_path, eni = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []
with tempfile.TemporaryDirectory(prefix="backend_server") as folder:
    server, port = backend_served.start(server_path, eni, 8, folder)
    try:
        if not port:
            server.kill()
            server.wait()
            sys.exit("server did not start")
        downloaded = os.path.join(folder, "downloaded.emlog")
        client = subprocess.run([client_path, port, downloaded], capture_output=True, text=True, timeout=120)
        print(client.stdout, end="")
        if client.returncode != 0:
            failures.append("client exit %d" % client.returncode)
    finally:
        time.sleep(1.5)  # past the first numbered file's second
        server.send_signal(signal.SIGTERM)
        out, _ = server.communicate(timeout=60)
    print(out, end="")
    if server.returncode != 0:
        failures.append("server exit %d" % server.returncode)
    threads = [line.split() for line in out.splitlines() if line.startswith("threads")]
    if not threads or threads[0][1] != threads[0][2]:
        failures.append("threads before and after: %r" % threads)
    log = open(os.path.join(folder, "master", "logmqel.emlog"), "rb").read()
    if open(downloaded, "rb").read() != log:
        failures.append("the downloaded file differs from the master's")
    if len(log) < 28 or struct.unpack_from("<H", log, 8)[0] != 18 or log[10:14] != bytes([0x12, 0x34, 0x56, 0x78]):
        failures.append("no marker record in the log file")
    at, frames = 28, 0
    while at + 10 <= len(log):
        length = struct.unpack_from("<H", log, at + 8)[0]
        if not 1 <= length <= 1518 or at + 10 + length > len(log):
            failures.append("bad record at %d" % at)
            break
        at += 10 + length
        frames += 1
    if frames < 100:
        failures.append("%d frames in the log file" % frames)
    for name in ("logmqel000.emlog", "logmqel001.emlog"):
        if not os.path.exists(os.path.join(folder, "master", name)):
            failures.append("no " + name)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("server check ok")
