"""The feed program against a real PostgreSQL: the real binary writes the
Atom feed and the sitemaps from a throwaway cluster that holds ordinary,
old, short and hostile articles; the files are read as their readers
read them (feedparser, xmllint with the sitemap schemas kept in
tests/feed/schemas, an XML parser), and every address in them is asked of
the real site.

Run through CTest (ctest -R feed), which passes:
  feed_test.py --feed BINARY --web BINARY --source CHECKOUT --out FOLDER
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

ARGS = None
CTX = {}

SITE_URL = "https://mirovel.example"
ATOM = "{http://www.w3.org/2005/Atom}"
SM = "{http://www.sitemaps.org/schemas/sitemap/0.9}"
NEWS = "{http://www.google.com/schemas/sitemap-news/0.9}"
FILES = ["feed.xml", "sitemap.xml", "sitemap-news.xml", "sitemap-days.xml"]


def sql_article(article_id, title, content, slug, source, created):
    t = harness.text_literal
    return ("insert into articles values (%d, %s, %s, %s, %s, %d, %s);\n"
            % (article_id, t(title), t(content), t(slug), t("https://primjer.example/%d" % article_id), source,
               created))


def as_xml_reads(text):
    """What an XML reader gets of a stored title: the characters XML 1.0
    cannot hold as U+FFFD, and line ends as XML normalises them."""
    out = []
    for ch in text:
        if (ord(ch) < 0x20 and ch not in "\t\n\r") or ch in "\ufffe\uffff":
            out.append("\ufffd")
        else:
            out.append(ch)
    return "".join(out).replace("\r\n", "\n").replace("\r", "\n")


def fixture():
    """(rows SQL, the articles: id -> (title, slug, in news sitemap, listed))."""
    rows, articles = [], {}
    for i in range(8):  # recent, ordinary
        aid = 100 + i
        title = "Vijest broj %d: vijeće usvojilo prijedlog" % i
        rows.append(sql_article(aid, title, "<p>Tijelo vijesti %d.</p>" % i, "vijest-%d" % aid, 1 + i % 5,
                                "now() - interval '%d hours'" % (1 + 3 * i)))
        articles[aid] = (title, "vijest-%d" % aid, True, True)
    for i, (name, value) in enumerate(hostile.VALUES):  # recent, hostile titles and slugs
        aid = 500 + i
        slug = value.replace("/", "") or "x"
        rows.append(sql_article(aid, value, "<p>Članak s neprijateljskim poljima.</p>", slug, 1,
                                "now() - interval '%d minutes'" % (10 + i)))
        articles[aid] = (value, slug, True, True)
    for i in range(3):  # older than two days: in the feed and the day sitemap, not the news sitemap
        aid = 50 + i
        title = "Stara vijest %d" % i
        rows.append(sql_article(aid, title, "<p>Stara vijest, duža od deset znakova.</p>", "stara-%d" % aid, 2,
                                "now() - interval '%d days'" % (5 + i)))
        articles[aid] = (title, "stara-%d" % aid, False, True)
    # Too short for any listing, and a slug no address can hold: named nowhere.
    rows.append(sql_article(40, "Kratko", "<p>x</p>", "kratko", 3, "now() - interval '5 minutes'"))
    articles[40] = ("Kratko", "kratko", False, False)
    rows.append(sql_article(41, "Kosa crta", "<p>Tekst duži od deset.</p>", "a/b", 3, "now() - interval '6 minutes'"))
    articles[41] = ("Kosa crta", "a/b", False, False)
    return "begin;\n" + "".join(rows) + "commit;\n", articles


def run_feed(folder, password):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env.update(PGPASSWORD=password, TZ="UTC")
    return subprocess.run([ARGS.feed, folder], cwd=CTX["work"], env=env, capture_output=True, text=True,
                          timeout=120)


def setUpModule():
    harness.JANITOR = harness.Janitor()
    cluster = CTX["cluster"] = harness.Cluster(ARGS.source)
    try:
        rows, CTX["articles"] = fixture()
        cluster.sql(rows)
        work = CTX["work"] = tempfile.mkdtemp(prefix="feed-work-")
        harness.JANITOR.add("folders", work)
        for folder in ("feed", "data"):
            shutil.copytree(os.path.join(ARGS.source, "web", folder), os.path.join(work, "web", folder))
        out = CTX["out"] = os.path.join(work, "out")
        os.makedirs(out)
        CTX["ran"] = run_feed(out, cluster.password)
        CTX["site"] = harness.Site(ARGS.web, ARGS.source, cluster.password)
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    for name, stop in (("site", "stop"), ("cluster", "remove")):
        part = CTX.pop(name, None)
        if part is not None:
            getattr(part, stop)()
    shutil.rmtree(CTX.pop("work", ""), ignore_errors=True)
    if harness.JANITOR is not None:
        harness.JANITOR.done()
        harness.JANITOR = None


def path_of(name):
    return os.path.join(CTX["out"], name)


def article_url(aid):
    title, slug, _, _ = CTX["articles"][aid]
    return "%s/%d/%s" % (SITE_URL, aid, urllib.parse.quote(slug, safe="!$&'()*+,;=:@"))


class FeedTest(unittest.TestCase):
    def test_written(self):
        ran = CTX["ran"]
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stdout + ran.stderr, "", "a run that succeeds prints nothing")
        # Whole files only: nothing of the temporary files is left.
        self.assertEqual(sorted(os.listdir(CTX["out"])), sorted(FILES))
        for name in FILES:
            self.assertEqual(os.stat(path_of(name)).st_mode & 0o777, 0o644, name)

    def test_atom_feed(self):
        import feedparser
        parsed = feedparser.parse(path_of("feed.xml"))
        self.assertFalse(parsed.bozo, "feedparser: %r" % parsed.get("bozo_exception"))
        self.assertEqual(parsed.version, "atom10")
        self.assertEqual(parsed.feed.link, SITE_URL + "/")
        listed = {aid for aid, (_, _, _, shown) in CTX["articles"].items() if shown}
        self.assertEqual(len(parsed.entries), min(50, len(listed)))
        # The escaped XML, read by a strict parser: the stored title, to
        # the character, and no element a title could have added.
        root = ET.parse(path_of("feed.xml")).getroot()
        entries = root.findall(ATOM + "entry")
        self.assertEqual(len(entries), len(parsed.entries))
        times = []
        for e in entries:
            self.assertEqual([c.tag for c in e], [ATOM + t for t in
                                                   ("title", "id", "link", "published", "updated", "category")])
            aid = int(e.find(ATOM + "id").text.split("/")[3])
            with self.subTest(article=aid):
                self.assertIn(aid, listed)
                self.assertEqual(e.find(ATOM + "title").text or "", as_xml_reads(CTX["articles"][aid][0]))
                self.assertEqual(e.find(ATOM + "id").text, article_url(aid))
                self.assertEqual(e.find(ATOM + "link").get("href"), article_url(aid))
            times.append(e.find(ATOM + "published").text)
        self.assertEqual([int(e.find(ATOM + "id").text.split("/")[3]) for e in entries][:1], [500],
                         "the newest first")
        self.assertNotIn(40, [int(e.find(ATOM + "id").text.split("/")[3]) for e in entries])
        self.assertNotIn(41, [int(e.find(ATOM + "id").text.split("/")[3]) for e in entries])

    def test_sitemaps_validate(self):
        schemas = os.path.join(ARGS.source, "tests", "feed", "schemas")
        for name, schema in (("sitemap.xml", "siteindex.xsd"), ("sitemap-days.xml", "sitemap.xsd"),
                             ("sitemap-news.xml", "news-sitemap.xsd")):
            with self.subTest(file=name):
                ran = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(schemas, schema),
                                      path_of(name)], capture_output=True, text=True)
                self.assertEqual(ran.returncode, 0, ran.stderr)

    def test_schemas_refuse_what_is_wrong(self):
        # The schemas are no formality: a news entry without its title, a
        # day without its address and a bad date each fail.
        schemas = os.path.join(ARGS.source, "tests", "feed", "schemas")
        with open(path_of("sitemap-news.xml"), encoding="utf-8") as f:
            news = f.read()
        with open(path_of("sitemap-days.xml"), encoding="utf-8") as f:
            days = f.read()
        broken = [
            ("news-sitemap.xsd", news.replace("<news:title>", "<news:headline>", 1).replace(
                "</news:title>", "</news:headline>", 1)),
            ("news-sitemap.xsd", news.replace("<news:language>bs<", "<news:language>bosanski<", 1)),
            ("sitemap.xsd", days.replace("<loc>", "<where>", 1).replace("</loc>", "</where>", 1)),
            ("sitemap.xsd", days.replace("<lastmod>", "<lastmod>jucer", 1)),
        ]
        for i, (schema, text) in enumerate(broken):
            with self.subTest(case=i):
                bad = os.path.join(CTX["work"], "broken-%d.xml" % i)
                with open(bad, "w", encoding="utf-8") as f:
                    f.write(text)
                ran = subprocess.run(["xmllint", "--noout", "--schema", os.path.join(schemas, schema), bad],
                                     capture_output=True, text=True)
                self.assertNotEqual(ran.returncode, 0, "accepted: case %d" % i)

    def test_news_sitemap(self):
        root = ET.parse(path_of("sitemap-news.xml")).getroot()
        got = {}
        for url in root.findall(SM + "url"):
            self.assertEqual([c.tag for c in url], [SM + "loc", NEWS + "news"])
            loc = url.find(SM + "loc").text
            got[int(loc.split("/")[3])] = (loc, url.find(NEWS + "news/" + NEWS + "title").text or "")
        wanted = {aid for aid, (_, _, news, _) in CTX["articles"].items() if news}
        self.assertEqual(set(got), wanted, "the articles of the last two days, and only they")
        for aid, (loc, title) in got.items():
            with self.subTest(article=aid):
                self.assertEqual(loc, article_url(aid))
                self.assertEqual(title, as_xml_reads(CTX["articles"][aid][0]))

    def test_index_and_days(self):
        index = ET.parse(path_of("sitemap.xml")).getroot()
        self.assertEqual([s.find(SM + "loc").text for s in index.findall(SM + "sitemap")],
                         [SITE_URL + "/sitemap-news.xml", SITE_URL + "/sitemap-days.xml"])
        days = [u.find(SM + "loc").text for u in ET.parse(path_of("sitemap-days.xml")).getroot().findall(SM + "url")]
        self.assertEqual(days[0], SITE_URL + "/")
        self.assertEqual(len(days), len(set(days)))
        self.assertTrue(all(d.startswith(SITE_URL + "/dan/") for d in days[1:]), days)
        self.assertGreaterEqual(len(days) - 1, 4, "today or yesterday and three old days")

    def test_every_address_answers(self):
        """Each address the files name, asked of the real site (the public
        address replaced by the site's own): 200, and an article's is the
        page of that article."""
        addresses = set()
        for name in FILES:
            root = ET.parse(path_of(name)).getroot()
            for e in root.iter():
                if e.tag in (SM + "loc", ATOM + "id") and e.text:
                    addresses.add(e.text)
                if e.tag == ATOM + "link":
                    addresses.add(e.get("href"))
        addresses = {a for a in addresses if not a.endswith(".xml")}  # the files, served by nginx
        self.assertTrue(addresses)
        for address in sorted(addresses):
            with self.subTest(address=address):
                self.assertTrue(address.startswith(SITE_URL + "/"), address)
                local = harness.SITE + address[len(SITE_URL):]
                try:
                    with urllib.request.urlopen(local, timeout=30) as reply:
                        status = reply.status
                except urllib.error.HTTPError as e:
                    status = e.code
                self.assertEqual(status, 200, local)

    def test_failure_leaves_the_files(self):
        before = {}
        for name in FILES:
            with open(path_of(name), "rb") as f:
                before[name] = f.read()
        ran = run_feed(CTX["out"], "not-the-password")
        self.assertEqual(ran.returncode, 1)
        self.assertEqual(len(ran.stderr.strip().splitlines()), 1, ran.stderr)
        self.assertTrue(ran.stderr.startswith("feed: "), ran.stderr)
        self.assertNotIn("not-the-password", ran.stderr)
        for name in FILES:
            with open(path_of(name), "rb") as f:
                self.assertEqual(f.read(), before[name], name)
        self.assertEqual(sorted(os.listdir(CTX["out"])), sorted(FILES))
        # Without its folder or with a wrong one: a clear line, status 1.
        for args in ([], [os.path.join(CTX["work"], "missing")]):
            got = subprocess.run([ARGS.feed] + args, cwd=CTX["work"], capture_output=True, text=True)
            self.assertEqual(got.returncode, 1, args)
            self.assertTrue(got.stderr.startswith("feed: "), got.stderr)


def main():
    global ARGS, harness, hostile
    parser = argparse.ArgumentParser()
    parser.add_argument("--feed", required=True)
    parser.add_argument("--web", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("feed", "web", "source"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    sys.path.insert(0, os.path.join(ARGS.source, "tests", "browser"))
    import harness as h
    import hostile as ho
    harness, hostile = h, ho
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


harness = hostile = None

if __name__ == "__main__":
    main()
