#!/usr/bin/env python3
"""An SFTP subsystem that never ends a folder listing: OpenSSH's sftp-server behind a filter that answers every
READDIR the server would end (STATUS EOF) with another batch of fresh names instead. Everything else passes."""
import os
import struct
import subprocess
import sys
import threading

SSH_FXP_READDIR = 12
SSH_FXP_STATUS = 101
SSH_FXP_NAME = 104
SSH_FX_EOF = 1
BATCH = 1000

server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
readdir_ids = set()
lock = threading.Lock()
counter = [0]


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def client_to_server():
    stdin = sys.stdin.buffer
    while True:
        head = read_exact(stdin, 4)
        if head is None:
            break
        body = read_exact(stdin, struct.unpack(">I", head)[0])
        if body is None:
            break
        if body[0] == SSH_FXP_READDIR:
            with lock:
                readdir_ids.add(body[1:5])
        server.stdin.write(head + body)
    server.stdin.close()


def batch(request_id):
    parts = [bytes([SSH_FXP_NAME]), request_id, struct.pack(">I", BATCH)]
    for _ in range(BATCH):
        name = ("endless-entry-%d" % counter[0]).encode()
        counter[0] += 1
        parts += [struct.pack(">I", len(name)), name, struct.pack(">I", len(name)), name, struct.pack(">I", 0)]
    body = b"".join(parts)
    return struct.pack(">I", len(body)) + body


def server_to_client():
    out = sys.stdout.buffer
    while True:
        head = read_exact(server.stdout, 4)
        if head is None:
            break
        body = read_exact(server.stdout, struct.unpack(">I", head)[0])
        if body is None:
            break
        if body[0] == SSH_FXP_STATUS and struct.unpack(">I", body[5:9])[0] == SSH_FX_EOF:
            with lock:
                endless = body[1:5] in readdir_ids
            if endless:
                out.write(batch(body[1:5]))
                out.flush()
                continue
        out.write(head + body)
        out.flush()


threading.Thread(target=client_to_server, daemon=True).start()
try:
    server_to_client()
finally:
    os._exit(0)
