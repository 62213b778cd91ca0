#pragma once
// Makes DisplayArticle's fields reachable from templates by their names.

#include "model/model.h"
#include "tmpl/value.h"

template <>
struct tmpl::Record<model::DisplayArticle> {
  using A = model::DisplayArticle;
  static constexpr tmpl::Field<A> fields[] = {
      {"ID", [](const A& a) { return tmpl::Value(a.ID); }},
      {"Title", [](const A& a) { return tmpl::Value(a.Title); }},
      {"Content", [](const A& a) { return tmpl::Value(tmpl::Html{a.Content.Text(), a.Content.LineBreaks()}); }},
      {"Slug", [](const A& a) { return tmpl::Value(a.Slug); }},
      {"OriginalUrl", [](const A& a) { return tmpl::Value(a.OriginalUrl); }},
      {"SourceId", [](const A& a) { return tmpl::Value(a.SourceId); }},
      {"CreatedAt", [](const A& a) { return tmpl::Value(a.CreatedAt); }},
      {"FormatedCreatedAt", [](const A& a) { return tmpl::Value(a.FormatedCreatedAt); }},
      {"SourceName", [](const A& a) { return tmpl::Value(a.SourceName); }},
  };
};
