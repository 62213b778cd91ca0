// The feed and the sitemaps: reads the newest articles through the site's
// own store and writes, each file whole or not at all, into FOLDER:
//
//   feed.xml          Atom feed of the newest articles
//   sitemap.xml       sitemap index naming the two below
//   sitemap-news.xml  news sitemap of the articles of the last two days
//   sitemap-days.xml  sitemap of the home page and the day pages with articles
//
// Usage: feed FOLDER. Run once a minute (deploy/feed); the host's nginx
// serves FOLDER at those paths. Templates come from ./web/feed (*.xml) and
// ./web/data (*.html, where the public address "siteURL" is defined) under
// the working directory, escaped by the site's template engine. The
// database password comes from PostgreSQL's standard password sources, as
// the site's. Nothing is printed on success; a failure prints one line on
// standard error and exits with status 1, leaving the files as they were.

#include "database/database.h"
#include "database/feed.h"
#include "http/path.h"
#include "lines/lines.h"
#include "model/model.h"
#include "tmpl/set.h"
#include "tmpl/value.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int feedEntries = 50;
constexpr int newsHours = 48;
constexpr int newsEntries = 1000;  // the most a news sitemap may hold
constexpr int sitemapDays = 50000;  // the most a sitemap may hold, less the home page
constexpr auto databaseLimit = 30s;

// One article as the feed and the news sitemap name it.
struct Entry {
  std::string URL;
  std::string Title;
  tmpl::Time CreatedAt;
  std::string SourceName;
};

// One day page as the sitemap names it.
struct DayEntry {
  std::string URL;
  tmpl::Time Newest;
};

}  // namespace

template <>
struct tmpl::Record<Entry> {
  static constexpr tmpl::Field<Entry> fields[] = {
      {"URL", [](const Entry& e) { return tmpl::Value(e.URL); }},
      {"Title", [](const Entry& e) { return tmpl::Value(e.Title); }},
      {"CreatedAt", [](const Entry& e) { return tmpl::Value(e.CreatedAt); }},
      {"SourceName", [](const Entry& e) { return tmpl::Value(e.SourceName); }},
  };
};

template <>
struct tmpl::Record<DayEntry> {
  static constexpr tmpl::Field<DayEntry> fields[] = {
      {"URL", [](const DayEntry& e) { return tmpl::Value(e.URL); }},
      {"Newest", [](const DayEntry& e) { return tmpl::Value(e.Newest); }},
  };
};

namespace {

int fail(const std::string& text) {
  lines::Err().write("feed: " + text + "\n");
  lines::FlushAll(2s);
  return 1;
}

// The files of dir whose names end in suffix, in byte order of their names.
std::vector<std::filesystem::path> filesOf(const std::filesystem::path& dir, std::string_view suffix) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(suffix) && it->is_regular_file(ec)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::expected<tmpl::Set, std::string> loadTemplates() {
  tmpl::Set set;
  auto files = filesOf("web/feed", ".xml");
  for (const auto& f : filesOf("web/data", ".html")) files.push_back(f);
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return std::unexpected(path.string() + ": cannot be read");
    auto parsed = set.parse(path.filename().string(), text.str());
    if (!parsed) return std::unexpected(parsed.error().message);
  }
  for (const char* name : {"siteURL", "atomXML", "sitemapIndexXML", "newsSitemapXML", "daysSitemapXML"})
    if (!set.contains(name)) return std::unexpected(std::string("no template \"") + name + "\" in web/feed or web/data");
  return set;
}

// The public address without blanks around it or a slash at its end.
std::expected<std::string, std::string> siteURL(const tmpl::Set& set) {
  std::string url;
  auto done = set.render("siteURL", tmpl::Value(), url);
  if (!done) return std::unexpected(done.error().message);
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!url.empty() && blank(static_cast<unsigned char>(url.back()))) url.pop_back();
  url.erase(url.begin(), std::find_if_not(url.begin(), url.end(), blank));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected("siteURL (web/data) is not an http(s) address: \"" + url + "\"");
  return url;
}

// Text as XML 1.0 may hold it: the control characters it forbids (all of
// C0 but tab, line feed and carriage return) and U+FFFE, U+FFFF become
// U+FFFD. The rest, markup characters included, the engine escapes.
std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xEF && i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')) {
      out += "\xEF\xBF\xBD";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string articleURL(const std::string& site, const model::DisplayArticle& a) {
  std::string url = site;
  http::AppendEncodedPath(url, "/" + std::to_string(a.ID) + "/" + a.Slug);
  return url;
}

std::vector<Entry> entriesOf(const std::string& site, const std::vector<model::DisplayArticle>& articles) {
  std::vector<Entry> entries;
  entries.reserve(articles.size());
  for (const auto& a : articles)
    entries.push_back(Entry{articleURL(site, a), xmlText(a.Title), a.CreatedAt, a.SourceName});
  return entries;
}

// Writes text to dir/name whole: into a temporary file beside it, flushed
// to disk, then renamed over the old one, so that readers see the old file
// or the new one and never a part.
std::expected<void, std::string> writeWhole(const std::filesystem::path& dir, const std::string& name,
                                            const std::string& text) {
  const std::string target = (dir / name).string();
  std::string temp = (dir / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(temp + ": " + std::strerror(errno));
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(ok ? errno : saved);
    ::unlink(temp.c_str());
    return std::unexpected(target + ": " + why);
  }
  return {};
}

struct Outcome {
  int status = 1;
  std::string error;
};

asio::awaitable<void> run(const tmpl::Set& set, std::string site, std::filesystem::path dir, Outcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  const database::Connector connector;
  auto connected = connector.Connect(executor);
  if (!connected) {
    outcome.error = connected.error().text;
    co_return;
  }
  database::Store& store = *connected;
  store.SetDeadline(std::chrono::steady_clock::now() + databaseLimit);
  auto newest = co_await database::NewestArticles(store, feedEntries);
  if (newest.err) {
    outcome.error = newest.err->text;
    co_return;
  }
  auto recent = co_await database::RecentArticles(store, newsHours, newsEntries);
  if (recent.err) {
    outcome.error = recent.err->text;
    co_return;
  }
  auto days = co_await database::DaysWithArticles(store, sitemapDays);
  if (days.err) {
    outcome.error = days.err->text;
    co_return;
  }
  store.Close();

  const auto feedEntriesList = entriesOf(site, newest.articles);
  const auto newsEntriesList = entriesOf(site, recent.articles);
  std::vector<DayEntry> dayEntries;
  dayEntries.reserve(days.days.size());
  for (const auto& d : days.days) dayEntries.push_back(DayEntry{site + "/dan/" + civil::DateText(d.day), d.newest});
  // When the site last changed: its newest article, or now when it has none.
  tmpl::Time updated{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), std::chrono::seconds(0)};
  if (!newest.articles.empty()) updated = newest.articles.front().CreatedAt;

  tmpl::Map feedData{{"updated", updated}, {"entries", tmpl::Value::list(feedEntriesList)}};
  tmpl::Map newsData{{"updated", updated}, {"entries", tmpl::Value::list(newsEntriesList)}};
  tmpl::Map daysData{{"updated", updated}, {"days", tmpl::Value::list(dayEntries)}};
  tmpl::Map indexData{{"updated", updated}};
  const struct {
    const char* name;
    const char* tmpl;
    const tmpl::Map& data;
  } outputs[] = {
      {"feed.xml", "atomXML", feedData},
      {"sitemap-news.xml", "newsSitemapXML", newsData},
      {"sitemap-days.xml", "daysSitemapXML", daysData},
      {"sitemap.xml", "sitemapIndexXML", indexData},
  };
  // Every file rendered first: a template that fails leaves all as they were.
  std::vector<std::string> texts;
  for (const auto& o : outputs) {
    std::string text;
    auto done = set.render(o.tmpl, tmpl::Value(o.data), text);
    if (!done) {
      outcome.error = done.error().message;
      co_return;
    }
    texts.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto written = writeWhole(dir, outputs[i].name, texts[i]);
    if (!written) {
      outcome.error = written.error();
      co_return;
    }
  }
  outcome.status = 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return fail("usage: feed FOLDER");
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail(dir.string() + ": not a folder");
  auto set = loadTemplates();
  if (!set) return fail("templates: " + set.error());
  auto site = siteURL(*set);
  if (!site) return fail(site.error());

  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, run(*set, *site, dir, outcome), asio::detached);
  io.run();
  if (outcome.status != 0) return fail(outcome.error);
  lines::FlushAll(2s);
  return 0;
}
