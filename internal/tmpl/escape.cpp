#include "tmpl/detail/escape.h"

#include "tmpl/detail/ascii.h"

#include "civil/civil.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tmpl::detail {
namespace {

// Per byte: what it becomes; empty means it is copied.
using Table = std::array<std::string_view, 256>;

constexpr char hexDigits[] = "0123456789ABCDEF";

// "%00%01...%FF": percent forms of every byte.
constexpr auto percentText = [] {
  std::array<char, 768> a{};
  for (int i = 0; i < 256; ++i) {
    a[3 * i] = '%';
    a[3 * i + 1] = hexDigits[i >> 4];
    a[3 * i + 2] = hexDigits[i & 15];
  }
  return a;
}();
constexpr std::string_view percent(int b) { return {percentText.data() + 3 * b, 3}; }

// "\u0000...\u00FF" for JavaScript.
constexpr auto jsUnicodeText = [] {
  std::array<char, 256 * 6> a{};
  for (int i = 0; i < 256; ++i) {
    char* p = a.data() + 6 * i;
    p[0] = '\\';
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = hexDigits[i >> 4];
    p[5] = hexDigits[i & 15];
  }
  return a;
}();
constexpr std::string_view jsUnicode(int b) { return {jsUnicodeText.data() + 6 * b, 6}; }

// "\0 " ... "\ff " for CSS: a hex escape closed by a blank.
constexpr auto cssHexText = [] {
  std::array<char, 256 * 4> a{};
  for (int i = 0; i < 256; ++i) {
    char* p = a.data() + 4 * i;
    p[0] = '\\';
    p[1] = hexDigits[i >> 4];
    p[2] = hexDigits[i & 15];
    p[3] = ' ';
  }
  return a;
}();
constexpr std::string_view cssHex(int b) { return {cssHexText.data() + 4 * b, 4}; }

constexpr bool isAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr Table htmlTable = [] {
  Table t{};
  t['&'] = "&amp;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  t['\''] = "&#39;";
  t['`'] = "&#96;";  // an attribute quote to old browsers
  t[0] = "\xEF\xBF\xBD";
  return t;
}();

constexpr Table unquotedTable = [] {
  Table t = htmlTable;
  t[' '] = "&#32;";
  t['\t'] = "&#9;";
  t['\n'] = "&#10;";
  t['\f'] = "&#12;";
  t['\r'] = "&#13;";
  t['='] = "&#61;";
  t['`'] = "&#96;";
  return t;
}();

// For text that may hold character references: "&" stays.
constexpr Table normTable = [] {
  Table t = htmlTable;
  t['&'] = {};
  return t;
}();
constexpr Table normUnquotedTable = [] {
  Table t = unquotedTable;
  t['&'] = {};
  return t;
}();

constexpr bool urlKeeps(int c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                     // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':       // reserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=':
      return true;
    default: return false;
  }
}

constexpr Table urlNormTable(Outer outer) {
  Table t{};
  for (int c = 0; c < 256; ++c)
    if (!urlKeeps(c)) t[c] = percent(c);
  if (outer != Outer::None) {
    t['&'] = "&amp;";
    t['\''] = "&#39;";
  }
  if (outer == Outer::Unquoted) t['='] = "&#61;";
  t['%'] = "%25";  // unless it begins an escape: see KeepEscapes
  return t;
}
constexpr Table urlNormNone = urlNormTable(Outer::None);
constexpr Table urlNormQuoted = urlNormTable(Outer::Quoted);
constexpr Table urlNormUnquoted = urlNormTable(Outer::Unquoted);

constexpr Table urlQueryTable = [] {
  Table t{};
  for (int c = 0; c < 256; ++c)
    if (!(isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) t[c] = percent(c);
  return t;
}();

constexpr Table jsStringTable = [] {
  Table t{};
  for (int c = 0; c < 0x20; ++c) t[c] = jsUnicode(c);
  t['\b'] = "\\b";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['\\'] = "\\\\";
  t['/'] = "\\/";
  for (int c : {'"', '\'', '`', '<', '>', '&', '=', '+'}) t[c] = jsUnicode(c);
  t[0x7F] = jsUnicode(0x7F);
  return t;
}();

constexpr Table jsRegexpTable = [] {
  Table t = jsStringTable;
  for (int c : {'$', '(', ')', '*', '+', '-', '.', '?', '[', ']', '^', '{', '|', '}'}) t[c] = jsUnicode(c);
  return t;
}();

constexpr Table cssStringTable = [] {
  Table t{};
  for (int c = 0; c < 0x80; ++c)
    if (!(isAlnum(c) || c == ' ' || c == ',' || c == '.' || c == '_' || c == '#' || c == '%' || c == '-'))
      t[c] = cssHex(c);
  return t;
}();

// What the wide scan knows of table t, all of it derived from t itself so
// that the two cannot disagree: the bytes t replaces, tested one by one,
// and whether t replaces every control byte (below 0x21, and from 0x7F up),
// which one signed compare then catches.
template <const Table& t>
struct Specials {
  static constexpr bool isControl(int b) { return b < 0x21 || b >= 0x7F; }
  static constexpr bool controls = [] {
    for (int b = 0; b < 256; ++b)
      if (isControl(b) && t[static_cast<std::size_t>(b)].empty()) return false;
    return true;
  }();
  static constexpr bool listed(int b) { return !t[static_cast<std::size_t>(b)].empty() && !(controls && isControl(b)); }
  static constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (int b = 0; b < 256; ++b) n += listed(b) ? 1 : 0;
    return n;
  }();
  static constexpr std::array<char, count> bytes = [] {
    std::array<char, count> a{};
    std::size_t n = 0;
    for (int b = 0; b < 256; ++b)
      if (listed(b)) a[n++] = static_cast<char>(b);
    return a;
  }();
  // Per byte: whether t replaces it. Scanned instead of t itself to keep
  // the byte loop in four cache lines.
  static constexpr std::array<bool, 256> special = [] {
    std::array<bool, 256> a{};
    for (std::size_t b = 0; b < 256; ++b) a[b] = !t[b].empty();
    return a;
  }();
  // A wide scan for the tables with few bytes to test one by one (those of
  // element content and URLs); the others go byte by byte.
  static constexpr bool wide = count <= 12;
};

// How many leading bytes of [p, end) table t copies, 16 at a time.
template <const Table& t, std::size_t... k>
inline const char* plainPrefix(const char* p, const char* end, std::index_sequence<k...>) {
  using S = Specials<t>;
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(S::bytes[k])))), ...);
    if constexpr (S::controls) {
      // Signed compare: bytes >= 0x80 are negative, so "< 0x21" catches them too.
      hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x21)));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    }
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  return p;
}

struct KeepNone {
  bool operator()(const char*, const char*) const { return false; }
};

// Appends s through table t, copying the runs of bytes it leaves alone in
// one append each. keep(p, end) may let a byte that t replaces through as
// it stands (a "%" that begins an escape).
template <const Table& t, class Keep = KeepNone>
inline void runs(std::string_view s, std::string& out, Keep keep = {}) {
  using S = Specials<t>;
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (;;) {
    if constexpr (S::wide) p = plainPrefix<t>(p, end, std::make_index_sequence<S::count>());
    while (p != end && !S::special[static_cast<unsigned char>(*p)]) {
      ++p;
      if (S::wide && ((end - p) & 15) == 0) break;  // back to the wide scan now and then
    }
    if (p == end) break;
    if (!S::special[static_cast<unsigned char>(*p)]) continue;
    if (keep(p, end)) {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    out.append(t[static_cast<unsigned char>(*p)]);
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// The pages' hot paths keep their wide scan.
static_assert(Specials<htmlTable>::wide && Specials<urlNormQuoted>::wide);

// Appends s with JavaScript's line terminators U+2028 and U+2029 escaped,
// through table t for everything else.
template <const Table& t>
void jsRuns(std::string_view s, std::string& out) {
  std::size_t start = 0;
  for (std::size_t i = s.find('\xE2'); i != std::string_view::npos; i = s.find('\xE2', i + 1)) {
    if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      runs<t>(s.substr(start, i - start), out);
      out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      start = i + 3;
    }
  }
  runs<t>(s.substr(start), out);
}

constexpr bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A "%" followed by two hex digits is an escape already: kept as it is.
struct KeepEscapes {
  bool operator()(const char* p, const char* end) const {
    return *p == '%' && end - p >= 3 && isHex(p[1]) && isHex(p[2]);
  }
};

void jsRegexp(std::string_view s, std::string& out) {
  if (s.empty()) {
    out.append("(?:)");  // keeps "//" from becoming a comment
    return;
  }
  jsRuns<jsRegexpTable>(s, out);
}

void cssValue(std::string_view s, std::string& out) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = c >= 0x80 || isAlnum(c) || c == ' ' || c == '#' || c == '%' || c == ',' || c == '.' || c == '-' ||
              c == '_' || c == '+';
    if (!ok) {
      out.append(blockedCss);
      return;
    }
  }
  out.append(s);
}

// s escaped for script or style as inner says, before any attribute escaping.
void escapeInner(Inner inner, std::string_view s, std::string& out) {
  switch (inner) {
    case Inner::JsValue:
      out += '"';
      jsString(s, out);
      out += '"';
      return;
    case Inner::JsString: jsString(s, out); return;
    case Inner::JsRegexp: jsRegexp(s, out); return;
    case Inner::CssValue: cssValue(s, out); return;
    case Inner::CssString: runs<cssStringTable>(s, out); return;
    default: return;
  }
}

char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// A year in at least four digits, with a sign before year 0: "0042", "-0001".
char* putYear(char* p, std::int64_t year) {
  if (year < 0) *p++ = '-';
  const std::uint64_t u = year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  for (std::uint64_t pad = 1000; pad > u && pad > 1; pad /= 10) *p++ = '0';
  return std::to_chars(p, p + 20, u).ptr;
}

}  // namespace

void escapeAttr(std::string_view s, Outer outer, std::string& out) {
  if (outer == Outer::Unquoted) runs<unquotedTable>(s, out);
  else runs<htmlTable>(s, out);
}

void jsString(std::string_view s, std::string& out) { jsRuns<jsStringTable>(s, out); }

void escapeHtml(std::string_view s, std::string& out) { runs<htmlTable>(s, out); }

void escapeUrlPath(std::string_view s, Outer outer, std::string& out) {
  switch (outer) {
    case Outer::None: runs<urlNormNone>(s, out, KeepEscapes{}); break;
    case Outer::Quoted: runs<urlNormQuoted>(s, out, KeepEscapes{}); break;
    case Outer::Unquoted: runs<urlNormUnquoted>(s, out, KeepEscapes{}); break;
  }
}

void escapeUrlStart(std::string_view s, Outer outer, std::string& out) {
  escapeUrlPath(safeUrlScheme(s) ? s : blockedUrl, outer, out);
}

// Leaves only bytes that no attribute quoting minds.
void escapeUrlQuery(std::string_view s, std::string& out) { runs<urlQueryTable>(s, out); }

void escapeCode(Esc e, std::string_view s, std::string& out) {
  if (e.outer == Outer::None) {
    escapeInner(e.inner, s, out);
    return;
  }
  // In an attribute value: the script or style text, then that escaped for
  // the attribute.
  thread_local std::string inner;
  inner.clear();
  escapeInner(e.inner, s, inner);
  escapeAttr(inner, e.outer, out);
}

void stripTags(std::string_view s, Outer outer, std::string& out) {
  auto text = [outer](std::string_view part, std::string& o) {
    if (outer == Outer::Unquoted) runs<normUnquotedTable>(part, o);
    else runs<normTable>(part, o);
  };
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      text(s.substr(i), out);
      return;
    }
    text(s.substr(i, lt - i), out);
    char next = lt + 1 < n ? s[lt + 1] : '\0';
    bool tag = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!' ||
               next == '?';
    if (!tag) {
      text(s.substr(lt, 1), out);
      i = lt + 1;
      continue;
    }
    std::size_t gt = s.find('>', lt);
    if (gt == std::string_view::npos) return;
    i = gt + 1;
  }
}

bool safeUrlScheme(std::string_view s) {
  std::size_t colon = s.find_first_of(":/?#");
  if (colon == std::string_view::npos || s[colon] != ':') return true;
  // Judge the scheme as a browser reads it: leading blanks and control
  // bytes dropped, tabs and line breaks removed anywhere.
  std::string_view raw = s.substr(0, colon);
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  char bufScheme[32];
  std::size_t len = 0;
  for (char c : raw) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (len == sizeof bufScheme) return false;  // no allowed scheme is that long
    bufScheme[len++] = c;
  }
  std::string_view scheme(bufScheme, len);
  // Only ALPHA *(ALPHA / DIGIT / "+" / "-" / ".") is a scheme; "12:30" is a
  // relative path. Control bytes and blanks never reach the page raw (they
  // are percent-encoded), so browsers see exactly these bytes.
  bool syntax = !scheme.empty() && ((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'));
  for (char c : scheme)
    if (!(isAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) syntax = false;
  if (!syntax) return true;
  return equalsLower(scheme, "http") || equalsLower(scheme, "https") || equalsLower(scheme, "mailto");
}

std::size_t formatTime(const Time& t, char* buf) {
  using namespace std::chrono;
  // Offsets beyond a day are not offsets; keep them printable.
  const seconds offset = t.offset < days(1) && t.offset > -days(1) ? t.offset : seconds(0);
  const auto whole = floor<seconds>(t.instant);
  // Milliseconds at most, the finer digits dropped: the precision HTML's
  // datetime values allow.
  auto fraction = static_cast<unsigned>(floor<milliseconds>(t.instant - whole).count());
  const civil::Reading r = civil::ReadingOf((whole.time_since_epoch() + offset).count());

  char* p = putYear(buf, r.date.year);
  *p++ = '-';
  p = put2(p, r.date.month);
  *p++ = '-';
  p = put2(p, r.date.day);
  *p++ = 'T';
  p = put2(p, r.hour);
  *p++ = ':';
  p = put2(p, r.minute);
  *p++ = ':';
  p = put2(p, r.second);
  if (fraction != 0) {
    *p++ = '.';
    for (unsigned scale = 100; fraction != 0; scale /= 10) {  // no trailing zeros
      *p++ = static_cast<char>('0' + fraction / scale);
      fraction %= scale;
    }
  }
  if (offset == seconds(0)) {
    *p++ = 'Z';
  } else {
    *p++ = offset < seconds(0) ? '-' : '+';
    const auto a = static_cast<unsigned>(abs(offset).count());
    p = put2(p, a / 3600);
    *p++ = ':';
    p = put2(p, a / 60 % 60);
  }
  return static_cast<std::size_t>(p - buf);
}

}  // namespace tmpl::detail
