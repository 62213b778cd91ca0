#!/usr/bin/env python3
"""An observer of the deployment under a fault: a writer inserts an article
on the primary every 0.2 s while readers poll the home page through the
edge and through every site host, each reply logged; then, per way in, the
slowest reply and the staleness: how long before the reply began the first
article it lacks had been committed (0 when it lacks none).

    SIM_STATE=... tests/cluster/observe.py SECONDS OUT [FIRST_ID]

Start it before the fault. Prints one line per way in,
"NAME replies=N failed=N slowest=S stale=S", and "writes=N failed=N
slowest=S" for the writer (an insert that waits for a synchronous replica
or a new primary is slow, not failed, while it waits), and writes the raw
logs to OUT.*.
"""
import os
import re
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(TOP, "deploy", "sim", "sim")

# Runs in the client host: polls each URL in a thread of its own, a new
# connection per request, and prints "start end url status newest-id".
POLLER = r"""
import re, sys, threading, time, urllib.request, urllib.error
end = time.time() + float(sys.argv[1])
first = int(sys.argv[2])
lock = threading.Lock()
def poll(url):
    while time.time() < end:
        t0 = time.time()
        status, newest = 0, 0
        try:
            with urllib.request.urlopen(url, timeout=20) as r:
                body = r.read().decode("utf-8", "replace")
                status = r.status
                ids = [int(m) for m in re.findall(r'href="/([0-9]+)/', body) if int(m) >= first]
                newest = max(ids) if ids else first - 1
        except urllib.error.HTTPError as e:
            status = e.code
        except Exception:
            status = 0
        t1 = time.time()
        with lock:
            print(f"{t0:.4f} {t1:.4f} {url} {status} {newest}", flush=True)
        time.sleep(max(0.0, 0.05 - (t1 - t0)))
ts = [threading.Thread(target=poll, args=(u,)) for u in sys.argv[3:]]
for t in ts: t.start()
for t in ts: t.join()
"""


def sim(*args, **kw):
    return subprocess.run([SIM, *args], text=True, capture_output=True, **kw)


def main():
    seconds, out = float(sys.argv[1]), sys.argv[2]
    first = int(sys.argv[3]) if len(sys.argv) > 3 else 700000
    names = ["edge"] + sim("hosts").stdout.split()
    # The edge speaks HTTPS to readers (the client trusts the sim's CA); the
    # hosts' nginx plain HTTP.
    urls = {f"{'https' if n == 'edge' else 'http'}://{sim('addr', n).stdout.strip()}/": n for n in names}
    poller = subprocess.Popen([SIM, "exec", "client", "nice", "-n", "-10", "python3", "-c", POLLER,
                               str(seconds), str(first), *urls],
                              stdout=open(out + ".replies", "w"), text=True)
    acks = {}
    writes = failed_writes = 0
    slowest_write = 0.0
    end = time.time() + seconds - 1
    i = first
    with open(out + ".writes", "w") as log:
        while time.time() < end:
            t0 = time.time()
            try:
                r = sim("psql", "-c", f"insert into articles values ({i}, 'Motritelj {i}', '<p>Upis {i}.</p>', "
                        f"'motritelj-{i}', 'https://example.com/m{i}', 1, now())", timeout=60)
                ok = r.returncode == 0
            except subprocess.TimeoutExpired:
                # A commit that waited a minute: counted failed (it may
                # still land; the next insert takes the next number).
                ok = False
                i += 1
            t1 = time.time()
            if ok:
                acks[i] = t1
                writes += 1
                slowest_write = max(slowest_write, t1 - t0)
                log.write(f"{i} {t0:.4f} {t1:.4f}\n")
                i += 1
            else:
                failed_writes += 1
                log.write(f"{i} {t0:.4f} failed\n")
            log.flush()
            time.sleep(max(0.0, 0.2 - (time.time() - t0)))
    poller.wait()
    per = {n: {"replies": 0, "failed": 0, "slowest": 0.0, "stale": 0.0} for n in names}
    for line in open(out + ".replies"):
        t0, t1, url, status, newest = line.split()
        t0, t1, newest = float(t0), float(t1), int(newest)
        p = per[urls[url]]
        p["replies"] += 1
        p["slowest"] = max(p["slowest"], t1 - t0)
        if status != "200":
            p["failed"] += 1
            continue
        missed = acks.get(newest + 1)
        if missed is not None and missed < t0:
            p["stale"] = max(p["stale"], t0 - missed)
    for n in names:
        p = per[n]
        print(f"{n} replies={p['replies']} failed={p['failed']} slowest={p['slowest']:.2f} stale={p['stale']:.2f}")
    print(f"writes={writes} failed={failed_writes} slowest={slowest_write:.2f}")


if __name__ == "__main__":
    main()
