#!/usr/bin/env python3
"""Opens N kept-alive connections to 127.0.0.1:PORT, makes one request for
PATH on each, and holds them idle until stdin closes. Prints "ready" when
all are idle."""
import socket
import sys

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: bench\r\n\r\n")
    conns.append(s)
for s in conns:
    got = b""
    while True:
        end = got.find(b"\r\n\r\n")
        if end >= 0:
            head = got[:end].decode().lower()
            length = int(head.split("content-length:")[1].split("\r\n")[0])
            if len(got) >= end + 4 + length:
                break
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed early")
        got += chunk
print("ready", flush=True)
sys.stdin.read()
