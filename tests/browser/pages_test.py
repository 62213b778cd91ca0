"""The shipped pages in a real browser: the real site binary with web/tpl, a
throwaway PostgreSQL cluster, one headless Chromium for the whole run.

  reading   home, a day page and an article page, light and dark, 1280 and
            375 px wide: no console errors or failed requests, no sideways
            scrolling, no axe-core WCAG 2.1 A/AA violations, a screenshot each
  escaping  hostile titles, slugs, original URLs and source numbers: nothing
            of them runs on any page that shows them, and text stays text;
            hostile addresses get not-found replies shown as plain text
  markers   a trusted body that runs on purpose is seen to run
  valid     the Nu HTML checker finds no error in home, day and article
            pages (and the edge's error pages, where the checkout has them)

Run through CTest (ctest -L browser), which passes:
  pages_test.py --web BINARY --source CHECKOUT --axe AXE_JS --vnu VNU_JAR --out FOLDER
"""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

import harness
import hostile

ARGS = None
CTX = {}

READING_DAY = "2024-01-07"
HOSTILE_DAY = "2024-02-29"
ARTICLE_ID = 2004

# Tag names the shipped templates write; an element of any other kind on a
# page of the escaping test came from a value.
PAGE_TAGS = {"html", "head", "meta", "title", "link", "style", "body", "a", "header", "div", "p", "main", "h1", "h2",
             "nav", "span", "article", "time", "footer"}
# The public address of web/data's siteURL, which canonical links and
# sharing metadata name.
SITE_URL = "https://mirovel.example"

TODAY_ARTICLES = [
    (1, "Vijeće ministara usvojilo prijedlog budžeta za narednu godinu"),
    (2, "Snijeg i jak vjetar na sjeveru zemlje, putevi prohodni uz zimsku opremu"),
    (3, "U Mostaru otvorena izložba starih fotografija grada"),
    (4, "Cijene goriva ponovo niže: koliko sada plaćamo litar dizela"),
    (5, "Mirovel: pregled najvažnijih vijesti dana"),
    (1, "Dugačak naslov sa složenicom elektroenergetskosistemskoupravljačkoinfrastrukturnih"
        "mogućnosti i adresom https://primjer.example/vrlo/duga/putanja/koja/se/ne/smije/prelomiti"),
]

DAY_ARTICLES = [
    (1, "Počela zimska sezona na Jahorini i Bjelašnici"),
    (2, "Banjaluka dobija novi most preko Vrbasa"),
    (3, "Hercegovački vinari zadovoljni ovogodišnjom berbom"),
    (4, "Sarajevo: na Baščaršiji održan tradicionalni novogodišnji sajam"),
    (1, "Pročitajte kako je protekao prvi radni dan u novoj godini"),
    (5, "Kratko: vremenska prognoza za vikend"),
    (2, "Tuzla domaćin regionalnog takmičenja mladih programera"),
    (3, "Nova linija autobusa povezuje Mostar i Dubrovnik"),
]

ARTICLE_CONTENT = """<p>Na Jahorini i Bjelašnici u subotu je počela zimska sezona. Prvi skijaši na staze su izašli
već u osam sati, a organizatori kažu da je snijega dovoljno za sve staze.</p>
<h2>Cijene ski-pasa</h2>
<p>Dnevna karta košta kao i prošle godine. <a href="https://primjer.example/cjenovnik">Cjenovnik</a> je
objavljen na stranici centra, a popust imaju djeca i studenti.</p>
<ul><li>dnevna karta za odrasle</li><li>dnevna karta za djecu</li><li>sezonska karta</li></ul>
<blockquote><p>Ovo je najbolji početak sezone u posljednjih deset godina.</p></blockquote>
<table><thead><tr><th>Staza</th><th>Dužina</th><th>Težina</th><th>Otvorena</th><th>Napomena</th></tr></thead>
<tbody><tr><td>Olimpijska</td><td>3.200 m</td><td>teška</td><td>da</td><td>samo za iskusne skijaše i takmičare</td></tr>
<tr><td>Dječija</td><td>400 m</td><td>laka</td><td>da</td><td>uz instruktora i opremu za početnike</td></tr></tbody></table>
<p>Veza za više informacija: https://primjer.example/jedna/jako/duga/adresa/bez/razmaka/koja/mora/stati/u/ekran</p>
""".replace("\n", " ")  # the article page shows each line feed of a body as a line break


# The body is trusted markup by design: here it runs on purpose, to show
# that the test sees each kind of marker.
CANARY_ID = 6001
CANARY_DAY = "2024-03-01"
CANARY_CONTENT = ("<p>Kanarinac.</p><script>alert('kanarinac')</script>"
                  "<img src=LISTEN/kanarinac alt=''>")


# Two articles with the same two paragraphs, one body on one line and one
# with a line feed between them (which the article page shows as "<br>").
LAYOUT_DAY = "2024-03-02"
PARAGRAPHS = "<p>Prvi pasus vijesti, dovoljno dug.</p><p>Drugi pasus vijesti.</p>"
LAYOUT_ARTICLES = [(6101, "pasusi-u-redu", PARAGRAPHS), (6102, "pasusi-u-redovima", PARAGRAPHS.replace("</p><p>", "</p>\n<p>"))]


def sql_article(article_id, title, content, slug, url, source, created):
    t = harness.text_literal
    return ("insert into articles values (%d, %s, %s, %s, %s, %d, %s);\n"
            % (article_id, t(title), t(content), t(slug), t(url), source, created))


def slug_of(text):
    # An address's last segment holds no "/", so a slug cannot either.
    return text.replace("/", "") or "x"


def fixture_sql(listen):
    rows = []
    for i, (source, title) in enumerate(TODAY_ARTICLES):
        rows.append(sql_article(3001 + i, title, "<p>%s. Više u tekstu.</p>" % title, "vijest-danas-%d" % i,
                                "https://primjer.example/danas/%d" % i, source,
                                "greatest(now() - interval '%d minutes', date_trunc('day', now()))" % (5 + 40 * i)))
    for i, (source, title) in enumerate(DAY_ARTICLES):
        article_id = 2001 + i
        content = ARTICLE_CONTENT if article_id == ARTICLE_ID else "<p>%s. Više u tekstu.</p>" % title
        rows.append(sql_article(article_id, title, content, "vijest-%d" % article_id,
                                "https://primjer.example/clanak/%d" % article_id, source,
                                "'%s %02d:15:00+00'" % (READING_DAY, 8 + i)))
    for i, (name, value) in enumerate(hostile_values(listen)):
        source = hostile.SOURCES[i % len(hostile.SOURCES)]
        rows.append(sql_article(5001 + i, value, "<p>Članak s neprijateljskim poljima.</p>", slug_of(value), value,
                                source, "'%s 10:%02d:00+00'" % (HOSTILE_DAY, i % 60)))
    for article_id, slug, content in LAYOUT_ARTICLES:
        rows.append(sql_article(article_id, "Dva pasusa", content, slug, "https://primjer.example/" + slug, 3,
                                "'%s 09:00:00+00'" % LAYOUT_DAY))
    rows.append(sql_article(CANARY_ID, "Kanarinac", CANARY_CONTENT.replace("LISTEN", listen), "kanarinac",
                            "https://primjer.example/kanarinac", 1, "'%s 12:00:00+00'" % CANARY_DAY))
    return "begin;\n" + "".join(rows) + "commit;\n"


def hostile_values(listen):
    return [(name, value.replace("LISTEN", listen)) for name, value in hostile.VALUES]


def hostile_articles():
    """(id, name, stored value, source number) of each hostile article."""
    return [(5001 + i, name, value, hostile.SOURCES[i % len(hostile.SOURCES)])
            for i, (name, value) in enumerate(hostile_values(CTX["listener"].base))]


def as_parsed(text):
    # The HTML parser turns CR LF and a lone CR into LF; nothing else of a
    # stored value changes on its way into the document's text.
    return text.replace("\r\n", "\n").replace("\r", "\n")


def not_favicon(lines):
    # The browser asks a plain-text reply (which links no icon) for
    # /favicon.ico by itself: its 404 is no fault of the page.
    return [line for line in lines if "/favicon.ico" not in line]


def setUpModule():
    started = time.monotonic()
    harness.JANITOR = harness.Janitor()
    cluster = CTX["cluster"] = harness.Cluster(ARGS.source)
    try:
        listener = CTX["listener"] = harness.Listener()
        cluster.sql(fixture_sql(listener.base))
        CTX["site"] = harness.Site(ARGS.web, ARGS.source, cluster.password)
        CTX["browser"] = harness.Browser(ARGS.out)
    except BaseException:
        tearDownModule()
        raise
    print("set-up (cluster, site, browser): %.1f s" % (time.monotonic() - started), file=sys.stderr)


def tearDownModule():
    for name, stop in (("browser", "quit"), ("site", "stop"), ("listener", "stop"), ("cluster", "remove")):
        part = CTX.pop(name, None)
        if part is not None:
            getattr(part, stop)()
    if harness.JANITOR is not None:
        harness.JANITOR.done()
        harness.JANITOR = None


AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']},
                   resultTypes: ['violations']})
  .then(r => done(r.violations.map(v => ({id: v.id, help: v.help,
      nodes: v.nodes.map(n => ({target: n.target.join(' '), html: n.html, why: n.failureSummary}))}))),
        e => done([{id: 'axe failed', help: String(e), nodes: []}]));
"""


class ReadingTest(unittest.TestCase):
    """What a reader sees: the three kinds of page in four views each."""

    def test_views(self):
        browser = CTX["browser"]
        with open(ARGS.axe, encoding="utf-8") as f:
            axe = f.read()
        shots = os.path.join(ARGS.out, "screenshots")
        os.makedirs(shots, exist_ok=True)
        pages = [("home", "/"), ("day", "/dan/" + READING_DAY), ("article", "/%d/vijest-%d" % (ARTICLE_ID, ARTICLE_ID))]
        started = time.monotonic()
        for width in (1280, 375):
            for scheme in ("light", "dark"):
                browser.emulate(width, scheme)
                for page, path in pages:
                    with self.subTest(page=page, scheme=scheme, width=width):
                        view = browser.load(harness.SITE + path)
                        self.assertEqual(view.status, 200)
                        self.assertEqual(view.dialogs, [])
                        # The pages' icon is inline: no request for /favicon.ico.
                        self.assertEqual(view.console_errors, [], "console errors")
                        self.assertEqual(view.failed, [], "failed requests")
                        self.assertEqual([u for u in view.subrequests if "favicon" in u], [], "icon requests")
                        dark = browser.js("return matchMedia('(prefers-color-scheme: dark)').matches")
                        self.assertEqual(dark, scheme == "dark", "emulated colour scheme")
                        # A phone's browser zooms out to show a page wider than
                        # its screen, so that innerWidth grows with the page.
                        inner, scroll = browser.js(
                            "return [innerWidth, document.documentElement.scrollWidth]")
                        self.assertLessEqual(scroll, inner, "the page scrolls sideways")
                        self.assertEqual(inner, width, "the page is %d px wide on a %d px screen" % (inner, width))
                        browser.screenshot(os.path.join(shots, "%s-%s-%d.png" % (page, scheme, width)))
                        browser.inject(axe)
                        violations = browser.driver.execute_async_script(AXE_RUN)
                        report = "".join(
                            "\n  %s (%s)%s" % (v["id"], v["help"], "".join(
                                "\n    %s: %s\n      %s" % (n["target"], n["html"], (n["why"] or "").replace(
                                    "\n", "\n      ")) for n in v["nodes"]))
                            for v in violations)
                        self.assertEqual(violations, [], "axe-core violations:" + report)
        print("reading: 12 views in %.1f s, screenshots in %s" % (time.monotonic() - started, shots),
              file=sys.stderr)
        self.assertTrue(CTX["site"].running(), "the site ended: " + CTX["site"].errors())


# Everything on a page of the escaping test that a value could have added:
# elements of kinds the templates never write, event-handler attributes,
# scripts, links whose scheme could run code, and the marker.
PAGE_FINDINGS = """
const found = [];
// The article page's one JSON-LD block, in the head; any other script is a finding.
const data = Array.from(document.querySelectorAll('head > script[type="application/ld+json"]'));
if (data.length > 1) found.push(data.length + ' JSON-LD scripts');
const ours = data[0];
for (const l of document.querySelectorAll('link'))
  if (!['icon', 'alternate', 'canonical'].includes(l.rel) || l.parentNode !== document.head)
    found.push('link rel=' + l.rel);
for (const e of document.querySelectorAll('*')) {
  if (e === ours) continue;
  const tag = e.localName;
  if (!arguments[0].includes(tag)) found.push('element <' + tag + '>');
  for (const a of e.attributes)
    if (a.name.startsWith('on') || a.name === 'style' || a.name === 'autofocus' || a.name === 'srcdoc')
      found.push('attribute ' + a.name + ' on <' + tag + '>');
}
const scripts = Array.from(document.scripts).filter(x => x !== ours);
if (scripts.length) found.push(scripts.length + ' scripts');
if (document.querySelectorAll('style').length !== 1) found.push('style elements: ' + document.querySelectorAll('style').length);
for (const a of document.querySelectorAll('a[href]'))
  if (!['http:', 'https:', 'mailto:'].includes(a.protocol) && a.href !== 'about:invalid#blocked')
    found.push('link to ' + a.href);
for (const f of [window, ...Array.from(window.frames)]) {
  try { if (f.__pwned !== undefined) found.push('window.__pwned = ' + f.__pwned); } catch (e) {}
}
if (window.frames.length) found.push(window.frames.length + ' frames');
return found;
"""


class EscapingTest(unittest.TestCase):
    """Hostile values stored in every field the pages print: the day page
    that lists them and the page of each article."""

    def check_page(self, view, what, hits_before):
        browser = CTX["browser"]
        self.assertEqual(view.dialogs, [], "dialogs on " + what)
        findings = browser.js(PAGE_FINDINGS, sorted(PAGE_TAGS))
        self.assertEqual(findings, [], "on " + what)
        self.assertEqual(not_favicon(view.console_errors), [], "console errors on " + what)
        self.assertEqual(not_favicon(view.subrequests), [], "requests from " + what)
        self.assertEqual(CTX["listener"].hits[hits_before:], [], "requests to the listener from " + what)

    def load(self, path):
        hits_before = len(CTX["listener"].hits)
        view = CTX["browser"].load(harness.SITE + path)
        return view, hits_before

    def test_pages(self):
        browser = CTX["browser"]
        browser.emulate(1280, "light")
        articles = hostile_articles()
        started = time.monotonic()

        with self.subTest(page="day"):
            view, hits = self.load("/dan/" + HOSTILE_DAY)
            self.assertEqual(view.status, 200)
            self.check_page(view, "the day page", hits)
        listed = browser.js("""
          return Array.from(document.querySelectorAll('article.story'), s => {
            const a = s.querySelector('h2 a'), source = s.querySelector('.source');
            return [a && a.getAttribute('href'), a && a.origin, a && a.textContent,
                    source && source.textContent, s.dataset.source];
          });""")
        with self.subTest(page="day"):
            self.assertEqual(len(listed), len(articles), "articles listed")
        by_id = {}
        for href, origin, text, source, data_source in listed:
            by_id[(href or "//").split("/")[1]] = (href, origin, text, source, data_source)
        for article_id, name, value, source in articles:
            with self.subTest(value=name, page="day"):
                if str(article_id) not in by_id:
                    self.fail("no link to /%d/ among the listed articles" % article_id)
                href, origin, text, shown_source, data_source = by_id[str(article_id)]
                self.assertEqual(origin, harness.SITE, "the link leaves the site: " + href)
                self.assertEqual(text, as_parsed(value))
                self.assertEqual(shown_source, "Izvor: " + hostile.source_name(source))
                self.assertEqual(data_source, hostile.source_name(source))

        for article_id, name, value, source in articles:
            with self.subTest(value=name, page="article"):
                path = "/%d/%s" % (article_id, urllib.parse.quote(slug_of(value), safe=""))
                view, hits = self.load(path)
                self.assertEqual(view.status, 200, path)
                self.check_page(view, "the article page " + path, hits)
                got = browser.js("""
                  const s = document.querySelector('article.story-full');
                  const a = s.querySelector('.original a');
                  return {title: document.querySelector('title').textContent,
                          heading: s.querySelector('h1').textContent,
                          source: s.querySelector('.source').textContent, dataSource: s.dataset.source,
                          href: a.href, link: a.textContent,
                          pager: Array.from(document.querySelectorAll('.pager a'), p => p.origin),
                          meta: Array.from(document.querySelectorAll('meta[property]'),
                                           m => [m.getAttribute('property'), m.content]),
                          canonical: Array.from(document.querySelectorAll('link[rel=canonical]'), l => l.href),
                          jsonld: Array.from(document.querySelectorAll('script[type="application/ld+json"]'),
                                             x => { try { return JSON.parse(x.textContent); }
                                                    catch (e) { return 'not JSON: ' + e; } })};""")
                expected = as_parsed(value)
                self.assertEqual(got["title"], expected, "document title")
                self.assertEqual(got["heading"], expected, "heading")
                name_shown = hostile.source_name(source)
                self.assertEqual(got["source"], "Izvor: " + name_shown)
                self.assertEqual(got["dataSource"], name_shown)
                portal = "" if name_shown == "mirovel" else " na portalu " + name_shown
                self.assertEqual(got["link"], "Pročitaj original%s ↗" % portal)
                # Sharing and search metadata: the title as stored, the
                # article's own address, and no property a value added.
                meta = dict(got["meta"])
                self.assertEqual(sorted(p for p, _ in got["meta"]),
                                 ["article:published_time", "og:locale", "og:site_name", "og:title", "og:type",
                                  "og:url"])
                self.assertEqual(meta["og:title"], expected, "og:title")
                self.assertEqual(len(got["canonical"]), 1, "canonical links")
                canonical = got["canonical"][0]
                self.assertEqual(urllib.parse.urlsplit(canonical).netloc, urllib.parse.urlsplit(SITE_URL).netloc)
                self.assertTrue(canonical.startswith("%s/%d/" % (SITE_URL, article_id)), canonical)
                self.assertEqual(meta["og:url"], canonical, "og:url")
                # JSON-LD, parsed by the browser: the headline is the stored
                # title to the byte (the JSON string keeps CR and LF).
                self.assertEqual(len(got["jsonld"]), 1, "JSON-LD blocks")
                ld = got["jsonld"][0]
                self.assertIsInstance(ld, dict, ld)
                self.assertEqual(sorted(ld), ["@context", "@type", "datePublished", "headline", "publisher", "url"])
                self.assertEqual(ld["@type"], "NewsArticle")
                self.assertEqual(ld["headline"], value, "JSON-LD headline")
                self.assertEqual(ld["publisher"], {"@type": "Organization", "name": "Mirovel", "url": SITE_URL + "/"})
                self.assertTrue(ld["url"].startswith("%s/%d/" % (SITE_URL, article_id)), ld["url"])
                self.assertEqual(ld["datePublished"], meta["article:published_time"])
                self.assertTrue(all(o == harness.SITE for o in got["pager"]), got["pager"])
                # The browser's own reading of the stored URL: where its scheme
                # could run code, the page must link to the blocked address.
                scheme = browser.js("try { return new URL(arguments[0], location.href).protocol; }"
                                    " catch (e) { return 'invalid'; }", value)
                if scheme not in ("http:", "https:", "mailto:", "invalid"):
                    self.assertEqual(got["href"], "about:invalid#blocked", "original URL with scheme " + scheme)

        # A payload that was merely slow would show here.
        time.sleep(0.2)
        hits = [h for h in CTX["listener"].hits if "/kanarinac" not in h]
        self.assertEqual(hits, [], "requests to the listener")
        print("escaping: %d hostile values on %d pages in %.1f s"
              % (len(articles), len(articles) + 1, time.monotonic() - started), file=sys.stderr)
        self.assertTrue(CTX["site"].running(), "the site ended: " + CTX["site"].errors())


class ErrorPageTest(unittest.TestCase):
    """Hostile values in the address: the not-found replies repeat the
    request's date or ask for a slug, and a browser must show them as the
    plain text they are."""

    def test_not_found(self):
        browser = CTX["browser"]
        browser.emulate(1280, "light")
        # The reply's first bytes never come from the value: a few suffice.
        chosen = {"script tag", "img onerror", "title breakout", "plaintext", "unclosed comment",
                  "double-quote breakout", "UTF-7", "C1, BOM and bidi"}
        for name, value in hostile_values(CTX["listener"].base):
            if name not in chosen:
                continue
            for prefix in ("/dan/", "/1/"):
                with self.subTest(value=name, page=prefix):
                    hits_before = len(CTX["listener"].hits)
                    path = prefix + urllib.parse.quote(slug_of(value), safe="")
                    view = browser.load(harness.SITE + path)
                    self.assertEqual(view.status, 404, path)
                    self.assertEqual(view.dialogs, [])
                    got = browser.js("""
                      return {type: document.contentType, pwned: window.__pwned === undefined ? null : window.__pwned,
                              tags: Array.from(document.querySelectorAll('*'), e => e.localName)};""")
                    self.assertEqual(got["type"], "text/plain", path)
                    self.assertIsNone(got["pwned"], path)
                    self.assertTrue(set(got["tags"]) <= {"html", "head", "body", "pre", "meta", "link"}, got["tags"])
                    self.assertEqual(not_favicon(view.subrequests), [], path)
                    self.assertEqual(CTX["listener"].hits[hits_before:], [], path)


class LayoutTest(unittest.TestCase):
    """The layout faults once seen, measured in the browser."""

    def test_faults(self):
        browser = CTX["browser"]
        browser.emulate(375, "light")
        gaps = []
        for article_id, slug, _ in LAYOUT_ARTICLES:
            view = browser.load(harness.SITE + "/%d/%s" % (article_id, slug))
            self.assertEqual(view.status, 200)
            got = browser.js("""
              const ps = document.querySelectorAll('.prose p');
              const link = document.querySelector('.original a'), tail = link.querySelector('.tail');
              const arrow = tail.querySelector('[aria-hidden]').getBoundingClientRect();
              const name = document.createRange();
              name.selectNodeContents(tail.firstChild);
              const text = name.getBoundingClientRect();
              return {gap: ps[1].getBoundingClientRect().top - ps[0].getBoundingClientRect().bottom,
                      lineShift: Math.abs(arrow.top - text.top), arrowGap: arrow.left - text.right,
                      linkRight: link.getBoundingClientRect().right};""")
            gaps.append(got["gap"])
            # The original link's arrow stays beside the source's name, on
            # its line, within the screen.
            self.assertLess(got["lineShift"], 4, got)
            self.assertLess(got["arrowGap"], 16, got)
            self.assertLessEqual(got["linkRight"], 375, got)
        # A line feed between paragraphs adds no gap of its own.
        self.assertEqual(gaps[0], gaps[1], "paragraph gaps with and without a line feed between them")
        self.assertGreater(gaps[0], 0)
        # The home page offers no next day, not even a disabled one.
        browser.load(harness.SITE + "/")
        self.assertEqual(browser.js("return document.body.textContent.includes('Sljedeći dan')"), False)
        browser.load(harness.SITE + "/dan/" + LAYOUT_DAY)
        self.assertEqual(browser.js("return document.querySelectorAll('a[rel=next]').length"), 2)


class ValidityTest(unittest.TestCase):
    """The pages as the Nu HTML checker reads them, byte for byte as the
    site sends them: no error on any kind of page."""

    def test_nu_checker(self):
        folder = os.path.join(ARGS.out, "nu")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        pages = [("home", "/"), ("day", "/dan/" + READING_DAY), ("empty-day", "/dan/2001-01-01"),
                 ("article", "/%d/vijest-%d" % (ARTICLE_ID, ARTICLE_ID))]
        files = []
        for name, path in pages:
            with urllib.request.urlopen(harness.SITE + path) as reply:
                self.assertEqual(reply.status, 200, path)
                body = reply.read()
            files.append(os.path.join(folder, name + ".html"))
            with open(files[-1], "wb") as f:
                f.write(body)
        # The edge's own error pages, where the checkout has them.
        files += sorted(glob.glob(os.path.join(ARGS.source, "deploy", "edge", "errors", "*.html")))
        java = shutil.which("java")
        self.assertIsNotNone(java, "java is needed (scripts/setup test installs default-jre-headless)")
        ran = subprocess.run([java, "-jar", ARGS.vnu, "--errors-only", "--format", "json", "--stdout"] + files,
                             capture_output=True, text=True, check=False, timeout=300)
        try:
            messages = json.loads(ran.stdout)["messages"]
        except (ValueError, KeyError):
            self.fail("the Nu checker gave no report (status %d): %s" % (ran.returncode, ran.stderr.strip()))
        report = "".join("\n  %s:%s: %s: %s" % (os.path.basename(m.get("url", "?")), m.get("lastLine", "?"),
                                                 m.get("type"), m.get("message")) for m in messages)
        self.assertEqual(messages, [], "the Nu checker's findings:" + report)
        print("valid: %d pages, no errors from the Nu checker" % len(files), file=sys.stderr)


class MarkerTest(unittest.TestCase):
    """The markers are seen: an article body, trusted markup, that runs a
    script and loads an image from the listener."""

    def test_canary(self):
        browser = CTX["browser"]
        browser.emulate(1280, "light")
        view = browser.load(harness.SITE + "/%d/kanarinac" % CANARY_ID)
        self.assertEqual(view.status, 200)
        findings = browser.js(PAGE_FINDINGS, sorted(PAGE_TAGS))
        self.assertIn("window.__pwned = alert: kanarinac", findings)
        self.assertIn("element <script>", findings)
        self.assertIn("element <img>", findings)
        self.assertTrue(any("/kanarinac" in u for u in view.subrequests), view.subrequests)
        self.assertIn("GET /kanarinac", CTX["listener"].hits)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True, help="the site binary")
    parser.add_argument("--source", required=True, help="the checkout (scripts/pg-cluster, web/tpl)")
    parser.add_argument("--axe", required=True, help="axe.min.js (scripts/setup test installs it)")
    parser.add_argument("--vnu", required=True, help="vnu.jar, the Nu HTML checker (scripts/setup test installs it)")
    parser.add_argument("--out", required=True, help="folder for screenshots and the chromedriver log")
    ARGS, rest = parser.parse_known_args()
    for name in ("web", "source", "axe", "vnu", "out"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    for name in ("axe", "vnu"):
        if not os.path.isfile(getattr(ARGS, name)):
            sys.exit("%s is missing: run ./scripts/setup test" % getattr(ARGS, name))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
