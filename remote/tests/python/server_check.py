#!/usr/bin/env python3
"""Checks the remote card interface server from the outside, with the independent client.

Usage: server_check.py CARDSIMD MIVO_SERVE ENI

Starts the simulated card and the example server in temporary folders, runs the scenario and
stops both. Exit status 0 when every check passed.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import tulp_client as t
import tulp_wire as w

INVALID_ARG = -1000001
failures = []


def check(cond, what):
    if cond:
        print("ok   " + what)
    else:
        print("FAIL " + what)
        failures.append(what)
    return cond


def tree(top):
    """Every path below the temporary folder that holds `top`, `top` included."""
    root = os.path.dirname(top)
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def u32_at(data, at):
    return struct.unpack_from("<I", data, at)[0]


class Server:
    """mivo_serve with its output collected line by line."""

    def __init__(self, exe, sim_dir, work_dir):
        env = dict(os.environ, RAVN_SIM_DIR=sim_dir, RAVN_TEST_SHM_KEY="auto")
        self.stderr_path = os.path.join(work_dir, "serve.err")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [exe, "--bind", "127.0.0.1", "--port", "0", "--workers", "2", "--workdir-base", work_dir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.lines = []
        self.lock = threading.Lock()
        self.port = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 30
        while self.port is None and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.05)
        if self.port is None:
            raise RuntimeError("mivo_serve did not start: %r" % self.output())

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace")
            with self.lock:
                self.lines.append(line)
            m = re.search(r"listening [0-9.]+:(\d+)", line)
            if m and self.port is None:
                self.port = int(m.group(1))

    def output(self):
        with self.lock:
            return "".join(self.lines)

    def wait_output(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = None
        self.reader.join(timeout=5)
        self.stderr.close()
        with open(self.stderr_path, "rb") as f:
            err = f.read().decode(errors="replace")
        return status, err


def start_card(exe, sim_dir):
    proc = subprocess.Popen([exe, "--dir", sim_dir], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = proc.stdout.readline().decode(errors="replace")
    if not line.startswith("ready"):
        raise RuntimeError("cardsimd did not start: %r" % line)
    return proc


def ctl(exe, sim_dir, *words):
    r = subprocess.run([exe, "ctl", sim_dir] + list(words), capture_output=True, timeout=30)
    return r.stdout.decode(errors="replace")


def scenario(server, work, eni):
    port = server.port
    c1 = t.Client("127.0.0.1", port, timeout=60)

    # ---- open, work directory, syntaxes --------------------------------------------------
    check(c1.call_ok("MIVO_Open", b"ecm=alias(0);", 0) == [0], "MIVO_Open answers [0]")
    check(os.path.isdir(os.path.join(work, "mivo_workdir", "RAVN-PCIE-2CH_Alias0", "0")),
          "the channel's work directory exists")
    for label, payload in (("binjson", w.encode("MIVO_ProtocolType") + w.encode([])),
                           ("JSON text", b'"MIVO_ProtocolType" []'),
                           ("shell text", b"MIVO_ProtocolType")):
        r = c1.request(0x28, payload)
        check(r.error == 0 and r.payload[:1] == bytes([w.LIST]) and r.values() == [0, 1],
              "MIVO_ProtocolType as %s answers [0, 1] in binjson" % label)

    for code in (0x29, 0x2A, 0x2E, 0x33, 0x35):
        check(c1.call_ok("MIVO_ProtocolType", code=code) == [0, 1],
              "function code %#x serves calls%s" % (code, " (scrambled)" if code in t.SCRAMBLED_CODES else ""))

    # ---- board information, a reply in two frames ----------------------------------------
    v = c1.call_ok("MIVO_BoardGetInfo", 160)
    check(v[0] == 0 and len(v[1]) == 160, "MIVO_BoardGetInfo [160] answers 160 bytes")
    check(u32_at(v[1], 32) == 8171 and u32_at(v[1], 36) == 29664 and u32_at(v[1], 136) == 0,
          "board record: 8171 at 32, 29664 at 36, alias 0 at 136")
    r = c1.call("MIVO_BoardGetInfo", 70000)
    check([f.flags for f in r.frames] == [0x01, 0x02] and len(r.values()[1]) == 70000,
          "a 70000-byte reply comes in two frames (0x01, 0x02) and joins")

    # ---- remote files ---------------------------------------------------------------------
    with open(eni, "rb") as f:
        eni_bytes = f.read()
    h = c1.call_ok("remote_file_open", "config_file", "wb")[0]
    check(c1.call_ok("remote_file_write", h, eni_bytes) == [len(eni_bytes)], "the ENI is written")
    check(c1.call_ok("remote_file_close", h) == [], "remote_file_close answers []")
    check(c1.call_ok("remote_file_get_info", "config_file") == [False, len(eni_bytes), 0, 0],
          "remote_file_get_info gives [false, size, 0, 0]")

    big = bytes((i * 131 + (i >> 10)) & 0xFF for i in range(100000))
    h = c1.call_ok("remote_file_open", "big.bin", "wb")[0]
    r = c1.request(0x28, w.encode("remote_file_write") + w.encode([h, big]))
    check(len(r.tids) == 2 and r.tids[1] == r.tids[0] + 1, "a 100000-byte write goes out in two frames")
    check(r.frames[-1].tid == r.tids[1] and r.values() == [100000],
          "its reply carries the second frame's id and counts every byte")
    c1.call_ok("remote_file_close", h)
    h = c1.call_ok("remote_file_open", "big.bin", "rb")[0]
    back = b""
    while True:
        piece = c1.call_ok("remote_file_read", h, len(back), 65536)[0]
        back += piece
        if len(piece) < 65536:
            break
    c1.call_ok("remote_file_close", h)
    check(back == big, "reading back in 65536-byte pieces gives the same bytes")

    # ---- the bus ---------------------------------------------------------------------------
    r = c1.call("MIVO_Init", "config_file", timeout=120)
    progress = [struct.unpack("<f", p)[0] for p in r.feedback]
    check(r.error == 0 and r.values() == [0], "MIVO_Init [config_file] answers [0]")
    check(len(progress) > 0 and all(fl == 0x0B for fl in r.feedback_flags)
          and progress == sorted(progress) and abs(progress[-1] - 1.0) < 1e-6,
          "MIVO_Init reports progress in feedback frames rising to 1.0 (%r)" % progress[-3:])
    firmware = b"<board_support_list>RAVN-PCIE-2CH.2CH</board_support_list>" + bytes(range(256)) * 64
    h = c1.call_ok("remote_file_open", "fireware.bin", "wb", code=0x32)[0]
    c1.call_ok("remote_file_write", h, firmware, code=0x32)
    c1.call_ok("remote_file_close", h, code=0x32)
    r = c1.call("MIVO_LoadFirmware", "fireware.bin", timeout=120)
    check(r.error == 0 and r.values() == [0] and r.feedback == [],
          "MIVO_LoadFirmware [fireware.bin] answers [0] without feedback frames")
    check(c1.call_ok("MIVO_HostSetStatus", 1) == [0], "MIVO_HostSetStatus [1] answers [0]")
    v = c1.call_ok("MIVO_HostGetStatus")
    check(v[:2] == [0, 1], "MIVO_HostGetStatus answers [0, 1, ...]")

    check(c1.call_ok("MIVO_IOPollSyncMode", 1) == [0], "MIVO_IOPollSyncMode [1] answers [0]")
    info = c1.call_ok("MIVO_HostGetInfo", 32)[1]
    in_size, out_size = u32_at(info, 8), u32_at(info, 12)
    # On the loop-back bus the slave of bytes 1-2 mirrors its outputs into its inputs.
    sent = bytearray(max(out_size, 3))
    sent[1:3] = struct.pack("<H", 0x5AC3)
    came_back = False
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not came_back:
        c1.call_ok("MIVO_IOOutputWrite", 1, bytes(sent[:out_size]), 100)
        v = c1.call_ok("MIVO_IOInputRead", 1, in_size, 100)
        came_back = v[0] == 0 and v[1][1:3] == sent[1:3]
        time.sleep(0.01)
    check(out_size >= 3 and came_back, "outputs written with kind 1 come back through MIVO_IOInputRead")

    address = struct.pack("<HHBB", 3, 0x1018, 1, 0)
    check(c1.call_ok("MIVO_MailboxRead", 1, address, 4, 1000) == [0, b"\x5a\x0a\x00\x00"],
          "MIVO_MailboxRead of 0x1018:1 at slave 3 answers 5A 0A 00 00")
    v = c1.call_ok("MIVO_Diagnose", 10)
    check(v[0] == 0 and len(v[3]) == 112, "MIVO_Diagnose [10] answers 112 bytes of records")

    # ---- errors ----------------------------------------------------------------------------
    r = c1.call("MIVO_Foo")
    check(r.frames[0].code == 0xA8 and r.error == 10
          and "Key error: function 'MIVO_Foo' not find!" in r.text,
          "MIVO_Foo gets error reply 0xA8, code 10 and the key error")
    check(c1.call_ok("MIVO_ProtocolType") == [0, 1], "the same connection serves a valid call after it")
    for name in ("__MIVO_Open", "MIVO_InitEx"):
        r = c1.call(name)
        check(r.error == 10 and "not find!" in r.text, "%s is not served" % name)
    r = c1.call("MIVO_Close", 1)
    check(r.error == 10, "MIVO_Close [1] fails in decoding")
    check(c1.call_ok("MIVO_HostGetStatus")[0] == 0, "... and closes nothing")
    r = c1.request(0x2C, w.encode("MIVO_ProtocolType") + w.encode([]))
    check(r.frames[0].code == 0xAC and r.error == 1 and r.body_of_last() == b"",
          "a request on 0x2C gets error reply 1 with an empty payload")
    tid = c1.send_frame(0x28, t.REQUEST | t.LAST, b"\x06\x07")
    r = c1.wait_reply(tid)
    check(r.error == 56, "a last fragment without a first gets error reply 56")

    # The most a request may join to is a 40 MiB image plus one frame; beyond it the
    # fragments are dropped and the last one is answered with 56.
    chunk = b"\0" * t.MAX_PAYLOAD
    total = 41943040 + 65536 + 1
    c1.send_frame(0x28, t.REQUEST | t.FIRST, chunk)
    sent = len(chunk)
    while total - sent > len(chunk):
        c1.send_frame(0x28, t.REQUEST, chunk)
        sent += len(chunk)
    tid = c1.send_frame(0x28, t.REQUEST | t.LAST, b"\0" * (total - sent))
    r = c1.wait_reply(tid, timeout=60)
    check(r.error == 56, "a request beyond the message limit gets error reply 56")
    check(c1.call_ok("MIVO_ProtocolType") == [0, 1], "... and the connection goes on")

    # ---- confinement -----------------------------------------------------------------------
    before = tree(work)
    home_x = os.path.exists(os.path.expanduser("~/x"))
    for name in ("/etc/passwd", "../x", "a/../../x", "~/x"):
        r = c1.call("remote_file_open", name, "ab")
        check(r.error == 10 and ("%s open failed." % name) in r.text, "remote_file_open %r is refused" % name)
    check(tree(work) == before and os.path.exists(os.path.expanduser("~/x")) == home_x
          and not os.path.exists(os.path.join(os.path.dirname(work), "x")),
          "nothing appears outside the work directory")
    check(c1.call_ok("MIVO_Init", "../config_file") == [INVALID_ARG], "MIVO_Init [../config_file] is refused")
    check(c1.call_ok("MIVO_Open", b"tcp_server=0", 1) == [INVALID_ARG], "MIVO_Open of a second server is refused")

    # ---- workers and disconnects -----------------------------------------------------------
    c2 = t.Client("127.0.0.1", port)
    check(c2.call_ok("MIVO_ProtocolType")[0] == INVALID_ARG, "a second client is served, without a handle")
    c3 = t.Client("127.0.0.1", port)
    tids = c3.send_request(0x28, w.encode("MIVO_ProtocolType") + w.encode([]))
    try:
        c3.wait_reply(tids[-1], timeout=1.0)
        waited = False
    except socket.timeout:
        waited = True
    check(waited, "a third client waits while both workers are busy")
    c1.close()  # cyclic access still on, no MIVO_Close
    r = c3.wait_reply(tids[-1], timeout=30)
    check(r.values() == [INVALID_ARG, 0], "the third client is served once another leaves")
    check(server.wait_output("thread exit."), "the server closed the left handle (swap thread ended)")
    c2.close()
    c4 = t.Client("127.0.0.1", port)
    check(c4.call_ok("MIVO_Open", b"ecm=alias(0);", 0) == [0], "a new client opens the same channel")
    check(c4.call_ok("MIVO_HostGetStatus")[0] == 0, "... and it works")
    check(c4.call_ok("MIVO_Close") == [0], "... and closes it")
    c3.close()
    c4.close()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    cardsimd, serve, eni = sys.argv[1:]
    sim = tempfile.mkdtemp(prefix="ravn-server-check-sim-")
    # The work folder sits alone in a folder of its own, so anything written beside it shows.
    outer = tempfile.mkdtemp(prefix="ravn-server-check-")
    work = os.path.join(outer, "work")
    os.mkdir(work)
    card = server = None
    try:
        card = start_card(cardsimd, sim)
        check(ctl(cardsimd, sim, "loopback", "0", "0", "on").startswith("ok"), "loop-back on channel 0")
        server = Server(serve, sim, work)
        try:
            scenario(server, work, eni)
        except Exception as e:  # a broken step fails the run with its reason
            check(False, "scenario ran through: %r" % e)
        status, err = server.stop()
        server = None
        check(status == 0, "closing mivo_serve's input ends it with status 0")
        check("LeakSanitizer" not in err and "ERROR: AddressSanitizer" not in err,
              "no sanitizer report" + ("" if "Sanitizer" not in err else ":\n" + err[-3000:]))
    finally:
        if server is not None:
            server.proc.kill()
        if card is not None:
            ctl(cardsimd, sim, "shutdown")
            try:
                card.wait(timeout=10)
            except subprocess.TimeoutExpired:
                card.kill()
        shutil.rmtree(sim, ignore_errors=True)
        shutil.rmtree(outer, ignore_errors=True)
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
