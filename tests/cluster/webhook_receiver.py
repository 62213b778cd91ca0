"""Alertmanager's webhook for the alerts test: every POST it receives is
appended to a file as one JSON line, {"received": UNIX_TIME, "body": ...}.

    python3 webhook_receiver.py ADDRESS PORT FILE
"""
import http.server
import json
import sys
import time


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw)
        except ValueError:
            body = {"unreadable": raw.decode("utf-8", "replace")}
        with open(sys.argv[3], "a", encoding="utf-8") as f:
            f.write(json.dumps({"received": time.time(), "body": body}) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Receiver).serve_forever()
