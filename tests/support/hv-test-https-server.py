#!/usr/bin/python3
"""HTTPS file server of the download tests.

Serves the files of a folder on 127.0.0.1 with TLS and prints
"listening on <port>" once it accepts connections. Paths:
  /files/<path>      the file below the folder, whole
  /trickle/<path>    the file's length, its first kilobyte, then two bytes a
                     second
  /steady/<path>     the file's length, its first kilobyte, then 1,200 bytes a
                     second (300 every quarter of a second): just above a
                     floor of a kilobyte a second
  /redirect/<url>    302 to <url>
  /loop/<path>       302 to itself, for ever
  /zeros/<n>/...     n zero bytes, without a length: the connection's end ends them
  /declared/<n>/...  n zero bytes, with their length
  anything else      404
"""
import argparse
import http.server
import os
import socketserver
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."

    def log_message(self, fmt, *args):
        sys.stdout.write("%s\n" % (fmt % args))
        sys.stdout.flush()

    def file_path(self, prefix):
        parts = self.path[len(prefix):].split("/")
        if any(part in ("", ".", "..") for part in parts):
            return None
        path = os.path.join(self.root, *parts)
        return path if os.path.isfile(path) else None

    def send_head(self, length):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_zeros(self, count, declared):
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        if declared:
            self.send_header("Content-Length", str(count))
        self.end_headers()
        block = bytes(1 << 20)
        while count > 0:
            self.wfile.write(block[:count])
            count -= len(block)

    def do_GET(self):
        try:
            if self.path.startswith("/redirect/"):
                self.send_redirect(self.path[len("/redirect/"):])
                return
            if self.path.startswith("/loop/"):
                self.send_redirect(self.path)
                return
            for prefix in ("/zeros/", "/declared/"):
                if self.path.startswith(prefix):
                    count = self.path.split("/")[2]
                    if not count.isdigit():
                        self.send_error(404)
                        return
                    self.send_zeros(int(count), prefix == "/declared/")
                    return
            for prefix in ("/files/", "/trickle/", "/steady/"):
                if self.path.startswith(prefix):
                    path = self.file_path(prefix)
                    if path:
                        break
            else:
                path = None
            if not path:
                self.send_error(404)
                return
            with open(path, "rb") as source:
                data = source.read()
            self.send_head(len(data))
            if self.path.startswith("/files/"):
                self.wfile.write(data)
                return
            self.wfile.write(data[:1024])
            self.wfile.flush()
            step, pause = (300, 0.25) if self.path.startswith("/steady/") else (2, 1)
            for offset in range(1024, len(data), step):
                time.sleep(pause)
                self.wfile.write(data[offset:offset + step])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        sys.stdout.write("connection from %s ended with an error\n" % (client_address,))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    arguments = parser.parse_args()
    Handler.root = arguments.root
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    sys.stdout.write("listening on %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
