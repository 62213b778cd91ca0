#pragma once
// Small helpers shared by the template engine's tests.

#include <expected>
#include <string>
#include <string_view>

#include "tmpl/set.h"

namespace tmpltest {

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
