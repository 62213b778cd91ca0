// Rendering the site's pages, per request and whole: from the records the
// database layer returns to the finished page bytes. Beside our engine, on
// the same pages: Google ctemplate in auto-escape mode (dictionary filled
// from the records, then expanded; and expansion alone), a hand-written
// function of appends and plain escape loops, and a memcpy of the page.
//
//   build-bench/bench/tmpl/tmpl_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <ctemplate/template.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "article.h"  // the engine's test record
#include "tmpl/tmpl.h"

namespace {

using namespace std::chrono;

using tmpltest::Article;

// Ids 1 to 4 select their own entry; 0, negative and larger ids fall back to the first, so the
// index stays inside the array. The view refers to a string literal and never dangles.
std::string_view sourceName(std::int64_t id) {
  static const char* const names[] = {"mirovel", "klix", "srpskainfo", "bljesak", "avaz"};
  return id >= 1 && id <= 4 ? names[id] : names[0];
}

// ---- The data: what a day listing and an article lookup return. ----

const char* const kTitles[] = {
    "Vlada FBiH usvojila \"novi\" zakon o radu: šta se mijenja za radnike & poslodavce",
    "Snijeg i led na putevima, vozačima se savjetuje oprez na dionicama prema Mostaru",
    "Košarkaši Igokee pobijedili u Laktašima nakon produžetka: 92:88",
    "Cijene goriva ponovo rastu, litar dizela skuplji za 5 feninga",
    "Sarajevo domaćin konferencije o obnovljivim izvorima <energije> u martu",
};

// Returns exactly the requested number of bytes: whole copies of the paragraph while they fit,
// then a prefix of one more. A request for 0 gives an empty string, which is what the titles page
// uses.
std::string paragraphs(std::size_t bytes) {
  static const std::string p =
      "<p>Prema riječima ministra, izmjene će stupiti na snagu <strong>od prvog marta</strong>, a poslodavci "
      "će imati rok od šest mjeseci da usklade pravilnike. Sindikati su najavili da će pratiti primjenu, "
      "te da će u slučaju kršenja odredbi tražiti <a href=\"https://example.ba/izvjestaj\">inspekcijski nadzor</a>."
      "</p>\n";
  std::string s;
  while (s.size() + p.size() <= bytes) s += p;
  // The loop stops once less than one whole paragraph is left to fill, so this prefix is always
  // shorter than p. The cut counts bytes and pays no heed to tags.
  s.append(p, 0, bytes - s.size());
  return s;
}

// The records depend on the two arguments alone, with no clock or random source, so repeated runs
// render the same pages.
std::vector<Article> makeArticles(std::size_t n, std::size_t bodyBytes) {
  std::vector<Article> v(n);
  auto base = sys_days{2024y / 1 / 7} + 15h;
  for (std::size_t i = 0; i < n; ++i) {
    Article& a = v[i];
    a.id = 240107000 + static_cast<std::int64_t>(i);
    a.title = kTitles[i % std::size(kTitles)];
    a.slug = "vlada-fbih-usvojila-novi-zakon-o-radu-sta-se-mijenja-" + std::to_string(i);
    // Makes the URL escaping do real work on some rows: each of these letters is two bytes in
    // UTF-8, so the first one comes out of handUrl as %C4%8D.
    if (i % 7 == 0) a.slug += "-čšž";
    a.content = paragraphs(bodyBytes);
    a.originalUrl = "https://www.klix.ba/vijesti/bih/vlada-usvojila-novi-zakon-o-radu/" + std::to_string(a.id);
    a.sourceId = static_cast<std::int64_t>(i % 5);
    // Rows go back seven minutes at a time and carry a one-hour offset. Row 0 has no fraction of a
    // second; row 1 is 14:53:00.000137 UTC, which handTime writes as
    // 2024-01-07T15:53:00.000137+01:00. Both fraction branches are thus used.
    a.createdAt = {base - minutes(7 * i) + microseconds(i * 137 % 1000000), 1h};
    a.age = "Prije " + std::to_string(7 * i / 60) + " sati.";
    a.sourceName = std::string(sourceName(a.sourceId));
  }
  return v;
}

// ---- Our engine. ----

const char* const kCss =
    "<style>:root{color-scheme:light dark;--fg:#1d1d1f;--bg:#fff;--muted:#5f6368;--accent:#0b57d0}"
    "@media (prefers-color-scheme:dark){:root{--fg:#e8eaed;--bg:#131314;--muted:#9aa0a6;--accent:#8ab4f8}}"
    "body{margin:0;font:17px/1.5 system-ui,sans-serif;color:var(--fg);background:var(--bg)}"
    "header.site{padding:1rem;border-bottom:1px solid #8884}main{max-width:46rem;margin:0 auto;padding:1rem}"
    "ol.list{list-style:none;padding:0}ol.list li{padding:.75rem 0;border-bottom:1px solid #8883}"
    "h2{font-size:1.15rem;margin:0}a{color:var(--accent)}a:focus-visible{outline:3px solid var(--accent)}"
    ".meta{color:var(--muted);font-size:.9rem;margin:.25rem 0 0}</style>";

// One source text defining three templates, named as Fixture::name() returns them. The markup has
// to stay byte for byte what handListing and handArticle append, because registerAll aborts on a
// difference; change both sides together.
std::string ourTemplates() {
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"bs\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>{{.title}} · Mirovel</title>";
  head += kCss;
  head += "</head>\n<body><header class=\"site\"><a class=\"brand\" href=\"/\">Mirovel</a></header><main>";
  // The closing li tag is left out here so that "titles" can close the item at once while "bodies"
  // first puts the article's body inside it.
  std::string item =
      "<li><h2><a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a></h2><p class=\"meta\"><span class=\"src\">"
      "{{.SourceName}}</span> · <time datetime=\"{{.CreatedAt}}\">{{.FormatedCreatedAt}}</time></p>";
  std::string nav =
      "</ol><nav class=\"days\"><a href=\"{{.previous}}\">Prethodni dan</a> <a href=\"{{.next}}\">Sljedeći dan</a>"
      "</nav></main></body></html>\n";
  return "{{define \"titles\"}}" + head + "<h1>{{.title}}</h1><ol class=\"list\">\n{{range .articles}}" + item +
         "</li>\n{{end}}" + nav + "{{end}}" + "{{define \"bodies\"}}" + head +
         "<h1>{{.title}}</h1><ol class=\"list\">\n{{range .articles}}" + item +
         "<div class=\"body\">{{.Content}}</div></li>\n{{end}}" + nav + "{{end}}" + "{{define \"article\"}}" + head +
         "<article><h1>{{.article.Title}}</h1><p class=\"meta\">{{.article.SourceName}} · <time datetime=\""
         "{{.article.CreatedAt}}\">{{.article.FormatedCreatedAt}}</time></p><div class=\"body\">{{.article.Content}}"
         "</div><p><a href=\"{{.article.OriginalUrl}}\" rel=\"noopener noreferrer\">Izvor</a></p></article>"
         "<nav class=\"days\"><a href=\"{{.previous}}\">Starije</a> <a href=\"{{.next}}\">Novije</a></nav>"
         "</main></body></html>\n{{end}}";
}

// Parsed once, on the first call. That call comes from the comparison in registerAll, so parsing
// falls outside the timed loops. A template that doesn't parse ends the program, as there would be
// nothing to measure.
const tmpl::Set& ourSet() {
  static tmpl::Set set = [] {
    tmpl::Set s;
    if (auto r = s.parse("bench.html", ourTemplates()); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::abort();
    }
    return s;
  }();
  return set;
}

// ---- The hand-written baseline: appends and plain escape loops. ----

void handHtml(std::string& o, std::string_view s) {
  for (char c : s) {
    // The spelling of each entity has to match the engine's wherever the character occurs in the
    // test data: the first title has double quotes and an ampersand, the last one angle brackets.
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&#34;"; break;
      case '\'': o += "&#39;"; break;
      case '`': o += "&#96;"; break;
      // A zero byte is replaced by U+FFFD, written here as its three UTF-8 bytes.
      case '\0': o += "\xEF\xBF\xBD"; break;
      default: o += c;
    }
  }
}

// Must not be asked about 0: strchr also finds the string's terminator and would report it as a
// character to keep. The percent sign is in the set, so a sequence that is already encoded, such
// as %20, passes through unchanged. The unsigned parameter matters because isalnum is undefined
// for negative values other than EOF.
bool handKeep(unsigned char c) {
  return std::isalnum(c) || std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

// Escapes for a URL inside a quoted HTML attribute, in one pass: bytes outside handKeep's set are
// percent-encoded, and the ampersand and apostrophe, which a URL may contain, become entities. For
// example, "a b&c" gives "a%20b&amp;c". It doesn't look at the scheme; handUrlStart does that.
void handUrl(std::string& o, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0 && handKeep(c)) {
      if (c == '&') o += "&amp;";
      else if (c == '\'') o += "&#39;";
      else o += ch;
    } else {
      // The high four bits give the first hex digit and the low four the second: 0xC4 becomes %C4.
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
}

// For values that supply an href from its first character and so could name a scheme. The slug
// follows a fixed "/" and id, so it goes to handUrl directly.
void handUrlStart(std::string& o, std::string_view s) {
  auto colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && s[colon] == ':') {
    std::string scheme(s.substr(0, colon));
    // Lower-casing first makes the comparison ignore case, so "HTTPS:" is accepted too. With any
    // other scheme the whole value is replaced, not just the scheme.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") s = "about:invalid#blocked";
  }
  handUrl(o, s);
}

// Needs v in 0 to 99; a larger value would make the first character something other than a digit.
void two(std::string& o, unsigned v) {
  o += static_cast<char>('0' + v / 10);
  o += static_cast<char>('0' + v % 10);
}

// Writes the local time with its offset, as in 2024-01-07T15:53:00.000137+01:00. The offset is
// added first and the date split off afterwards, so the date is the local one even when UTC is
// still on another day.
void handTime(std::string& o, const tmpl::Time& t) {
  auto local = t.instant + t.offset;
  // Rounding down, not towards zero, keeps the time of day non-negative for instants before 1970.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto us = (local - day).count();
  auto secs = static_cast<unsigned>(us / 1000000), frac = static_cast<unsigned>(us % 1000000);
  int y = static_cast<int>(ymd.year());
  // The year is written as two pairs, 2024 as 20 and 24, which holds for years 0 to 9999.
  two(o, static_cast<unsigned>(y / 100));
  two(o, static_cast<unsigned>(y % 100));
  o += '-';
  two(o, static_cast<unsigned>(ymd.month()));
  o += '-';
  two(o, static_cast<unsigned>(ymd.day()));
  o += 'T';
  // secs counts from local midnight and is below 86400, so the hour fits two digits: 57180 gives
  // 15, 53 and 0.
  two(o, secs / 3600);
  o += ':';
  two(o, secs / 60 % 60);
  o += ':';
  two(o, secs % 60);
  if (frac != 0) {
    char buf[8] = {'.'};
    // Fills six digits from the right, which keeps the leading zeros: 137 becomes ".000137".
    for (int i = 6; i >= 1; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
    // Trailing zeros are then dropped, so 500000 ends as ".5". The trimming stops before the dot
    // because frac was not 0 and some digit is therefore non-zero.
    int n = 7;
    while (buf[n - 1] == '0') --n;
    o.append(buf, static_cast<std::size_t>(n));
  }
  long off = static_cast<long>(t.offset.count());
  if (off == 0) {
    o += 'Z';
  } else {
    // The sign is written separately and the digits come from the absolute value, so -5400 seconds
    // gives -01:30.
    o += off < 0 ? '-' : '+';
    two(o, static_cast<unsigned>(std::labs(off) / 3600));
    o += ':';
    two(o, static_cast<unsigned>(std::labs(off) / 60 % 60));
  }
}

// Hand-written twin of the head in ourTemplates, sharing its kCss. Like the other hand functions
// it only appends, so the caller has to empty the buffer between pages.
void handHead(std::string& o, const std::string& title) {
  o += "<!DOCTYPE html>\n<html lang=\"bs\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  handHtml(o, title);
  o += " · Mirovel</title>";
  o += kCss;
  o += "</head>\n<body><header class=\"site\"><a class=\"brand\" href=\"/\">Mirovel</a></header><main>";
}

// Twin of the "titles" and "bodies" templates; the bodies flag chooses between them. Each value
// goes through the escape its place needs: handHtml for text, handUrl for the slug, handUrlStart
// for the whole links.
void handListing(std::string& o, const std::string& title, const std::vector<Article>& articles,
                 const std::string& prev, const std::string& next, bool bodies) {
  handHead(o, title);
  o += "<h1>";
  handHtml(o, title);
  o += "</h1><ol class=\"list\">\n";
  for (const Article& a : articles) {
    o += "<li><h2><a href=\"/";
    char id[24];
    // to_chars writes no terminator and returns the end of the digits, which closes the range to
    // append. A 64-bit integer takes at most 20 characters, so it fits the buffer.
    o.append(id, std::to_chars(id, id + sizeof id, a.id).ptr);
    o += '/';
    handUrl(o, a.slug);
    o += "\">";
    handHtml(o, a.title);
    o += "</a></h2><p class=\"meta\"><span class=\"src\">";
    handHtml(o, a.sourceName);
    o += "</span> · <time datetime=\"";
    handTime(o, a.createdAt);
    o += "\">";
    handHtml(o, a.age);
    o += "</time></p>";
    if (bodies) {
      o += "<div class=\"body\">";
      // The body is already HTML and is copied without escaping. The ctemplate versions ask for
      // the same with the "none" modifier on CONTENT.
      o += a.content;
      o += "</div>";
    }
    o += "</li>\n";
  }
  o += "</ol><nav class=\"days\"><a href=\"";
  handUrlStart(o, prev);
  o += "\">Prethodni dan</a> <a href=\"";
  handUrlStart(o, next);
  o += "\">Sljedeći dan</a></nav></main></body></html>\n";
}

// Twin of the "article" template. The original URL provides the whole href, so it passes the
// scheme check in handUrlStart, as the previous and next links do.
void handArticle(std::string& o, const std::string& title, const Article& a, const std::string& prev,
                 const std::string& next) {
  handHead(o, title);
  o += "<article><h1>";
  handHtml(o, a.title);
  o += "</h1><p class=\"meta\">";
  handHtml(o, a.sourceName);
  o += " · <time datetime=\"";
  handTime(o, a.createdAt);
  o += "\">";
  handHtml(o, a.age);
  o += "</time></p><div class=\"body\">";
  o += a.content;
  o += "</div><p><a href=\"";
  handUrlStart(o, a.originalUrl);
  o += "\" rel=\"noopener noreferrer\">Izvor</a></p></article><nav class=\"days\"><a href=\"";
  handUrlStart(o, prev);
  o += "\">Starije</a> <a href=\"";
  handUrlStart(o, next);
  o += "\">Novije</a></nav></main></body></html>\n";
}

// ---- ctemplate, auto-escaping. ----

void loadCtemplate() {
  // A second call returns before it touches the template cache. The first must come before any
  // expansion, since the benchmarks look the templates up by name.
  static bool done = false;
  if (done) return;
  done = true;
  // The auto-escape marker opens the shared head, so it stands at the start of each of the three
  // templates.
  std::string head =
      "{{%AUTOESCAPE context=\"HTML\"}}<!DOCTYPE html>\n<html lang=\"bs\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>{{TITLE}} · Mirovel</title>";
  head += kCss;
  head += "</head>\n<body><header class=\"site\"><a class=\"brand\" href=\"/\">Mirovel</a></header><main>";
  std::string item =
      "<li><h2><a href=\"/{{ID}}/{{SLUG}}\">{{ATITLE}}</a></h2><p class=\"meta\"><span class=\"src\">"
      "{{SOURCE}}</span> · <time datetime=\"{{CREATED}}\">{{AGE}}</time></p>";
  std::string nav =
      "</ol><nav class=\"days\"><a href=\"{{PREV}}\">Prethodni dan</a> <a href=\"{{NEXT}}\">Sljedeći dan</a>"
      "</nav></main></body></html>\n";
  // The key has to equal Fixture::name(), and the strip mode has to be the one passed to
  // ExpandTemplate, because the cache looks templates up by both.
  ctemplate::StringToTemplateCache(
      "titles", head + "<h1>{{TITLE}}</h1><ol class=\"list\">\n{{#ARTICLE}}" + item + "</li>\n{{/ARTICLE}}" + nav,
      ctemplate::DO_NOT_STRIP);
  ctemplate::StringToTemplateCache("bodies",
                                   head + "<h1>{{TITLE}}</h1><ol class=\"list\">\n{{#ARTICLE}}" + item +
                                       "<div class=\"body\">{{CONTENT:none}}</div></li>\n{{/ARTICLE}}" + nav,
                                   ctemplate::DO_NOT_STRIP);
  ctemplate::StringToTemplateCache(
      "article",
      head +
          "<article><h1>{{ATITLE}}</h1><p class=\"meta\">{{SOURCE}} · <time datetime=\"{{CREATED}}\">{{AGE}}</time>"
          "</p><div class=\"body\">{{CONTENT:none}}</div><p><a href=\"{{URL}}\" rel=\"noopener noreferrer\">Izvor</a>"
          "</p></article><nav class=\"days\"><a href=\"{{PREV}}\">Starije</a> <a href=\"{{NEXT}}\">Novije</a></nav>"
          "</main></body></html>\n",
      ctemplate::DO_NOT_STRIP);
}

// The values set without copying still point into the record, so the article must stay alive and
// unchanged until the dictionary has been expanded. The fixture that owns the articles outlives
// the runs.
void fillArticle(ctemplate::TemplateDictionary* d, const Article& a, bool body) {
  d->SetIntValue("ID", static_cast<long>(a.id));
  d->SetValueWithoutCopy("SLUG", a.slug);
  d->SetValueWithoutCopy("ATITLE", a.title);
  d->SetValueWithoutCopy("SOURCE", a.sourceName);
  std::string t;
  handTime(t, a.createdAt);
  // This one has to be copied: t is a local string and is gone before the page is expanded.
  d->SetValue("CREATED", t);
  d->SetValueWithoutCopy("AGE", a.age);
  if (body) d->SetValueWithoutCopy("CONTENT", a.content);
}

// ---- The pages measured. ----

enum class Page { Titles, Bodies, Article };

// The input of one page, with a way to feed it to each renderer. It is not changed after
// construction, so the benchmarks can share one fixture through a const pointer.
struct Fixture {
  Page page;
  std::vector<Article> articles;
  std::string title = "2024-01-07";
  std::string prev = "/dan/2024-01-06";
  std::string next = "/dan/2024-01-08";

  Fixture(Page p, std::size_t n) : page(p) {
    // The article page holds a single record whatever n says. Bodies are empty for titles, 2048
    // bytes for the listing with bodies and 20480 for the article.
    articles = makeArticles(p == Page::Article ? 1 : n, p == Page::Titles ? 0 : p == Page::Bodies ? 2048 : 20480);
  }
  const char* name() const { return page == Page::Titles ? "titles" : page == Page::Bodies ? "bodies" : "article"; }

  // The data map is built on each call, so its cost is part of the measured time, just as
  // dictionary filling is in ctemplate_dict_expand.
  void ours(std::string& out) const {
    if (page == Page::Article) {
      tmpl::Map data{{"title", title}, {"article", articles[0]}, {"previous", prev}, {"next", next}};
      if (!ourSet().render(name(), data, out)) std::abort();
    } else {
      tmpl::Map data{{"title", title},
                     {"articles", tmpl::Value::list(std::span(articles))},
                     {"previous", prev},
                     {"next", next}};
      if (!ourSet().render(name(), data, out)) std::abort();
    }
  }
  void hand(std::string& out) const {
    if (page == Page::Article) handArticle(out, title, articles[0], prev, next);
    else handListing(out, title, articles, prev, next, page == Page::Bodies);
  }
  void fill(ctemplate::TemplateDictionary& dict) const {
    dict.SetValueWithoutCopy("TITLE", title);
    dict.SetValueWithoutCopy("PREV", prev);
    dict.SetValueWithoutCopy("NEXT", next);
    if (page == Page::Article) {
      fillArticle(&dict, articles[0], true);
      dict.SetValueWithoutCopy("URL", articles[0].originalUrl);
    } else {
      // Each added dictionary makes ctemplate repeat the ARTICLE section once, in the order of the
      // vector. The article page has no such section and sets its fields on the top dictionary
      // instead.
      for (const auto& a : articles) fillArticle(dict.AddSectionDictionary("ARTICLE"), a, page == Page::Bodies);
    }
  }
};

// A running total for the whole process; timed uses the difference between two readings.
long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

template <class F>
void timed(benchmark::State& state, F&& renderOnce) {
  std::string out;
  renderOnce(out);  // warm: sizes the buffer, runs the one-time analysis
  std::size_t bytes = out.size();
  long faults = minorFaults();
  for (auto _ : state) {
    // Clearing keeps the capacity, so the rounds reuse the warmed buffer and don't pay again for
    // growing it.
    out.clear();
    renderOnce(out);
    // Makes the output count as used, so the compiler can't drop the rendering.
    benchmark::DoNotOptimize(out.data());
  }
  // The first reading was taken after the warm-up render, so the faults of first filling the
  // buffer don't count.
  state.counters["faults/page"] =
      benchmark::Counter(static_cast<double>(minorFaults() - faults) / static_cast<double>(state.iterations()));
  state.counters["KB/page"] = benchmark::Counter(static_cast<double>(bytes) / 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

std::map<std::string, double> gMicros;  // name -> µs per page
std::map<std::string, double> gBytes;   // name -> bytes per page

// Prints as the console reporter does and on the way stores one figure per benchmark in the two
// maps, which printRatios reads after the run. The keys are registered names such as
// "ours/titles/20".
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The median of the repetitions when there are several, else the one run.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      // Single runs out of several repetitions are skipped, as are aggregates such as the mean, so
      // they can't overwrite the median.
      bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      std::string name = r.run_name.function_name;
      // The value comes in the benchmark's own unit, which is microseconds because each one is
      // registered that way.
      gMicros[name] = r.GetAdjustedCPUTime();  // steadier than wall time on a shared machine
      if (auto it = r.counters.find("KB/page"); it != r.counters.end()) gBytes[name] = it->second * 1024;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Prepares the pages, checks them and registers five benchmarks for each. The lambdas run later,
// from main, and hold plain pointers; that is why the fixtures and reference pages are static.
void registerAll() {
  struct Spec {
    Page page;
    std::size_t n;
  };
  // Held by pointer so that growth of the vector moves the pointers and leaves the fixtures at
  // their addresses, which the lambdas have captured.
  static std::vector<std::unique_ptr<Fixture>> fixtures;
  const Spec specs[] = {{Page::Titles, 20}, {Page::Titles, 200}, {Page::Titles, 2000}, {Page::Bodies, 20},
                        {Page::Bodies, 200}, {Page::Bodies, 2000}, {Page::Article, 1}};
  loadCtemplate();
  for (const Spec& s : specs) {
    fixtures.push_back(std::make_unique<Fixture>(s.page, s.n));
    const Fixture* f = fixtures.back().get();
    // Gives "titles/20" or plain "article". printRatios looks its rows up by these names, so a new
    // entry in specs needs one in its list too.
    std::string suffix = std::string(f->name()) + (s.page == Page::Article ? "" : "/" + std::to_string(s.n));

    // The same page from our engine and the hand-written function, byte for byte.
    std::string a, b;
    f->ours(a);
    f->hand(b);
    if (a != b) {
      std::fprintf(stderr, "ours and hand-written differ for %s\n", suffix.c_str());
      std::abort();
    }
    // A deque doesn't move its elements on push_back, so the pointers taken to earlier pages stay
    // valid.
    static std::deque<std::string> pages;
    pages.push_back(a);
    const std::string* page = &pages.back();

    benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), [f](benchmark::State& st) {
      timed(st, [f](std::string& out) { f->ours(out); });
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("hand/" + suffix).c_str(), [f](benchmark::State& st) {
      timed(st, [f](std::string& out) { f->hand(out); });
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ctemplate_dict_expand/" + suffix).c_str(), [f](benchmark::State& st) {
      timed(st, [f](std::string& out) {
        // Built and filled inside the timed function, so this figure includes the dictionary;
        // ctemplate_expand below fills it once beforehand and times expansion alone.
        ctemplate::TemplateDictionary dict("page");
        f->fill(dict);
        ctemplate::ExpandTemplate(f->name(), ctemplate::DO_NOT_STRIP, &dict, &out);
      });
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ctemplate_expand/" + suffix).c_str(), [f](benchmark::State& st) {
      ctemplate::TemplateDictionary dict("page");
      f->fill(dict);
      timed(st, [f, &dict](std::string& out) {
        ctemplate::ExpandTemplate(f->name(), ctemplate::DO_NOT_STRIP, &dict, &out);
      });
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("memcpy/" + suffix).c_str(), [page](benchmark::State& st) {
      timed(st, [page](std::string& out) {
        // The buffer was cleared before the call, so resize writes zeros over the page's length
        // first. The figure is therefore a fill plus a copy.
        out.resize(page->size());
        std::memcpy(out.data(), page->data(), page->size());
      });
    })->Unit(benchmark::kMicrosecond);
  }
}

void printRatios() {
  std::printf("\nPer page (CPU µs) and output rate (MB/s); ratios are pages per second relative to ours.\n");
  std::printf("%-14s %10s %10s %10s %10s %10s | %9s %9s %9s | %8s %8s\n", "page", "ours", "hand", "ct d+e",
              "ct expand", "memcpy", "ct d+e/x", "ct exp/x", "hand/x", "ours MB/s", "ctexp MB/s");
  for (const char* page : {"titles/20", "titles/200", "titles/2000", "bodies/20", "bodies/200", "bodies/2000",
                           "article"}) {
    // A benchmark left out by a filter has no entry and reads as 0, which is printed as 0 in its
    // columns.
    auto get = [&](const char* who) {
      auto it = gMicros.find(std::string(who) + "/" + page);
      return it == gMicros.end() ? 0.0 : it->second;
    };
    double ours = get("ours"), hand = get("hand"), de = get("ctemplate_dict_expand"), ex = get("ctemplate_expand"),
           mc = get("memcpy");
    // Each ratio divides by our time, so a page without it gets no row. With 10 µs for ours and 40
    // µs for another renderer, the ratio shown is 4.00x.
    if (ours == 0) continue;
    double oursMB = gBytes[std::string("ours/") + page] / ours;       // bytes per µs = MB/s
    double ctMB = ex == 0 ? 0 : gBytes[std::string("ctemplate_expand/") + page] / ex;
    std::printf("%-14s %10.1f %10.1f %10.1f %10.1f %10.1f | %8.2fx %8.2fx %8.2fx | %8.0f %8.0f\n", page, ours, hand,
                de, ex, mc, de / ours, ex / ours, hand / ours, oursMB, ctMB);
  }
  std::printf("(\"ct d+e/x\" = ctemplate dictionary+expand time / ours: how many times more pages per second we render.)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // By default: five repetitions, interleaved at random with the other
  // benchmarks so that a busy spell of the machine hits all alike; medians.
  std::vector<char*> args(argv, argv + argc);
  // Giving a repetitions flag turns off all three defaults together, including the interleaving
  // and the aggregates-only report.
  bool given = false;
  for (int i = 1; i < argc; ++i) given = given || std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  // Writable arrays, because argv holds pointers to non-const char.
  static char reps[] = "--benchmark_repetitions=5", mix[] = "--benchmark_enable_random_interleaving=true",
              aggr[] = "--benchmark_report_aggregates_only=true";
  if (!given) {
    args.push_back(reps);
    args.push_back(mix);
    args.push_back(aggr);
  }
  // Counted before the null pointer is added, so argv[argc] is null, as it is for main's own
  // arguments.
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever is left is an error, reported before
  // any page is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerAll();
  Recorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Has to follow the run, because the reporter fills the maps it reads.
  printRatios();
  return 0;
}
