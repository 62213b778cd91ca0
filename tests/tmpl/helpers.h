#pragma once
// Small helpers shared by the template engine's tests.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tmpl/set.h"

namespace tmpltest {

// A record shaped like a news site's article, nine fields of every kind a
// record field can have.
struct Article {
  std::int64_t id = 0;
  std::string title;
  std::string content;  // trusted markup
  std::string slug;
  std::string originalUrl;
  std::int64_t sourceId = 0;
  tmpl::Time createdAt;
  std::string age;
  std::string sourceName;
};

// Parses text as "t.html" and renders it with data.
inline std::expected<std::string, tmpl::Error> render(std::string_view text, const tmpl::Value& data = {}) {
  tmpl::Set set;
  if (auto p = set.parse("t.html", text); !p) return std::unexpected(p.error());
  std::string out;
  if (auto r = set.render("t.html", data, out); !r) return std::unexpected(r.error());
  return out;
}

// "file:line:col" from an error's own fields.
inline std::string placeOf(const tmpl::Error& e) {
  return e.file + ":" + std::to_string(e.line) + ":" + std::to_string(e.column);
}

inline std::string renderOrError(std::string_view text, const tmpl::Value& data = {}) {
  auto r = render(text, data);
  return r ? *r : "ERROR: " + r.error().message;
}

}  // namespace tmpltest

template <>
struct tmpl::Record<tmpltest::Article> {
  using A = tmpltest::Article;
  static constexpr tmpl::Field<A> fields[] = {
      {"ID", [](const A& a) { return tmpl::Value(a.id); }},
      {"Title", [](const A& a) { return tmpl::Value(a.title); }},
      {"Content", [](const A& a) { return tmpl::Value(tmpl::Html{a.content}); }},
      {"Slug", [](const A& a) { return tmpl::Value(a.slug); }},
      {"OriginalUrl", [](const A& a) { return tmpl::Value(a.originalUrl); }},
      {"SourceId", [](const A& a) { return tmpl::Value(a.sourceId); }},
      {"CreatedAt", [](const A& a) { return tmpl::Value(a.createdAt); }},
      {"FormatedCreatedAt", [](const A& a) { return tmpl::Value(a.age); }},
      {"SourceName", [](const A& a) { return tmpl::Value(a.sourceName); }},
  };
};
