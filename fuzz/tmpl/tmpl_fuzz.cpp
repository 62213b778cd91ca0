// Feeds any bytes to the template parser and the escaping analysis, and
// renders what they accept with a small, hostile page data. Every failure
// must be an error naming the file; nothing may crash.
//
// Templates are trusted, so the engine puts no budget on a render: its cost
// is the harness's to bound. A node runs once per round of every range
// around it (up to six here: the page data's keys) and once per call that
// reaches it, and calls may nest to the engine's depth limit (100). Ten
// ranges over the six keys, nested in 130 bytes, are 6^10 rounds; two calls
// of a template in itself double the work at every level. So, counting
// ranges and calls as the words "range" and "template" anywhere in the text
// (an overcount only makes the bound safer):
// - no calls: the six-key data where size × 6^ranges stays within a budget,
//   else data that no range walks more than once (size × 1);
// - one call: that data too (at most depth limit × size);
// - more calls: parse and analysis only, whose work the engine bounds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/tmpl.h"

namespace {

// A record whose one list holds the record itself: ranges over it run once.
struct Item {};

std::size_t count(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Every error names the file, and its place fields agree with its message.
void check(const tmpl::Error& e) {
  if (!e.message.starts_with("fuzz.html:") || e.file != "fuzz.html" || e.line < 1 || e.column < 1) std::abort();
  std::string place = e.file + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": ";
  if (!e.message.starts_with(place)) std::abort();
}

constexpr std::string_view hostileText = "\"><script>alert(1)</script>'";
constexpr std::string_view hostileUrl = "javascript:alert(1)";
constexpr std::string_view hostileHtml = "<b onclick=x>b</b>";
const tmpl::Time when{std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(1704639845123456)),
                      std::chrono::seconds(3600)};

// Six keys, one of them a list of one: the map itself.
const tmpl::Map& wideData() {
  static tmpl::Map inner;
  static tmpl::Value list[1] = {inner};
  static bool ready = false;
  if (!ready) {
    inner.set("t", hostileText);
    inner.set("u", hostileUrl);
    inner.set("h", tmpl::Html{hostileHtml});
    inner.set("n", -1);
    inner.set("b", true);
    inner.set("l", tmpl::Value::list(std::span(list)));
    ready = true;
  }
  return inner;
}

const Item narrowData{};

}  // namespace

// The same values as a record (which no range walks) and its list of one.
template <>
struct tmpl::Record<Item> {
  static Value self(const Item&) {
    static const tmpl::Value list[1] = {narrowData};
    return Value::list(std::span(list));
  }
  static constexpr tmpl::Field<Item> fields[] = {
      {"t", [](const Item&) { return Value(hostileText); }},
      {"u", [](const Item&) { return Value(hostileUrl); }},
      {"h", [](const Item&) { return Value(tmpl::Html{hostileHtml, true}); }},
      {"n", [](const Item&) { return Value(-1); }},
      {"b", [](const Item&) { return Value(false); }},
      {"w", [](const Item&) { return Value(when); }},
      {"l", self},
  };
};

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

  const std::size_t calls = count(text, "template");
  if (calls > 1) return 0;
  const tmpl::Map& wide = wideData();
  constexpr double budget = 1 << 20;
  double cost = static_cast<double>(size) + 1;
  for (std::size_t i = count(text, "range"); i > 0 && cost <= budget; --i)
    cost *= static_cast<double>(wide.size());
  const tmpl::Value dot = calls == 0 && cost <= budget ? tmpl::Value(wide) : tmpl::Value(narrowData);

  std::string out;
  for (const std::string& name : set.names())
    if (auto r = set.render(name, dot, out); !r) check(r.error());
  return 0;
}
