#pragma once
// The escapers: each appends its input, made safe for one kind of place, to
// out. They copy runs of bytes that need nothing in one append; where a
// wide scan finds those runs, it tests the bytes of the escaper's own table.
// Bytes that are not valid UTF-8 pass through (percent-encoded in URLs):
// every byte that could open or close a context is ASCII and is escaped on
// its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tmpl::detail {

// What a printed value is made into, chosen by the analysis.
enum class Inner : std::uint8_t {
  Html,      // element content: markup characters become references
  Rcdata,    // title, textarea
  Attr,      // a plain attribute value
  UrlStart,  // a URL attribute at its start: scheme checked, then normalised
  UrlPath,   // within a URL before its query: normalised
  UrlQuery,  // in a URL's query or fragment: every reserved byte encoded
  JsValue,   // JavaScript where an expression goes: a JavaScript value
  JsString,  // inside a JavaScript string literal
  JsRegexp,  // inside a JavaScript regular expression literal
  CssValue,  // CSS where a value goes: a safe subset, else "blocked"
  CssString, // inside a CSS string
  Elide,     // inside a comment: nothing is printed
};
// The attribute quoting around it, if it lies in an attribute value.
enum class Outer : std::uint8_t { None, Quoted, Unquoted };

struct Esc {
  Inner inner = Inner::Html;
  Outer outer = Outer::None;
};

inline constexpr std::string_view blockedUrl = "about:invalid#blocked";
inline constexpr std::string_view blockedCss = "blocked";

// The escapers escape() picks from, one per kind of Inner but for script
// and style (JsValue to CssString), which share escapeCode. escapeAttr also
// serves JavaScript values built elsewhere, jsString a JavaScript string's
// body (without quotes).
void escapeHtml(std::string_view s, std::string& out);
void escapeAttr(std::string_view s, Outer outer, std::string& out);
void escapeUrlStart(std::string_view s, Outer outer, std::string& out);
void escapeUrlPath(std::string_view s, Outer outer, std::string& out);
void escapeUrlQuery(std::string_view s, std::string& out);
void escapeCode(Esc e, std::string_view s, std::string& out);
void jsString(std::string_view s, std::string& out);

// Appends s to out made safe for where e says it lands: the one entry the
// renderer prints text through.
inline void escape(Esc e, std::string_view s, std::string& out) {
  switch (e.inner) {
    case Inner::Html:
    case Inner::Rcdata: escapeHtml(s, out); return;
    case Inner::Attr: escapeAttr(s, e.outer, out); return;
    case Inner::UrlStart: escapeUrlStart(s, e.outer, out); return;
    case Inner::UrlPath: escapeUrlPath(s, e.outer, out); return;
    case Inner::UrlQuery: escapeUrlQuery(s, out); return;
    case Inner::Elide: return;
    default: escapeCode(e, s, out); return;
  }
}

// Trusted HTML where only text may go: tags dropped, the rest escaped
// (character references in it are kept).
void stripTags(std::string_view s, Outer outer, std::string& out);
// Whether s has no scheme or one of http, https and mailto.
bool safeUrlScheme(std::string_view s);

// RFC 3339 in the time's own offset: 2024-01-07T15:04:05+01:00, with a
// fraction of a second only where it is not zero, in milliseconds at most
// (truncated), so that the text is also a valid HTML datetime value.
// Returns the length written to buf (at most 40 bytes).
std::size_t formatTime(const Time& t, char* buf);

}  // namespace tmpl::detail
