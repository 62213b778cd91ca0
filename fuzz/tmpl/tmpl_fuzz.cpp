// Feeds any bytes to the template parser and the escaping analysis, and
// renders what they accept with a small, hostile page data. Every failure
// must be an error naming the file; nothing may crash.
//
// The escaper's promise is structural: a value never makes a tag or an
// attribute. So each template is rendered twice, with hostile strings and
// with harmless ones of the same lengths, and the two pages must have the
// same tags and attribute names in the same order (a small tokenizer below
// reads them). The trusted HTML, the numbers and the truth values are the
// same in both, so the pages differ only where a string went. A template
// that compares values ("eq", "ne") might take other branches with other
// strings: it is rendered with the hostile ones alone.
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
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/tmpl.h"

namespace {

struct Strings;

// A record whose one list holds the record itself: ranges over it run once.
struct Item {
  const Strings* strings;
};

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

// The strings of the page data; the two sets have the same lengths, so
// "len" cannot tell them apart.
struct Strings {
  std::string_view text;
  std::string_view url;
};
constexpr Strings hostile{"\"><script>alert(1)</script>'", "javascript:alert(1)"};
constexpr Strings harmless{"plain words, nothing more ok", "https://example.ba/"};
static_assert(hostile.text.size() == harmless.text.size() && hostile.url.size() == harmless.url.size());
constexpr std::string_view trustedHtml = "<b onclick=x>b</b>";
const tmpl::Time when{std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(1704639845123456)),
                      std::chrono::seconds(3600)};

// Six keys, one of them a list of one: the map itself.
struct Wide {
  explicit Wide(const Strings& s) {
    map.set("t", s.text);
    map.set("u", s.url);
    map.set("h", tmpl::Html{trustedHtml});
    map.set("n", -1);
    map.set("b", true);
    list[0] = map;
    map.set("l", tmpl::Value::list(std::span(list)));
  }
  tmpl::Map map;
  tmpl::Value list[1];
};

const tmpl::Map& wideData(const Strings& s) {
  static const Wide hostileData(hostile), harmlessData(harmless);
  return &s == &hostile ? hostileData.map : harmlessData.map;
}

const Item hostileItem{&hostile}, harmlessItem{&harmless};

// What the escaper must keep: each tag's name and its attributes' names, in
// order, as a browser's tokenizer would read them; text, attribute values
// and comments are left out. The content of script, style, title and
// textarea runs to their end tag.
std::string structure(std::string_view page) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  std::size_t i = 0;
  const std::size_t n = page.size();
  while ((i = page.find('<', i)) != std::string_view::npos) {
    ++i;
    if (i >= n) break;
    if (page.substr(i).starts_with("!--")) {
      const std::size_t end = page.find("-->", i + 3);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    if (page[i] == '!' || page[i] == '?') {  // a doctype or a bogus comment
      const std::size_t end = page.find('>', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    const bool closing = page[i] == '/';
    if (closing) ++i;
    if (closing && i < n && !isAlpha(page[i])) {  // "</" before a non-letter: a bogus comment
      const std::size_t end = page.find('>', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    if (i >= n || !isAlpha(page[i])) continue;  // a '<' of text
    std::string name;
    while (i < n && !isSpace(page[i]) && page[i] != '/' && page[i] != '>') name.push_back(lower(page[i++]));
    out.append(closing ? "</" : "<").append(name);
    // Attributes (an end tag's are read and dropped, as a browser does).
    for (;;) {
      while (i < n && (isSpace(page[i]) || page[i] == '/')) ++i;
      if (i >= n || page[i] == '>') break;
      std::string attr(1, lower(page[i++]));  // a leading '=' belongs to the name
      while (i < n && !isSpace(page[i]) && page[i] != '/' && page[i] != '>' && page[i] != '=')
        attr.push_back(lower(page[i++]));
      if (!closing) out.append(" ").append(attr);
      while (i < n && isSpace(page[i])) ++i;
      if (i >= n || page[i] != '=') continue;
      ++i;
      while (i < n && isSpace(page[i])) ++i;
      if (i < n && (page[i] == '"' || page[i] == '\'')) {
        const std::size_t end = page.find(page[i], i + 1);
        i = end == std::string_view::npos ? n : end + 1;
      } else {
        while (i < n && !isSpace(page[i]) && page[i] != '>') ++i;
      }
    }
    out.append(">");
    if (i < n) ++i;
    if (closing || !(name == "script" || name == "style" || name == "title" || name == "textarea")) continue;
    // Raw text up to "</name" followed by the end of the name.
    for (std::size_t at = i;; ++at) {
      at = page.find("</", at);
      if (at == std::string_view::npos) {
        i = n;
        break;
      }
      const std::string_view rest = page.substr(at + 2);
      bool same = rest.size() >= name.size();
      for (std::size_t k = 0; same && k < name.size(); ++k) same = lower(rest[k]) == name[k];
      if (same && (rest.size() == name.size() || isSpace(rest[name.size()]) || rest[name.size()] == '/' ||
                   rest[name.size()] == '>')) {
        i = at;
        break;
      }
    }
  }
  return out;
}

// Whether `word` stands in the text as a word of its own.
bool hasWord(std::string_view text, std::string_view word) {
  auto isIdent = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && isIdent(text[at - 1]);
    const bool after = at + word.size() < text.size() && isIdent(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

// The same values as a record (which no range walks) and its list of one.
template <>
struct tmpl::Record<Item> {
  static Value self(const Item& a) {
    static const tmpl::Value hostileList[1] = {hostileItem}, harmlessList[1] = {harmlessItem};
    return Value::list(std::span(a.strings == &hostile ? hostileList : harmlessList));
  }
  static constexpr tmpl::Field<Item> fields[] = {
      {"t", [](const Item& a) { return Value(a.strings->text); }},
      {"u", [](const Item& a) { return Value(a.strings->url); }},
      {"h", [](const Item&) { return Value(tmpl::Html{trustedHtml, true}); }},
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
  const bool wide = calls == 0 && [&] {
    constexpr double budget = 1 << 20;
    double cost = static_cast<double>(size) + 1;
    for (std::size_t i = count(text, "range"); i > 0 && cost <= budget; --i)
      cost *= static_cast<double>(wideData(hostile).size());
    return cost <= budget;
  }();
  auto dataOf = [&](const Strings& s) {
    return wide ? tmpl::Value(wideData(s)) : tmpl::Value(&s == &hostile ? hostileItem : harmlessItem);
  };
  const bool compare = !hasWord(text, "eq") && !hasWord(text, "ne");

  std::string page, other;
  for (const std::string& name : set.names()) {
    page.clear();
    const auto rendered = set.render(name, dataOf(hostile), page);
    if (!rendered) check(rendered.error());
    if (!compare) continue;
    other.clear();
    const auto renderedToo = set.render(name, dataOf(harmless), other);
    // Whether a render fails is the template's business, not the strings'.
    if (rendered.has_value() != renderedToo.has_value()) std::abort();
    if (!rendered) continue;
    const std::string hostileShape = structure(page), harmlessShape = structure(other);
    if (hostileShape != harmlessShape) {
      std::fprintf(stderr, "structure differs in \"%s\":\nhostile:  %s\nharmless: %s\npage:\n%s\n", name.c_str(),
                   hostileShape.c_str(), harmlessShape.c_str(), page.c_str());
      std::abort();
    }
  }
  return 0;
}
