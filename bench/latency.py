#!/usr/bin/env python3
"""Each request's own time, for a fault's cost to readers.

    python3 bench/latency.py HOST SECONDS [CONNECTIONS]

Closed-loop clients (default 2) on kept HTTPS connections to https://HOST/
(the certificate is not checked), each request timed on its own: prints
the rate, p50, p99 and the longest, and every request over 50 ms. wrk's
percentiles are not this: wrk corrects for coordinated omission, adding
for a request that took T about T / (mean interval) requests that an
open-loop client would have sent meanwhile, so one connection stalled for
0.7 s once weighs as some 500 slow requests in a run of 30,000.
Run it in the sim's client host:
    deploy/sim/sim exec client python3 bench/latency.py "$(deploy/sim/sim addr edge)" 35
"""
import http.client
import ssl
import sys
import threading
import time

host, secs = sys.argv[1], float(sys.argv[2])
conns = int(sys.argv[3]) if len(sys.argv) > 3 else 2
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
end = time.time() + secs
times, errors = [], [0]
lock = threading.Lock()


def client():
    c = http.client.HTTPSConnection(host, context=ctx, timeout=20)
    mine, failed = [], 0
    while time.time() < end:
        t0 = time.time()
        try:
            c.request("GET", "/")
            r = c.getresponse()
            r.read()
            if r.status != 200:
                failed += 1
        except (OSError, http.client.HTTPException):
            failed += 1
            c.close()
            c = http.client.HTTPSConnection(host, context=ctx, timeout=20)
        mine.append(time.time() - t0)
    with lock:
        times.extend(mine)
        errors[0] += failed


threads = [threading.Thread(target=client) for _ in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
times.sort()
n = len(times)
slow = [t for t in times if t > 0.05]
print(f"requests {n} errors {errors[0]} rate {n / secs:.0f}/s p50 {times[n // 2] * 1000:.2f} ms "
      f"p99 {times[int(n * 0.99)] * 1000:.2f} ms longest {times[-1] * 1000:.0f} ms")
print(f"over 50 ms: {len(slow)}" + (": " + " ".join(f"{t * 1000:.0f}" for t in slow) if slow else ""))
