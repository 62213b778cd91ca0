"""The pages as readers get them from the deployment's edge: headless
Chromium over HTTPS and HTTP/2, trusting the simulation's certificate by its
key's hash. tests/cluster/edge_test.sh runs it on the simulation's client
host, once while the site serves and once while every site process is down:

  edge_pages.py --base https://EDGE --spki HASH --axe AXE_JS --out FOLDER STATUS:PATH...

For each page, 1280 and 375 px wide, light and dark: the status, protocol
h2, every request https (no mixed content), no console error, no violation
of the Content-Security-Policy, no failed request (the favicon included),
no sideways scrolling, no axe-core WCAG 2.1 A/AA violation.
"""

import argparse
import os
import sys
import unittest

import harness

ARGS = None

# Run in every document before its own scripts: each violation of the
# page's Content-Security-Policy, as the browser reports it to the page.
CSP_RECORDER = """
window.__cspViolations = [];
document.addEventListener('securitypolicyviolation',
  e => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI));
"""

AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']},
                   resultTypes: ['violations']})
  .then(r => done(r.violations.map(v => v.id + ': ' + v.help + ' ' +
                                  v.nodes.map(n => n.target.join(' ')).join(', '))),
        e => done(['axe failed: ' + String(e)]));
"""


class EdgePagesTest(unittest.TestCase):
    def test_pages(self):
        with open(ARGS.axe, encoding="utf-8") as f:
            axe = f.read()
        browser = harness.Browser(ARGS.out, ["--ignore-certificate-errors-spki-list=" + ARGS.spki])
        try:
            browser.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": CSP_RECORDER})
            for width in (1280, 375):
                for scheme in ("light", "dark"):
                    browser.emulate(width, scheme)
                    for page in ARGS.pages:
                        status, path = page.split(":", 1)
                        with self.subTest(path=path, width=width, scheme=scheme):
                            self.check(browser, axe, int(status), path, width)
        finally:
            browser.quit()

    def check(self, browser, axe, status, path, width):
        view = browser.load(ARGS.base + path)
        self.assertEqual(view.status, status)
        self.assertEqual(view.protocol, "h2")
        self.assertEqual([u for u in view.urls if not u.startswith("https://")], [], "requests not over https")
        # Chromium reports an error page's own status on the console.
        own = "%s - Failed to load resource: the server responded with a status of %d" % (ARGS.base + path, status)
        errors = [e for e in view.console_errors if not (status >= 400 and e.startswith(own))]
        self.assertEqual(errors, [], "console errors")
        self.assertEqual(view.failed, [], "failed requests")
        self.assertEqual(browser.js("return window.__cspViolations"), [], "Content-Security-Policy violations")
        # The page's own style applied (a policy that blocked it would leave
        # the browser's default white body with its 8 px margin).
        self.assertEqual(browser.js("return getComputedStyle(document.body).margin"), "0px", "the page's style")
        inner, scroll = browser.js("return [innerWidth, document.documentElement.scrollWidth]")
        self.assertLessEqual(scroll, inner, "the page scrolls sideways")
        self.assertEqual(inner, width, "the page is %d px wide on a %d px screen" % (inner, width))
        browser.inject(axe)
        self.assertEqual(browser.driver.execute_async_script(AXE_RUN), [], "axe-core violations")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", required=True, help="https://ADDRESS of the edge")
    parser.add_argument("--spki", required=True, help="base64 SHA-256 of the edge certificate's key")
    parser.add_argument("--axe", required=True, help="axe.min.js (scripts/setup test installs it)")
    parser.add_argument("--out", required=True, help="folder for chromedriver's log")
    parser.add_argument("pages", nargs="+", metavar="STATUS:PATH")
    ARGS = parser.parse_args()
    if not os.path.isfile(ARGS.axe):
        sys.exit("%s is missing: run ./scripts/setup test" % ARGS.axe)
    harness.JANITOR = harness.Janitor()
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    finally:
        harness.JANITOR.done()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
