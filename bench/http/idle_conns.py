#!/usr/bin/env python3
"""Opens N kept-alive connections to 127.0.0.1:PORT, makes one request on
each, and holds them idle until stdin closes. Prints "ready" when all are
idle."""
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /nothing/here HTTP/1.1\r\nHost: bench\r\n\r\n")
    conns.append(s)
for s in conns:
    got = b""
    while b"404 page not found\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("connection closed early")
        got += chunk
print("ready", flush=True)
sys.stdin.read()
