// DisplayArticle's fields as templates reach them.
#include "server/page_data.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tmpl/set.h"

namespace {

using namespace std::chrono;

// Puts a model::DisplayArticle into a tmpl::Map, alone and in a list, and renders it through
// tmpl::Set to pin how its fields print. Parsing and rendering fail separately: a wrong field name
// passes parse and shows up only in render.
TEST(PageData, EveryFieldByItsName) {
  model::DisplayArticle a;
  a.ID = 42;
  a.Title = "Naslov <b>";
  a.Content = model::TrustedHTML("<p>Tijelo</p>");
  a.Slug = "naslov-š";
  a.OriginalUrl = "https://klix.ba/vijesti/1";
  a.SourceId = 1;
  // 13:07:09 in UTC with an offset of one hour prints as 14:07:09+01:00.
  a.CreatedAt = {sys_days{2023y / 3 / 5} + 13h + 7min + 9s, 1h};
  a.FormatedCreatedAt = "05.03.2023. 14:07:09";
  a.SourceName = "klix";
  std::vector<model::DisplayArticle> list = {a};
  std::string title = "Dan";
  tmpl::Map data{{"title", title}, {"article", a}, {"articles", tmpl::Value::list(std::span(list))}};

  tmpl::Set set;
  ASSERT_TRUE(set.parse("p.html",
                        "{{with .article}}{{.ID}}|{{.Title}}|{{.Content}}|{{.Slug}}|{{.OriginalUrl}}|{{.SourceId}}|"
                        "{{.CreatedAt}}|{{.FormatedCreatedAt}}|{{.SourceName}}{{end}}"
                        "{{range .articles}}|<a href=\"/{{.ID}}/{{.Slug}}\">{{.Title}}</a>{{end}}"));
  std::string out;
  auto r = set.render("p.html", data, out);
  ASSERT_TRUE(r) << r.error().message;
  // The place decides the escaping: the slug stays as it is in text but is percent-encoded inside
  // href. The title is escaped, while TrustedHTML goes out untouched.
  EXPECT_EQ(out,
            "42|Naslov &lt;b&gt;|<p>Tijelo</p>|naslov-š|https://klix.ba/vijesti/1|1|2023-03-05T14:07:09+01:00|"
            "05.03.2023. 14:07:09|klix|<a href=\"/42/naslov-%C5%A1\">Naslov &lt;b&gt;</a>");
}

TEST(PageData, UnknownFieldIsAnError) {
  model::DisplayArticle a;
  tmpl::Map data{{"article", a}};
  tmpl::Set set;
  ASSERT_TRUE(set.parse("p.html", "<h1>{{.article.FormattedCreatedAt}}</h1>"));
  std::string out;
  auto r = set.render("p.html", data, out);
  ASSERT_FALSE(r);
  // Column 7, counted from one, is the dot of .article, after "<h1>" and two braces.
  EXPECT_EQ(r.error().message, "p.html:1:7: the record has no field FormattedCreatedAt");
  // What was written before the error stays in out, so a caller has to discard it.
  EXPECT_EQ(out, "<h1>");
}

}  // namespace
