#include "tmpl/context.h"

#include "tmpl/ascii.h"

#include <array>

namespace tmpl::detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isTagNameChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_'; }
bool isAttrNameChar(char c) { return !isSpace(c) && c != '/' && c != '>' && c != '='; }
bool isJsWordChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool icontains(std::string_view s, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= s.size(); ++i)
    if (iequals(s.substr(i, part.size()), part)) return true;
  return false;
}

Element elementOf(std::string_view name) {
  if (iequals(name, "script")) return Element::Script;
  if (iequals(name, "style")) return Element::Style;
  if (iequals(name, "textarea")) return Element::Textarea;
  if (iequals(name, "title")) return Element::Title;
  return Element::None;
}

AttrKind attrKindOf(std::string_view name) {
  if (istartsWith(name, "xmlns")) return AttrKind::Url;
  if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
  if (istartsWith(name, "data-")) name = name.substr(5);
  if (istartsWith(name, "on")) return AttrKind::Script;
  if (iequals(name, "style")) return AttrKind::Style;
  static constexpr std::array<std::string_view, 19> urls = {
      "href",     "src",      "action",  "formaction", "cite",    "poster", "srcset",
      "background", "data",   "longdesc", "usemap",    "icon",    "manifest", "codebase",
      "classid",  "profile",  "ping",    "archive",    "lowsrc"};
  for (std::string_view u : urls)
    if (iequals(name, u)) return AttrKind::Url;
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
    if (rest.size() < name.size() || !iequals(rest.substr(0, name.size()), name)) continue;
    if (rest.size() == name.size()) return i;
    char c = rest[name.size()];
    if (isSpace(c) || c == '/' || c == '>') return i;
  }
  return std::string_view::npos;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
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
    case Element::None: c.state = State::Text; break;
  }
}

// JavaScript over a chunk that holds no end of its element or attribute.
bool js(Context& c, std::string_view s, std::string* why) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    char ch = s[i];
    switch (c.state) {
      case State::JS:
        if (ch == '"') {
          c.state = State::JSDqStr;
        } else if (ch == '\'') {
          c.state = State::JSSqStr;
        } else if (ch == '`') {
          c.state = State::JSTmplLit;
        } else if (ch == '/') {
          if (i + 1 < n && s[i + 1] == '/') {
            c.state = State::JSLineCmt;
            ++i;
          } else if (i + 1 < n && s[i + 1] == '*') {
            c.state = State::JSBlockCmt;
            ++i;
          } else if (c.slash == JsSlash::Regexp) {
            c.state = State::JSRegexp;
          } else if (c.slash == JsSlash::Div) {
            c.slash = JsSlash::Regexp;
          } else {
            *why = "\"/\" could start a division or a regular expression";
            return false;
          }
        } else if (isJsWordChar(ch)) {
          std::size_t j = i;
          while (j < n && isJsWordChar(s[j])) ++j;
          c.slash = precedesExpression(s.substr(i, j - i)) ? JsSlash::Regexp : JsSlash::Div;
          i = j;
          continue;
        } else if (ch == ')' || ch == ']') {
          c.slash = JsSlash::Div;
        } else if (!isSpace(ch)) {
          c.slash = JsSlash::Regexp;
        }
        ++i;
        break;
      case State::JSDqStr:
      case State::JSSqStr: {
        char q = c.state == State::JSDqStr ? '"' : '\'';
        if (ch == '\\') {
          i += 2;
          continue;
        }
        if (ch == q) {
          c.state = State::JS;
          c.slash = JsSlash::Div;
        }
        ++i;
        break;
      }
      case State::JSTmplLit:
        if (ch == '\\') {
          i += 2;
          continue;
        }
        if (ch == '$' && i + 1 < n && s[i + 1] == '{') {
          *why = "\"${\" inside a JavaScript template literal";
          return false;
        }
        if (ch == '`') {
          c.state = State::JS;
          c.slash = JsSlash::Div;
        }
        ++i;
        break;
      case State::JSRegexp:
        if (ch == '\\') {
          i += 2;
          continue;
        }
        if (ch == '[') {
          std::size_t j = i + 1;
          while (j < n && s[j] != ']') j += s[j] == '\\' ? 2 : 1;
          i = j + 1;
          continue;
        }
        if (ch == '/') {
          c.state = State::JS;
          c.slash = JsSlash::Div;
        }
        ++i;
        break;
      case State::JSLineCmt:
        if (ch == '\n' || ch == '\r') c.state = State::JS;
        ++i;
        break;
      case State::JSBlockCmt:
        if (ch == '*' && i + 1 < n && s[i + 1] == '/') {
          c.state = State::JS;
          ++i;
        }
        ++i;
        break;
      default: return true;
    }
  }
  return true;
}

// CSS over a chunk that holds no end of its element or attribute.
void css(Context& c, std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    char ch = s[i];
    switch (c.state) {
      case State::CSS:
        if (ch == '"') c.state = State::CSSDqStr;
        else if (ch == '\'') c.state = State::CSSSqStr;
        else if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
          c.state = State::CSSCmt;
          ++i;
        }
        ++i;
        break;
      case State::CSSDqStr:
      case State::CSSSqStr: {
        char q = c.state == State::CSSDqStr ? '"' : '\'';
        if (ch == '\\') {
          i += 2;
          continue;
        }
        if (ch == q || ch == '\n') c.state = State::CSS;
        ++i;
        break;
      }
      case State::CSSCmt:
        if (ch == '*' && i + 1 < n && s[i + 1] == '/') {
          c.state = State::CSS;
          ++i;
        }
        ++i;
        break;
      default: return;
    }
  }
}

// The body of an attribute value, element content of script or style, with
// no end in it.
bool inner(Context& c, std::string_view s, std::string* why) {
  if (s.empty()) return true;
  switch (c.state) {
    case State::Attr:
      if (c.attr == AttrKind::Url) {
        if (s.find_first_of("?#") != std::string_view::npos) c.url = UrlPart::Query;
        else if (c.url == UrlPart::Start) c.url = UrlPart::Path;
      }
      return true;
    case State::JS:
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSTmplLit:
    case State::JSRegexp:
    case State::JSLineCmt:
    case State::JSBlockCmt: return js(c, s, why);
    case State::CSS:
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSCmt: css(c, s); return true;
    default: return true;
  }
}

}  // namespace

std::string describe(const Context& c) {
  std::string s;
  switch (c.state) {
    case State::Text: s = "element content"; break;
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
  std::size_t i = 0, n = s.size();
  while (i < n) {
    if (c.delim != Delim::None) {
      // Inside an attribute value: find its end first, then read up to it.
      std::size_t e;
      if (c.delim == Delim::Double) e = s.find('"', i);
      else if (c.delim == Delim::Single) e = s.find('\'', i);
      else e = s.find_first_of(" \t\n\f\r>", i);
      if (e == std::string_view::npos) e = n;
      if (!inner(c, s.substr(i, e - i), why)) return false;
      out.append(s.substr(i, e - i));
      i = e;
      if (i < n) {
        if (c.delim != Delim::Space) {
          out += s[i];
          ++i;
        }
        toTag(c);
      }
      continue;
    }
    switch (c.state) {
      case State::Text: {
        std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) {
          out.append(s.substr(i));
          return true;
        }
        out.append(s.substr(i, lt - i));
        i = lt;
        if (s.substr(i) == "<!" || s.substr(i) == "<!-") {
          *why = "a comment start split by an action or a branch";
          return false;
        }
        if (s.compare(i, 4, "<!--") == 0) {
          c.state = State::Comment;
          i += 4;
          continue;
        }
        bool end = i + 1 < n && s[i + 1] == '/';
        std::size_t j = i + (end ? 2 : 1);
        if (j >= n && (end || i + 1 == n)) {
          // "<" or "</" at the end of the text: what follows is unknown.
          out.append(s.substr(i));
          c.state = State::TagName;
          c.element = Element::None;
          return true;
        }
        if (!isAlpha(s[j])) {
          out += '<';
          ++i;
          continue;
        }
        std::size_t k = j;
        while (k < n && isTagNameChar(s[k])) ++k;
        out.append(s.substr(i, k - i));
        c.element = end ? Element::None : elementOf(s.substr(j, k - j));
        c.state = k == n ? State::TagName : State::Tag;
        i = k;
        continue;
      }
      case State::TagName:
        if (isTagNameChar(s[i]) || s[i] == '!' || s[i] == '/' || s[i] == '?') {
          *why = "a tag name split by an action or a branch";
          return false;
        }
        c.state = State::Tag;
        continue;
      case State::Tag: {
        char ch = s[i];
        if (isSpace(ch) || ch == '/') {
          out += ch;
          ++i;
          continue;
        }
        if (ch == '>') {
          out += ch;
          ++i;
          endTag(c);
          continue;
        }
        std::size_t j = i + 1;
        while (j < n && isAttrNameChar(s[j])) ++j;
        c.attr = attrKindOf(s.substr(i, j - i));
        out.append(s.substr(i, j - i));
        c.state = j == n ? State::AttrName : State::AfterName;
        i = j;
        continue;
      }
      case State::AttrName:
        if (isAttrNameChar(s[i])) {
          *why = "an attribute name split by an action or a branch";
          return false;
        }
        c.state = State::AfterName;
        continue;
      case State::AfterName: {
        char ch = s[i];
        if (isSpace(ch)) {
          out += ch;
          ++i;
        } else if (ch == '=') {
          out += ch;
          ++i;
          c.state = State::BeforeValue;
        } else {
          toTag(c);
        }
        continue;
      }
      case State::BeforeValue: {
        char ch = s[i];
        if (isSpace(ch)) {
          out += ch;
          ++i;
        } else if (ch == '"' || ch == '\'') {
          out += ch;
          ++i;
          startValue(c, ch == '"' ? Delim::Double : Delim::Single);
        } else if (ch == '>') {
          toTag(c);
        } else {
          startValue(c, Delim::Space);
        }
        continue;
      }
      case State::Comment: {
        std::size_t e = s.find("-->", i);
        if (e == std::string_view::npos) {
          if (s.back() == '-') {
            *why = "a comment end split by an action or a branch";
            return false;
          }
          return true;
        }
        i = e + 3;
        c.state = State::Text;
        continue;
      }
      case State::RCDATA:
      default: {
        // Content of title, textarea, script or style, up to its end tag.
        std::string_view name = elementName(c.element);
        std::size_t e = name.empty() ? std::string_view::npos : findEndTag(s.substr(i), name);
        std::size_t stop = e == std::string_view::npos ? n : i + e;
        if (e == std::string_view::npos && !name.empty()) {
          // "</scr" at the end: the rest of the end tag may follow the action.
          std::size_t lt = s.rfind('<');
          if (lt != std::string_view::npos && lt >= i && n - lt < 2 + name.size() &&
              (n - lt == 1 || (s[lt + 1] == '/' && iequals(s.substr(lt + 2), name.substr(0, n - lt - 2))))) {
            *why = "an end tag split by an action or a branch";
            return false;
          }
        }
        if (!inner(c, s.substr(i, stop - i), why)) return false;
        out.append(s.substr(i, stop - i));
        i = stop;
        if (e != std::string_view::npos) {
          std::size_t k = i + 2 + name.size();
          out.append(s.substr(i, k - i));
          i = k;
          c.element = Element::None;
          toTag(c);
        }
        continue;
      }
    }
  }
  return true;
}

bool join(const Context& a, const Context& b, Context& out) {
  if (a == b) {
    out = a;
    return true;
  }
  // Different parts of one URL.
  Context x = a, y = b;
  x.url = y.url = UrlPart::Start;
  if (x == y) {
    out = a;
    bool startOrPath = (a.url == UrlPart::Start || a.url == UrlPart::Path) &&
                       (b.url == UrlPart::Start || b.url == UrlPart::Path);
    out.url = startOrPath ? UrlPart::Start : UrlPart::Unknown;
    return true;
  }
  // Different meanings of a following "/".
  x = a;
  y = b;
  x.slash = y.slash = JsSlash::Regexp;
  if (x == y) {
    out = a;
    out.slash = JsSlash::Unknown;
    return true;
  }
  // One branch named an attribute, the other did not: <option {{if .x}}selected{{end}}>.
  auto tagJoin = [&](const Context& named, const Context& tag) {
    return (named.state == State::AttrName || named.state == State::AfterName) && tag.state == State::Tag &&
           named.element == tag.element && named.delim == Delim::None && tag.delim == Delim::None;
  };
  if (tagJoin(a, b)) {
    out = a;
    return true;
  }
  if (tagJoin(b, a)) {
    out = b;
    return true;
  }
  if (a.element == b.element && a.attr == b.attr && a.delim == Delim::None && b.delim == Delim::None &&
      ((a.state == State::AttrName && b.state == State::AfterName) ||
       (a.state == State::AfterName && b.state == State::AttrName))) {
    out = a;
    out.state = State::AttrName;
    return true;
  }
  // <p title={{if .x}}{{.x}}{{end}}>: one branch started an unquoted value.
  auto valueJoin = [&](const Context& before, const Context& value) {
    if (before.state != State::BeforeValue || value.delim != Delim::Space) return false;
    Context v = before;
    startValue(v, Delim::Space);
    return v == value;
  };
  if (valueJoin(a, b)) {
    out = b;
    return true;
  }
  if (valueJoin(b, a)) {
    out = a;
    return true;
  }
  return false;
}

}  // namespace tmpl::detail
