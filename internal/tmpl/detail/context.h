#pragma once
// Where in an HTML document a point of a template lies, as far as escaping
// cares, and how literal template text moves that point.

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::detail {

enum class State : std::uint8_t {
  Text,         // element content
  TagOpen,      // after a "<" that ended a text, before what it opens
  TagName,      // inside a tag's name
  Tag,          // inside a tag, between attributes
  AttrName,     // inside an attribute's name
  AfterName,    // after an attribute's name, before any "="
  BeforeValue,  // after "=", before the value
  Attr,         // inside an attribute value (plain or URL)
  RCDATA,       // inside title or textarea
  Comment,      // inside an HTML comment
  JS,           // JavaScript, where an expression can go
  JSDqStr,      // inside "..." in JavaScript
  JSSqStr,      // inside '...'
  JSTmplLit,    // inside `...`
  JSRegexp,     // inside /.../
  JSLineCmt,    // inside // ...
  JSBlockCmt,   // inside /* ... */
  CSS,          // CSS, where a value can go
  CSSDqStr,     // inside "..." in CSS
  CSSSqStr,     // inside '...' in CSS
  CSSCmt,       // inside /* ... */ in CSS
};

// How the attribute value we are in ends. Added is a value the template
// leaves unquoted and begins with a printed value, a branch or a call: the
// page gets it in double quotes (see quoteValue).
enum class Delim : std::uint8_t { None, Double, Single, Space, Added };
// What the attribute being named or valued holds. MetaName is the
// property, name or itemprop of a <meta>, plain text that says what its
// content is.
enum class AttrKind : std::uint8_t { None, Plain, Url, Script, Style, MetaName };
// Where in a URL: its start (scheme still open), its path, query or fragment.
enum class UrlPart : std::uint8_t { Start, Path, Query, Unknown };
// The element whose start tag we are in or whose content we are in. Meta
// is a <meta> start tag; MetaUrl one whose property, name or itemprop, given
// before its content and as literal text, names a URL (og:url, og:image,
// ...): its content attribute is then a URL.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title, Meta, MetaUrl };
// What a "/" in JavaScript would begin.
enum class JsSlash : std::uint8_t { Regexp, Div, Unknown };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  AttrKind attr = AttrKind::None;
  UrlPart url = UrlPart::Start;
  Element element = Element::None;
  JsSlash slash = JsSlash::Regexp;

  friend bool operator==(const Context&, const Context&) = default;
  std::uint32_t key() const {
    return static_cast<std::uint32_t>(state) | static_cast<std::uint32_t>(delim) << 8 |
           static_cast<std::uint32_t>(attr) << 11 | static_cast<std::uint32_t>(url) << 14 |
           static_cast<std::uint32_t>(element) << 17 | static_cast<std::uint32_t>(slash) << 20;
  }
};

// A short description for messages: "element content", "a tag", ...
std::string describe(const Context& c);

// Moves c over literal text s and appends to out what the page gets of it
// (HTML comments are dropped). Returns false with *why set when the text
// cannot be analysed (such as a "/" of unknown meaning in JavaScript, or an
// attribute name that a previous action or branch split).
bool advance(Context& c, std::string_view s, std::string& out, std::string* why);

// What c is as far as the text after it can tell: after a complete
// attribute name, that name (what follows must end it). Contexts that nudge
// alike may be joined.
Context nudge(Context c);

// Before an attribute value, where a printed value, a branch or a call is
// about to begin it: what they print decides at run time how a browser reads
// the text after them. Were it empty, `title={{.t}} class=x` would make
// "class=x" the title, and a '"' after it would open a quoted value. So such
// a value is quoted: returns true and moves c into it when c is before a
// value, and the page then gets a '"' here; the text after it closes the
// quote where the unquoted value ends, and writes a '"' inside it as "&#34;".
bool quoteValue(Context& c);

// The context after the branches a and b of a condition or loop have run;
// false when they cannot be joined. Contexts that differ only in the part
// of a URL or in the meaning of a following "/" join with that part
// unknown.
bool join(const Context& a, const Context& b, Context& out);

}  // namespace tmpl::detail
