#pragma once
// The template engine's own test record, shaped like a news site's article:
// nine fields of every kind a record field can have. Used by its tests and
// its benchmark.

#include <cstdint>
#include <string>

#include "tmpl/value.h"

namespace tmpltest {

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
