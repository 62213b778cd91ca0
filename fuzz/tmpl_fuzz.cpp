// Feeds any bytes to the template parser and the escaping analysis, and
// renders what they accept with a small, hostile page data. Every failure
// must be an error naming the file; nothing may crash, hang or grow without
// bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tmpl/tmpl.h"

namespace {

// Every error names the file, and its place fields agree with its message.
void check(const tmpl::Error& e) {
  if (!e.message.starts_with("fuzz.html:") || e.file != "fuzz.html" || e.line < 1 || e.column < 1) std::abort();
  std::string place = e.file + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": ";
  if (!e.message.starts_with(place)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tmpl::Set set;
  auto parsed = set.parse("fuzz.html", text);
  if (!parsed) {
    check(parsed.error());
    return 0;
  }
  for (const std::string& name : set.names())
    if (auto r = set.analyse(name); !r) check(r.error());

  // Without calls, running a template costs its length times the data's
  // depth: lists of one element, one path of nesting.
  if (text.find("template") != std::string_view::npos) return 0;
  static tmpl::Map inner;
  static tmpl::Value list[1] = {inner};
  static bool ready = false;
  if (!ready) {
    inner.set("t", "\"><script>alert(1)</script>'");
    inner.set("u", "javascript:alert(1)");
    inner.set("h", tmpl::Html{"<b onclick=x>b</b>"});
    inner.set("n", -1);
    inner.set("b", true);
    inner.set("l", tmpl::Value::list(std::span(list)));
    ready = true;
  }
  std::string out;
  for (const std::string& name : set.names())
    if (auto r = set.render(name, inner, out); !r) check(r.error());
  return 0;
}
