// Many threads rendering from one set at once, the first render of each
// template (its analysis) included.
#include "tmpl/set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "article.h"

namespace {

// Renders two pages from one shared set in eight threads at once and counts the results that
// differ from reference pages. The references come from a separate set, so the shared one is
// parsed but not yet rendered when the threads start. "layout" calls "body" for the listing and
// "article" stands alone, which gives the threads two entry templates with different data to race
// on.
const char* const kTemplates =
    "{{define \"layout\"}}<!DOCTYPE html><html><head><title>{{.title}}</title></head><body>"
    "{{template \"body\" .}}</body></html>{{end}}"
    "{{define \"body\"}}<ol>{{range .articles}}<li><a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a> "
    "<small>{{.SourceName}}</small> <time datetime=\"{{.CreatedAt}}\">{{.FormatedCreatedAt}}</time></li>"
    "{{end}}</ol>{{end}}"
    "{{define \"article\"}}<h1>{{.article.Title}}</h1>{{.article.Content}}"
    "<a href=\"{{.article.OriginalUrl}}\">izvor</a>{{end}}";

// Derives the fields from the index, so two calls give equal data. Index 0, which the article page
// uses, gets id 1 and a javascript: address; odd indices get an https one. createdAt keeps its
// default.
std::vector<tmpltest::Article> makeArticles(int n) {
  static const char* const sources[] = {"mirovel", "klix", "srpskainfo", "bljesak", "avaz"};
  std::vector<tmpltest::Article> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& a = v[static_cast<std::size_t>(i)];
    a.id = i + 1;
    a.title = "Naslov <" + std::to_string(i) + "> & \"više\"";
    a.slug = "naslov-" + std::to_string(i) + "-čš";
    a.content = "<p>Tijelo " + std::to_string(i) + "</p>";
    a.originalUrl = i % 2 ? "https://klix.ba/x" : "javascript:alert(1)";
    a.sourceId = i % 5;
    a.sourceName = sources[i % 5];
    a.age = "Prije 5 minuta.";
  }
  return v;
}

TEST(Concurrency, ManyThreadsRenderOneSet) {
  auto articles = makeArticles(50);
  std::string title = "Vijesti";
  tmpl::Map home{{"title", title}, {"articles", tmpl::Value::list(std::span(articles))}};
  tmpl::Map one{{"title", title}, {"article", articles[0]}};

  // What each page must be, from a set of its own.
  std::string wantHome, wantArticle;
  {
    tmpl::Set ref;
    ASSERT_TRUE(ref.parse("site.html", kTemplates));
    ASSERT_TRUE(ref.render("layout", home, wantHome));
    ASSERT_TRUE(ref.render("article", one, wantArticle));
  }

  tmpl::Set set;  // never rendered before the threads start
  ASSERT_TRUE(set.parse("site.html", kTemplates));
  const tmpl::Set& shared = set;
  constexpr int kThreads = 8, kRenders = 100;
  std::atomic<int> wrong{0};
  // Holds the threads back until the last one exists; otherwise early threads could finish the
  // first renders alone.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::string out;
      for (int i = 0; i < kRenders; ++i) {
        // render appends, so without this the second comparison would see two pages.
        out.clear();
        // Neighbouring threads start on different pages: thread 0 with the listing, thread 1 with
        // the article.
        bool homePage = (i + t) % 2 == 0;
        auto r = shared.render(homePage ? "layout" : "article", homePage ? home : one, out);
        // Counted here and checked after the join, because an ASSERT inside the lambda would leave
        // just that lambda.
        if (!r || out != (homePage ? wantHome : wantArticle)) wrong.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
