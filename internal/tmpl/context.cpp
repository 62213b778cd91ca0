#include "tmpl/detail/context.h"

#include "tmpl/detail/ascii.h"

#include <array>
#include <iterator>
#include <utility>

namespace tmpl::detail {
namespace {

// White space as HTML knows it (no vertical tab).
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A tag name runs, as a browser reads it, up to white space, '/' or '>':
// "<p\"title=\"" is one name, not a name and an attribute.
bool isTagNameChar(char c) { return !isHtmlSpace(c) && c != '/' && c != '>'; }
bool isAttrNameChar(char c) { return !isHtmlSpace(c) && c != '/' && c != '>' && c != '='; }
bool isJsWordChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsLower(s.substr(0, prefix.size()), prefix);
}

bool icontains(std::string_view s, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= s.size(); ++i)
    if (equalsLower(s.substr(i, part.size()), part)) return true;
  return false;
}

Element elementOf(std::string_view name) {
  if (equalsLower(name, "script")) return Element::Script;
  if (equalsLower(name, "style")) return Element::Style;
  if (equalsLower(name, "textarea")) return Element::Textarea;
  if (equalsLower(name, "title")) return Element::Title;
  if (equalsLower(name, "meta")) return Element::Meta;
  return Element::None;
}

bool iendsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalsLower(s.substr(s.size() - suffix.size()), suffix);
}

// Whether a <meta> property or name says that its content is a URL: the
// Open Graph and Twitter card properties that hold one.
bool urlProperty(std::string_view p) {
  static constexpr std::array<std::string_view, 8> urls = {"og:url",         "og:image",          "og:video",
                                                           "og:audio",       "twitter:image",     "twitter:player",
                                                           "article:author", "article:publisher"};
  for (std::string_view u : urls)
    if (equalsLower(p, u)) return true;
  return iendsWith(p, ":url") || iendsWith(p, ":secure_url") || iendsWith(p, ":src") || iendsWith(p, ":stream");
}


AttrKind attrKindOf(std::string_view name) {
  if (istartsWith(name, "xmlns")) return AttrKind::Url;
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
  if (istartsWith(name, "data-")) name = name.substr(5);
  if (istartsWith(name, "on")) return AttrKind::Script;
  if (equalsLower(name, "style")) return AttrKind::Style;
  static constexpr std::array<std::string_view, 19> urls = {
      "href",     "src",      "action",  "formaction", "cite",    "poster", "srcset",
      "background", "data",   "longdesc", "usemap",    "icon",    "manifest", "codebase",
      "classid",  "profile",  "ping",    "archive",    "lowsrc"};
  for (std::string_view u : urls)
    if (equalsLower(name, u)) return AttrKind::Url;
  if (icontains(name, "src") || icontains(name, "uri") || icontains(name, "url")) return AttrKind::Url;
  return AttrKind::Plain;
}

// Words after which a "/" starts a regular expression, not a division.
bool precedesExpression(std::string_view w) {
  static constexpr std::array<std::string_view, 14> words = {"return", "typeof", "instanceof", "in",   "of",
                                                             "new",    "delete", "void",       "throw", "case",
                                                             "do",     "else",   "yield",      "await"};
  for (std::string_view k : words)
    if (w == k) return true;
  return false;
}

// Where the end tag of a raw-text or RCDATA element starts in s, or npos.
std::size_t findEndTag(std::string_view s, std::string_view name) {
  for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    std::string_view rest = s.substr(i + 2);
    if (rest.size() < name.size() || !equalsLower(rest.substr(0, name.size()), name)) continue;
    if (rest.size() == name.size()) return i;
    char c = rest[name.size()];
    if (isHtmlSpace(c) || c == '/' || c == '>') return i;
  }
  return std::string_view::npos;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    case Element::Meta:
    case Element::MetaUrl:
    case Element::None: break;
  }
  return "";
}

void startValue(Context& c, Delim d) {
  c.delim = d;
  c.url = UrlPart::Start;
  c.slash = JsSlash::Regexp;
  switch (c.attr) {
    case AttrKind::Script: c.state = State::JS; break;
    case AttrKind::Style: c.state = State::CSS; break;
    default: c.state = State::Attr; break;
  }
}

void toTag(Context& c) {
  c.state = State::Tag;
  c.delim = Delim::None;
  c.attr = AttrKind::None;
  c.url = UrlPart::Start;
  c.slash = JsSlash::Regexp;
}

// The end of a tag: into the content of the element it opened.
void endTag(Context& c) {
  c.attr = AttrKind::None;
  c.delim = Delim::None;
  c.url = UrlPart::Start;
  c.slash = JsSlash::Regexp;
  switch (c.element) {
    case Element::Script: c.state = State::JS; break;
    case Element::Style: c.state = State::CSS; break;
    case Element::Textarea:
    case Element::Title: c.state = State::RCDATA; break;
    case Element::Meta:
    case Element::MetaUrl: c.element = Element::None; c.state = State::Text; break;
    case Element::None: c.state = State::Text; break;
  }
}

// ---- The transitions: one function per state. ----
//
// Each reads s from i, moves c and returns where it stopped, or `refused`
// with *why set. The states of an attribute value and of the content of
// script, style, title and textarea see only the run of s up to where that
// value or content ends (see bodyRun), so they never look for their end.

constexpr std::size_t refused = std::string_view::npos;
constexpr const char* metaSplit = "a <meta> property or name made or split by an action or a branch";

std::size_t refuse(std::string* why, const char* what) {
  *why = what;
  return refused;
}

// The first byte of s from i that is one of stops and not escaped by a
// backslash, or s.size().
std::size_t unescaped(std::string_view s, std::size_t i, std::string_view stops) {
  while (i < s.size()) {
    if (s[i] == '\\') i += 2;
    else if (stops.find(s[i]) != std::string_view::npos) return i;
    else ++i;
  }
  return s.size();
}

// Past the closing byte of a string, comment or literal at s[j], back in
// the state `to`; or the end of s when it does not close there.
std::size_t closeAt(Context& c, std::string_view s, std::size_t j, std::size_t len, State to) {
  if (j >= s.size()) return s.size();
  c.state = to;
  return j + len;
}

std::size_t inText(Context& c, std::string_view s, std::size_t i, std::string* why) {
  std::size_t n = s.size(), lt = s.find('<', i);
  if (lt != i) return lt == std::string_view::npos ? n : lt;  // text up to the "<" first
  if (s.substr(i) == "<!" || s.substr(i) == "<!-") return refuse(why, "a comment start split by an action or a branch");
  if (s.compare(i, 4, "<!--") == 0) {
    c.state = State::Comment;
    return i + 4;
  }
  bool end = i + 1 < n && s[i + 1] == '/';
  std::size_t j = i + (end ? 2 : 1);
  if (j >= n) {
    // "<" or "</" at the end of the text: what follows decides what it is.
    if (end) return refuse(why, "an end tag split by an action or a branch");
    c.state = State::TagOpen;
    c.element = Element::None;
    return n;
  }
  // "<!" (but a comment), "<?", and "</" before anything but a letter: a
  // browser reads a doctype or a bogus comment there, up to the next ">",
  // and no tag inside it ("<!x<script>" opens no script).
  if ((!end && (s[j] == '!' || s[j] == '?')) || (end && !isAlpha(s[j]))) {
    const std::size_t close = s.find('>', j);
    if (close == std::string_view::npos)
      return refuse(why, "a \"<!\", \"<?\" or \"</\" declaration split by an action or a branch");
    return close + 1;
  }
  if (!isAlpha(s[j])) return i + 1;
  std::size_t k = j;
  while (k < n && isTagNameChar(s[k])) ++k;
  c.element = end ? Element::None : elementOf(s.substr(j, k - j));
  c.state = k == n ? State::TagName : State::Tag;
  return k;
}

// A "<" before anything but a letter, "!", "/" or "?" opens nothing: it was
// text ("a <{{/* */}} b").
std::size_t inTagOpen(Context& c, std::string_view s, std::size_t i, std::string* why) {
  if (isAlpha(s[i]) || s[i] == '!' || s[i] == '/' || s[i] == '?')
    return refuse(why, "a tag name split by an action or a branch");
  c.state = State::Text;
  return i;
}

std::size_t inTagName(Context& c, std::string_view s, std::size_t i, std::string* why) {
  if (isTagNameChar(s[i]) || s[i] == '!' || s[i] == '/' || s[i] == '?')
    return refuse(why, "a tag name split by an action or a branch");
  c.state = State::Tag;
  return i;
}

std::size_t inTag(Context& c, std::string_view s, std::size_t i, std::string*) {
  char ch = s[i];
  if (isHtmlSpace(ch) || ch == '/') return i + 1;
  if (ch == '>') {
    endTag(c);
    return i + 1;
  }
  std::size_t j = i + 1;
  while (j < s.size() && isAttrNameChar(s[j])) ++j;
  const std::string_view name = s.substr(i, j - i);
  c.attr = attrKindOf(name);
  if (c.element == Element::Meta || c.element == Element::MetaUrl) {
    // What a <meta> holds is named by its property (name, itemprop): read
    // as its value passes (see bodyRun); a content after one that names a
    // URL is a URL.
    if (equalsLower(name, "property") || equalsLower(name, "name") || equalsLower(name, "itemprop"))
      c.attr = AttrKind::MetaName;
    else if (c.element == Element::MetaUrl && equalsLower(name, "content"))
      c.attr = AttrKind::Url;
  }
  c.state = j == s.size() ? State::AttrName : State::AfterName;
  return j;
}

std::size_t inAttrName(Context& c, std::string_view s, std::size_t i, std::string* why) {
  if (isAttrNameChar(s[i])) return refuse(why, "an attribute name split by an action or a branch");
  c.state = State::AfterName;
  return i;
}

std::size_t afterName(Context& c, std::string_view s, std::size_t i, std::string*) {
  if (isHtmlSpace(s[i])) return i + 1;
  if (s[i] == '=') {
    c.state = State::BeforeValue;
    return i + 1;
  }
  toTag(c);
  return i;
}

std::size_t beforeValue(Context& c, std::string_view s, std::size_t i, std::string*) {
  char ch = s[i];
  if (isHtmlSpace(ch)) return i + 1;
  if (ch == '"' || ch == '\'') {
    startValue(c, ch == '"' ? Delim::Double : Delim::Single);
    return i + 1;
  }
  if (ch == '>') toTag(c);
  else startValue(c, Delim::Space);
  return i;
}

std::size_t inComment(Context& c, std::string_view s, std::size_t i, std::string* why) {
  std::size_t e = s.find("-->", i);
  if (e == std::string_view::npos) {
    if (s.back() == '-') return refuse(why, "a comment end split by an action or a branch");
    return s.size();
  }
  c.state = State::Text;
  return e + 3;
}

// The value of a plain or URL attribute: only where in a URL it is matters.
std::size_t inAttr(Context& c, std::string_view s, std::size_t i, std::string*) {
  if (c.attr == AttrKind::Url && i < s.size()) {
    if (s.find_first_of("?#", i) != std::string_view::npos) c.url = UrlPart::Query;
    else if (c.url == UrlPart::Start) c.url = UrlPart::Path;
  }
  return s.size();
}

std::size_t inRcdata(Context&, std::string_view s, std::size_t, std::string*) { return s.size(); }

std::size_t inJs(Context& c, std::string_view s, std::size_t i, std::string* why) {
  std::size_t n = s.size();
  char ch = s[i];
  switch (ch) {
    case '"': c.state = State::JSDqStr; return i + 1;
    case '\'': c.state = State::JSSqStr; return i + 1;
    case '`': c.state = State::JSTmplLit; return i + 1;
    case ')':
    case ']': c.slash = JsSlash::Div; return i + 1;
    case '/':
      if (i + 1 < n && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        return i + 2;
      }
      if (i + 1 < n && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        return i + 2;
      }
      switch (c.slash) {
        case JsSlash::Regexp: c.state = State::JSRegexp; break;
        case JsSlash::Div: c.slash = JsSlash::Regexp; break;
        case JsSlash::Unknown: return refuse(why, "\"/\" could start a division or a regular expression");
      }
      return i + 1;
    default: break;
  }
  if (isJsWordChar(ch)) {
    std::size_t j = i;
    while (j < n && isJsWordChar(s[j])) ++j;
    c.slash = precedesExpression(s.substr(i, j - i)) ? JsSlash::Regexp : JsSlash::Div;
    return j;
  }
  if (!isHtmlSpace(ch)) c.slash = JsSlash::Regexp;
  return i + 1;
}

// The end of a JavaScript string or literal: after it, "/" divides.
std::size_t jsClose(Context& c, std::string_view s, std::size_t j) {
  if (j < s.size()) c.slash = JsSlash::Div;
  return closeAt(c, s, j, 1, State::JS);
}

std::size_t inJsDqStr(Context& c, std::string_view s, std::size_t i, std::string*) {
  return jsClose(c, s, unescaped(s, i, "\""));
}

std::size_t inJsSqStr(Context& c, std::string_view s, std::size_t i, std::string*) {
  return jsClose(c, s, unescaped(s, i, "'"));
}

std::size_t inJsTmplLit(Context& c, std::string_view s, std::size_t i, std::string* why) {
  std::size_t j = unescaped(s, i, "`$");
  if (j < s.size() && s[j] == '$') {
    if (j + 1 < s.size() && s[j + 1] == '{') return refuse(why, "\"${\" inside a JavaScript template literal");
    return j + 1;
  }
  return jsClose(c, s, j);
}

std::size_t inJsRegexp(Context& c, std::string_view s, std::size_t i, std::string*) {
  std::size_t j = unescaped(s, i, "[/");
  if (j < s.size() && s[j] == '[') return unescaped(s, j + 1, "]") + 1;  // a class: "/" in it is literal
  return jsClose(c, s, j);
}

std::size_t inJsLineCmt(Context& c, std::string_view s, std::size_t i, std::string*) {
  return closeAt(c, s, s.find_first_of("\n\r", i), 1, State::JS);
}

std::size_t inJsBlockCmt(Context& c, std::string_view s, std::size_t i, std::string*) {
  return closeAt(c, s, s.find("*/", i), 2, State::JS);
}

std::size_t inCss(Context& c, std::string_view s, std::size_t i, std::string*) {
  char ch = s[i];
  if (ch == '"') c.state = State::CSSDqStr;
  else if (ch == '\'') c.state = State::CSSSqStr;
  else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    c.state = State::CSSCmt;
    return i + 2;
  }
  return i + 1;
}

// A CSS string also ends at a line feed.
std::size_t inCssDqStr(Context& c, std::string_view s, std::size_t i, std::string*) {
  return closeAt(c, s, unescaped(s, i, "\"\n"), 1, State::CSS);
}

std::size_t inCssSqStr(Context& c, std::string_view s, std::size_t i, std::string*) {
  return closeAt(c, s, unescaped(s, i, "'\n"), 1, State::CSS);
}

std::size_t inCssCmt(Context& c, std::string_view s, std::size_t i, std::string*) {
  return closeAt(c, s, s.find("*/", i), 2, State::CSS);
}

using Transition = std::size_t (*)(Context&, std::string_view, std::size_t, std::string*);

struct StateInfo {
  State state;
  Transition step;
  bool body;  // an attribute value or raw text: read in runs up to its end
};

// Indexed by State; each entry names its state, which must be its index.
constexpr StateInfo states[] = {
    {State::Text, inText, false},
    {State::TagOpen, inTagOpen, false},
    {State::TagName, inTagName, false},
    {State::Tag, inTag, false},
    {State::AttrName, inAttrName, false},
    {State::AfterName, afterName, false},
    {State::BeforeValue, beforeValue, false},
    {State::Attr, inAttr, true},
    {State::RCDATA, inRcdata, true},
    {State::Comment, inComment, false},
    {State::JS, inJs, true},
    {State::JSDqStr, inJsDqStr, true},
    {State::JSSqStr, inJsSqStr, true},
    {State::JSTmplLit, inJsTmplLit, true},
    {State::JSRegexp, inJsRegexp, true},
    {State::JSLineCmt, inJsLineCmt, true},
    {State::JSBlockCmt, inJsBlockCmt, true},
    {State::CSS, inCss, true},
    {State::CSSDqStr, inCssDqStr, true},
    {State::CSSSqStr, inCssSqStr, true},
    {State::CSSCmt, inCssCmt, true},
};
static_assert(std::size(states) == static_cast<std::size_t>(State::CSSCmt) + 1);
constexpr bool inStateOrder(std::size_t i) {
  return i == std::size(states) || (states[i].state == static_cast<State>(i) && inStateOrder(i + 1));
}
static_assert(inStateOrder(0), "states[] must list every State in the enum's order");

const StateInfo& info(State s) { return states[static_cast<std::size_t>(s)]; }

// One run of an attribute value, or of the content of script, style, title
// or textarea, from i: up to the attribute's closing delimiter or the
// element's end tag, read by the state's own transition; then that end,
// which leads back into the tag. Returns where it stopped.
std::size_t bodyRun(Context& c, std::string_view s, std::size_t i, std::string& out, std::string* why) {
  std::size_t n = s.size(), end, past;
  if (c.delim != Delim::None) {
    switch (c.delim) {
      case Delim::Double: end = s.find('"', i); break;
      case Delim::Single: end = s.find('\'', i); break;
      default: end = s.find_first_of(" \t\n\f\r>", i); break;
    }
    if (end == std::string_view::npos) end = n;
    const bool unquoted = c.delim == Delim::Space || c.delim == Delim::Added;
    past = end == n || unquoted ? end : end + 1;  // a blank or ">" belongs to the tag
  } else {
    std::string_view name = elementName(c.element);
    std::size_t e = name.empty() ? std::string_view::npos : findEndTag(s.substr(i), name);
    if (e == std::string_view::npos && !name.empty()) {
      // "</scr" at the end: the rest of the end tag may follow the action.
      std::size_t lt = s.rfind('<');
      if (lt != std::string_view::npos && lt >= i && n - lt < 2 + name.size() &&
          (n - lt == 1 || (s[lt + 1] == '/' && equalsLower(s.substr(lt + 2), name.substr(0, n - lt - 2)))))
        return refuse(why, "an end tag split by an action or a branch");
    }
    end = e == std::string_view::npos ? n : i + e;
    past = end == n ? n : end + 2 + name.size();
  }
  std::string_view run = s.substr(0, end);
  if (c.state == State::Attr && c.attr == AttrKind::MetaName) {
    // The whole value must lie in this text: a part of it (url past Start)
    // or a printed value would leave the content's kind unknown.
    if (c.url != UrlPart::Start || end == n) return refuse(why, metaSplit);
    if (urlProperty(s.substr(i, end - i))) c.element = Element::MetaUrl;
  }
  for (std::size_t k = i; k < end;) {
    k = info(c.state).step(c, run, k, why);
    if (k == refused) return refused;
  }
  if (c.delim == Delim::Added) {
    // The quotes are ours: a '"' of the value is a character of it.
    for (char ch : s.substr(i, past - i)) {
      if (ch == '"') out.append("&#34;");
      else out.push_back(ch);
    }
    if (end < n) out.push_back('"');
  } else {
    out.append(s.substr(i, past - i));
  }
  if (end < n) {
    if (c.delim == Delim::None) c.element = Element::None;
    toTag(c);
  }
  return past;
}

}  // namespace

std::string describe(const Context& c) {
  std::string s;
  switch (c.state) {
    case State::Text: s = "element content"; break;
    case State::TagOpen:
    case State::TagName: s = "a tag name"; break;
    case State::Tag: s = "a tag"; break;
    case State::AttrName: s = "an attribute name"; break;
    case State::AfterName: s = "a tag after an attribute name"; break;
    case State::BeforeValue: s = "a tag before an attribute value"; break;
    case State::Attr: s = c.attr == AttrKind::Url ? "a URL attribute value" : "an attribute value"; break;
    case State::RCDATA: s = "the text of <title> or <textarea>"; break;
    case State::Comment: s = "an HTML comment"; break;
    case State::JS: s = "JavaScript"; break;
    case State::JSDqStr:
    case State::JSSqStr: s = "a JavaScript string"; break;
    case State::JSTmplLit: s = "a JavaScript template literal"; break;
    case State::JSRegexp: s = "a JavaScript regular expression"; break;
    case State::JSLineCmt:
    case State::JSBlockCmt: s = "a JavaScript comment"; break;
    case State::CSS: s = "CSS"; break;
    case State::CSSDqStr:
    case State::CSSSqStr: s = "a CSS string"; break;
    case State::CSSCmt: s = "a CSS comment"; break;
  }
  if (c.delim != Delim::None && c.state != State::Attr) s += " in an attribute value";
  if (c.state == State::Attr && c.attr == AttrKind::Url) {
    switch (c.url) {
      case UrlPart::Start: s += " (at its start)"; break;
      case UrlPart::Path: s += " (in its path)"; break;
      case UrlPart::Query: s += " (in its query or fragment)"; break;
      case UrlPart::Unknown: s += " (in a part that depends on a branch)"; break;
    }
  }
  return s;
}

bool advance(Context& c, std::string_view s, std::string& out, std::string* why) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next;
    if (info(c.state).body) {
      next = bodyRun(c, s, i, out, why);
    } else {
      const State from = c.state;
      next = info(c.state).step(c, s, i, why);
      const bool textLt = from == State::Text && next == i + 1 && s[i] == '<' &&
                          (c.state == State::Text || c.state == State::TagOpen);
      // An HTML comment, its delimiters included, never reaches the page.
      // So a "<" of text goes as "&lt;": what follows a dropped comment
      // cannot make it open a tag ("<<!-- -->b" is not "<b").
      if (next != refused && from != State::Comment && c.state != State::Comment)
        out.append(textLt ? std::string_view("&lt;") : s.substr(i, next - i));
    }
    if (next == refused) return false;
    i = next;
  }
  return true;
}

Context nudge(Context c) {
  if (c.state == State::AfterName) c.state = State::AttrName;
  return c;
}

bool quoteValue(Context& c) {
  if (c.state != State::BeforeValue) return false;
  startValue(c, Delim::Added);
  return true;
}

bool join(const Context& a, const Context& b, Context& out) {
  out = a;
  if (a == b) return true;
  Context x = a;
  x.url = b.url;
  if (x == b) {
    // Different parts of one URL: only its path and start are alike enough
    // (a value after them is still checked for a scheme).
    bool startOrPath = (a.url == UrlPart::Start || a.url == UrlPart::Path) &&
                       (b.url == UrlPart::Start || b.url == UrlPart::Path);
    out.url = startOrPath ? UrlPart::Start : UrlPart::Unknown;
    return true;
  }
  x = a;
  x.slash = b.slash;
  if (x == b) {
    out.slash = JsSlash::Unknown;  // a "/" after them is refused
    return true;
  }
  // <p {{if .a}}a{{else}}alt{{end}}=...>: one branch named an attribute
  // completely, the other in part.
  Context na = nudge(a), nb = nudge(b);
  if (na == nb) {
    out = na;
    return true;
  }
  // <option {{if .sel}}selected{{end}}>: one branch named an attribute, the
  // other is between attributes. The named one, whose name what follows
  // must end.
  for (const auto& [named, tag] : {std::pair{&a, &nb}, std::pair{&b, &na}}) {
    Context t = nudge(*named);
    t.state = State::Tag;
    t.attr = AttrKind::None;
    if (nudge(*named).state == State::AttrName && t == *tag) {
      out = *named;
      return true;
    }
  }
  return false;
}

}  // namespace tmpl::detail
