#!/usr/bin/env python3
"""The publisher's side of a self-update, for tests: serves manifests and executables from a folder.

  update_peer.py DIR [CERT KEY]

Listens on a free loopback port (https when a certificate and key are given) and writes the port to DIR/port.
  /manifests/<key>   DIR/manifests/<key>, or 404
  /bin/<name>        DIR/bin/<name>
  /status/<code>/... an answer with that status and no body
  /stall/<name>      the head and the first bytes of DIR/bin/<name>, then nothing more
  /huge              a head that announces 600 MiB, then nothing
  /endless           a body without a length that never ends (the connection closes it)
  /hold/<name>       writes DIR/held-<name>, waits for DIR/release, then serves DIR/bin/<name>
  /redirect/<n>/<p>  302 to /redirect/<n-1>/<p>, and from /redirect/1/<p> to /<p>: n redirects, relative ones
  /goto/<code>?<url> an answer with that status and the query, whatever it is, as its Location
"""
import http.server
import os
import ssl
import sys
import threading
import time

ROOT = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_file(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def hang(self):
        self.wfile.flush()
        # Until the client gives up and closes; the server's own end comes with the test's.
        while True:
            if not self.rfile.read(1):
                return

    def do_GET(self):
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        name = os.path.basename(parts[2]) if len(parts) > 2 else ""
        if kind == "manifests":
            self.send_file(os.path.join(ROOT, "manifests", name))
        elif kind == "bin":
            self.send_file(os.path.join(ROOT, "bin", name))
        elif kind == "status":
            self.send_response(int(parts[2].split("/")[0]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "stall":
            with open(os.path.join(ROOT, "bin", name), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:16])
            self.hang()
        elif kind == "huge":
            self.send_response(200)
            self.send_header("Content-Length", str(600 << 20))
            self.end_headers()
            self.hang()
        elif kind == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                return
        elif kind == "redirect":
            count, rest = parts[2].split("/", 1)
            count = int(count)
            self.send_response(302)
            self.send_header("Location", "/" + rest if count <= 1 else "/redirect/%d/%s" % (count - 1, rest))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "goto":
            code, _, location = parts[2].partition("?")
            self.send_response(int(code))
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif kind == "hold":
            open(os.path.join(ROOT, "held-" + name), "w").close()
            while not os.path.exists(os.path.join(ROOT, "release")):
                time.sleep(0.02)
            self.send_file(os.path.join(ROOT, "bin", name))
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(os.path.join(ROOT, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(ROOT, "port.tmp"), os.path.join(ROOT, "port"))
server.serve_forever()
