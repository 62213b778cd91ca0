"""The operators' page (deploy/monitoring/consoles/mirovel.html, served by
Prometheus) in headless Chromium, through the browser tests' harness: for
the whole site and for one host, no console error, no failed request, and
every graph drawn with data (a line, no "No timeseries returned"). With
--no-site-counters (a site binary without its counters' listener) the
graphs of the site's own series must say they have none, and the rest must
still show data.

    python3 console_test.py --url URL --out DIR [--host HOST] [--no-site-counters]
"""
import argparse
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
import harness  # noqa: E402

# Each graph's state once its queries are back: its id, whether it draws
# the site's own series, and "data" (lines drawn), "error: ..." (the
# console's own error text) or "loading".
GRAPHS = """
return Array.from(document.querySelectorAll('.mirovel-graph')).map(function (g) {
  var err = g.querySelector('.prom_graph_error');
  var lines = g.querySelectorAll('.rickshaw_graph svg path');
  return [g.id, g.dataset.from === 'site', err ? 'error: ' + err.textContent : lines.length > 0 ? 'data' : 'loading'];
});
"""


def check(browser, url, site_counters):
    problems = []
    view = browser.load(url)
    if view.status != 200:
        problems.append("status %s" % view.status)
    states = []
    for _ in range(60):
        states = browser.js(GRAPHS)
        if states and all(s != "loading" for _, _, s in states):
            break
        time.sleep(0.5)
    if len(states) < 10:
        problems.append("%d graphs on the page, 10 expected" % len(states))
    for graph, from_site, state in states:
        want = "data" if site_counters or not from_site else "error: No timeseries returned"
        if state != want:
            problems.append("graph %s: %s, expected %s" % (graph, state, want))
    # Errors logged while the graphs loaded, after the document.
    problems += [e["message"] for e in browser.driver.get_log("browser") if e["level"] == "SEVERE"]
    problems += view.console_errors + ["failed request " + f for f in view.failed] + view.dialogs
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--host", default="site1")
    ap.add_argument("--no-site-counters", action="store_true")
    args = ap.parse_args()
    # The last five minutes (the console's own time control, in the URL).
    window = "#pctc" + urllib.parse.quote(json.dumps({"duration": 300, "endTime": 0}))
    browser = harness.Browser(os.path.join(args.out, "console-browser"))
    failed = 0
    try:
        for url in (args.url, args.url + "?host=" + urllib.parse.quote(args.host)):
            problems = check(browser, url + window, not args.no_site_counters)
            for p in problems:
                print("FAILED %s: %s" % (url, p))
            failed += len(problems)
            if not problems:
                print("console: %s: %s, no errors" % (url, "graphs without the site's counters show data"
                                                      if args.no_site_counters else "every graph shows data"))
    finally:
        browser.quit()
    return 1 if failed else 0


sys.exit(main())
