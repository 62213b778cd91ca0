"""Reads the webhook receiver's file for the alerts test.

    python3 alerts.py wait FILE SINCE TIMEOUT STATUS ALERTNAME [LABEL=VALUE...]
        waits until Alertmanager posted ALERTNAME with STATUS (firing or
        resolved) and those labels, after the UNIX time SINCE; prints the
        seconds from SINCE to the post, or fails after TIMEOUT seconds.
    python3 alerts.py names FILE SINCE
        prints "STATUS ALERTNAME LABELS" for each alert posted after SINCE.
"""
import json
import sys
import time


def posts(path, since):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except OSError:
        return
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue  # a line being written
        if entry["received"] < since:
            continue
        for alert in entry["body"].get("alerts", []):
            yield entry["received"], alert


def main():
    cmd, path, since = sys.argv[1], sys.argv[2], float(sys.argv[3])
    if cmd == "names":
        for _, a in posts(path, since):
            labels = ",".join(f"{k}={v}" for k, v in sorted(a["labels"].items()) if k != "alertname")
            print(a["status"], a["labels"].get("alertname"), labels)
        return 0
    timeout, status, name = float(sys.argv[4]), sys.argv[5], sys.argv[6]
    want = dict(kv.split("=", 1) for kv in sys.argv[7:])
    end = time.time() + timeout
    while time.time() < end:
        for received, a in posts(path, since):
            labels = a["labels"]
            if a["status"] == status and labels.get("alertname") == name and \
                    all(labels.get(k) == v for k, v in want.items()):
                print(f"{received - since:.1f}")
                return 0
        time.sleep(0.2)
    return 1


sys.exit(main())
