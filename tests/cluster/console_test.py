"""The operators' page (deploy/monitoring/consoles/mirovel.html, served by
Prometheus) in headless Chromium, through the browser tests' harness: for
the whole site and for one host, no console error, no failed request, and
every graph drawn with data (a line, no "No timeseries returned").

    python3 console_test.py --url URL --out DIR [--host HOST]
"""
import argparse
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
import harness  # noqa: E402

# Each graph's state once its queries are back: its id, "data" (lines
# drawn), "error" (the console's own error text) or "loading".
GRAPHS = """
return Array.from(document.querySelectorAll('.mirovel-graph')).map(function (g) {
  var err = g.querySelector('.prom_graph_error');
  var lines = g.querySelectorAll('.rickshaw_graph svg path');
  return [g.id, err ? 'error: ' + err.textContent : lines.length > 0 ? 'data' : 'loading'];
});
"""


def check(browser, url):
    problems = []
    view = browser.load(url)
    if view.status != 200:
        problems.append("status %s" % view.status)
    states = []
    for _ in range(60):
        states = browser.js(GRAPHS)
        if states and all(s != "loading" for _, s in states):
            break
        time.sleep(0.5)
    if len(states) < 10:
        problems.append("%d graphs on the page, 10 expected" % len(states))
    problems += ["graph %s: %s" % (g, s) for g, s in states if s != "data"]
    # Errors logged while the graphs loaded, after the document.
    problems += [e["message"] for e in browser.driver.get_log("browser") if e["level"] == "SEVERE"]
    problems += view.console_errors + ["failed request " + f for f in view.failed] + view.dialogs
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--host", default="site1")
    args = ap.parse_args()
    # The last five minutes (the console's own time control, in the URL).
    window = "#pctc" + urllib.parse.quote(json.dumps({"duration": 300, "endTime": 0}))
    browser = harness.Browser(os.path.join(args.out, "console-browser"))
    failed = 0
    try:
        for url in (args.url, args.url + "?host=" + urllib.parse.quote(args.host)):
            problems = check(browser, url + window)
            for p in problems:
                print("FAILED %s: %s" % (url, p))
            failed += len(problems)
            if not problems:
                print("console: %s: every graph shows data, no errors" % url)
    finally:
        browser.quit()
    return 1 if failed else 0


sys.exit(main())
