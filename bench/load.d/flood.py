#!/usr/bin/env python3
"""Readers that ask for a page and never read: N connections each send one
GET of PATH to 127.0.0.1:PORT with a small receive buffer, wait HOLD seconds
without reading, then read what came and print one line per status seen
("200 12", "503 388", "none 0": no status line at all).

    flood.py PORT PATH N HOLD
"""
import collections
import socket
import sys
import time


def main():
    port, path, count, hold = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()
    conns = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    time.sleep(hold)
    statuses = collections.Counter()
    for s in conns:
        s.settimeout(2)
        try:
            head = s.recv(32)
        except OSError:
            head = b""
        parts = head.split(b" ")
        statuses[parts[1].decode() if head.startswith(b"HTTP/1.1 ") and len(parts) > 1 else "none"] += 1
        s.close()
    for status, n in sorted(statuses.items()):
        print(status, n)


if __name__ == "__main__":
    main()
