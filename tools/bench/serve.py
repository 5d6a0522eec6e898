#!/usr/bin/env python3
"""A loopback file server for the download rows of tools/bench/run.

    serve.py <folder> [--cert server.pem --key server.key]

Serves the files of <folder> over HTTP/1.1 (over TLS with --cert) on
127.0.0.1 at a port the system picks, which it prints as its first line.
Both clients of a row fetch from the same server, so its own cost is the
same for both; it writes in 1 MiB pieces to be no narrower than either.
"""

import argparse
import http.server
import os
import socketserver
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def copyfile(self, source, outputfile):
        while True:
            piece = source.read(1 << 20)
            if not piece:
                return
            outputfile.write(piece)

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    os.chdir(args.folder)
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
