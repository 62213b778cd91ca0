// The escaping analysis: walks a template through the HTML contexts, joins
// branches, follows calls into the context where they are made, and fixes
// one escaper per printed value.

#include <optional>

#include "tmpl/detail/compiled.h"

namespace tmpl::detail {
namespace {

Outer outerOf(Delim d) {
  switch (d) {
    case Delim::None: return Outer::None;
    case Delim::Space: return Outer::Unquoted;
    case Delim::Double:
    case Delim::Single:
    case Delim::Added: break;
  }
  return Outer::Quoted;
}

// The one place that picks an escaper: from the context where a value lands.
// Updates c to the context after the value.
bool choose(Context& c, Esc& e, std::string& why) {
  // Set from the delimiter alone, before the state is looked at. A value in a double-quoted
  // JavaScript string inside a single-quoted attribute gets JsString as inner and Quoted as outer.
  e.outer = outerOf(c.delim);
  switch (c.state) {
    case State::Text: e.inner = Inner::Html; return true;
    case State::RCDATA: e.inner = Inner::Rcdata; return true;
    case State::Comment:
    case State::JSLineCmt:
    case State::JSBlockCmt:
    case State::CSSCmt: e.inner = Inner::Elide; return true;
    case State::TagOpen:
    case State::TagName: why = "a value cannot go inside a tag name"; return false;
    case State::Tag: why = "a value cannot go inside a tag, where only attributes go"; return false;
    case State::AttrName:
    case State::AfterName: why = "a value cannot go inside an attribute name"; return false;
    // Refused at the end of the function. listBody() calls quoteValue() ahead of every node that
    // is not text, so that an unquoted value can be given its quote before print() comes here.
    case State::BeforeValue: break;
    case State::Attr:
      if (c.attr == AttrKind::MetaName) {
        // A printed property of a <meta>: what its content is stays
        // unknown, which the text after it refuses.
        c.url = UrlPart::Path;
        e.inner = Inner::Attr;
        return true;
      }
      if (c.attr != AttrKind::Url) {
        e.inner = Inner::Attr;
        return true;
      }
      switch (c.url) {
        case UrlPart::Start: e.inner = Inner::UrlStart; return true;
        case UrlPart::Path: e.inner = Inner::UrlPath; return true;
        case UrlPart::Query: e.inner = Inner::UrlQuery; return true;
        // Path and query take different escapers, so with the part unknown there is none to pick
        // and the value is refused.
        case UrlPart::Unknown: break;
      }
      why = "a value in a URL whose part (path or query) depends on a branch";
      return false;
    case State::JS:
      e.inner = Inner::JsValue;
      // A slash after a value divides, as in "{{.N}} / 2". Left as it was, the state could let
      // that slash open a regular expression, and the script after it would be read wrongly.
      c.slash = JsSlash::Div;
      return true;
    case State::JSDqStr:
    case State::JSSqStr: e.inner = Inner::JsString; return true;
    case State::JSTmplLit: why = "a value cannot go inside a JavaScript template literal"; return false;
    case State::JSRegexp: e.inner = Inner::JsRegexp; return true;
    case State::CSS: e.inner = Inner::CssValue; return true;
    case State::CSSDqStr:
    case State::CSSSqStr: e.inner = Inner::CssString; return true;
  }
  why = "a value cannot go here";
  return false;
}

// One run over a template and all it calls. The methods that walk nodes take the context by
// reference and leave it as it is after the node. Whichever of them returns false or null has
// called fail() first, or passes on a failure that did; top() relies on this when it reads err_.
class Analyser {
 public:
  Analyser(const Lookup& lookup, Arena& arena) : lookup_(lookup), arena_(arena) {}

  std::expected<const Compiled*, Error> top(const Template& t) {
    Compiled* c = compile(t, Context{}, 0);
    if (c != nullptr && !(c->end == Context{})) {
      fail(t, t.offset, "template \"" + t.name + "\" ends inside " + describe(c->end) + ", not in element content");
      c = nullptr;
    }
    if (c == nullptr) {
      // Entries made in this run may be half built or point to ones that are. Left in the arena, a
      // later run would find them not done and take them for recursive calls. Entries from earlier
      // runs stay.
      for (const auto& key : created_) arena_.compiled.erase(key);
      return std::unexpected(*err_);
    }
    return c;
  }

 private:
  void fail(const Template& t, std::uint32_t offset, std::string_view what) {
    // The first error wins. Callers fail again on the way out, so the innermost cause is the one
    // reported.
    if (!err_) err_ = errorAt(Error::Kind::Escaping, *t.file, offset, what);
  }

  Compiled* compile(const Template& t, const Context& start, int depth) {
    auto key = std::make_pair(&t, start.key());
    // One result per template and start context: a template called both in element content and
    // inside an attribute is compiled twice, with different escapers.
    if (auto it = arena_.compiled.find(key); it != arena_.compiled.end()) {
      Compiled* c = it->second.get();
      if (!c->done) c->assumed = true;  // a recursive call: assume it ends where it starts
      return c;
    }
    // Recursion that returns to a known context ends at the lookup above. This stops the kind that
    // reaches a new context with each call.
    if (depth > maxDepth) {
      fail(t, t.offset, "template calls nested too deeply");
      return nullptr;
    }
    auto owned = std::make_unique<Compiled>();
    Compiled* c = owned.get();
    c->tmpl = &t;
    c->start = c->end = start;
    c->fields = FieldCaches(t.reads);
    // Stored before the body is walked, with end equal to start, so that a call back to this
    // template finds it instead of compiling it again without end.
    arena_.compiled.emplace(key, std::move(owned));
    created_.push_back(key);
    Context ctx = start;
    if (!list(t, t.body, ctx, c->body, depth)) return nullptr;
    // Recursive calls were analysed as if they left the context unchanged. If the body ends
    // elsewhere, the escapers chosen after those calls are wrong, so the template is refused.
    if (c->assumed && !(ctx == start)) {
      fail(t, t.offset,
           "recursive template \"" + t.name + "\" ends inside " + describe(ctx) + " but starts in " + describe(start));
      return nullptr;
    }
    c->end = ctx;
    c->done = true;
    return c;
  }

  // Folds the end contexts from left to right into out. ends must not be empty; each caller adds
  // the end of the else part, even when there is none.
  bool branchesJoin(const Template& t, const Node& n, std::string_view what, const std::vector<Context>& ends,
                    Context& out) {
    out = ends.front();
    for (std::size_t i = 1; i < ends.size(); ++i) {
      Context j;
      if (!join(out, ends[i], j)) {
        fail(t, n.offset,
             std::string(what) + " branches end in different contexts: " + describe(out) + " and " + describe(ends[i]));
        return false;
      }
      out = j;
    }
    return true;
  }

  // A range body from context c, remembered: nested ranges that need a
  // second round would otherwise analyse their bodies exponentially often.
  bool rangeBody(const Template& t, const Node& n, Context& c, CList& out, int depth) {
    // With ten ranges nested and two rounds each, the innermost body would be walked 1024 times;
    // here it is walked once per start context. Failures are not kept, since the first one ends
    // the run.
    auto key = std::make_pair(&n.body, c.key());
    if (auto it = rangeMemo_.find(key); it != rangeMemo_.end()) {
      c = it->second.first;
      out = it->second.second;
      return true;
    }
    if (!list(t, n.body, c, out, depth)) return false;
    rangeMemo_.emplace(key, std::make_pair(c, out));
    return true;
  }

  bool list(const Template& t, const NodeList& nodes, Context& c, CList& out, int depth) {
    if (nodes.empty()) return true;
    // nesting_ counts blocks across template calls too, as compile() comes back through list(), so
    // it bounds the depth of the C++ stack where maxDepth counts calls only.
    if (nesting_ >= maxNesting) {
      fail(t, nodes.front().offset, "templates and blocks nested too deeply");
      return false;
    }
    ++nesting_;
    bool ok = listBody(t, nodes, c, out, depth);
    --nesting_;
    return ok;
  }

  bool listBody(const Template& t, const NodeList& nodes, Context& c, CList& out, int depth) {
    for (const Node& n : nodes) {
      // The quote goes out before the node itself, so for an {{if}} it stands outside the branches
      // and is printed whichever of them runs.
      if (n.kind != Node::Kind::Text && quoteValue(c)) {
        CNode quote = compiled(CNode::Kind::Text, n);
        quote.text = "\"";
        out.push_back(std::move(quote));
      }
      bool ok = false;
      switch (n.kind) {
        case Node::Kind::Text: ok = text(t, n, c, out); break;
        case Node::Kind::Print: ok = print(t, n, c, out); break;
        case Node::Kind::If: ok = ifNode(t, n, c, out, depth); break;
        case Node::Kind::With: ok = withNode(t, n, c, out, depth); break;
        case Node::Kind::Range: ok = rangeNode(t, n, c, out, depth); break;
        case Node::Kind::Call: ok = call(t, n, c, out, depth); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  static CNode compiled(CNode::Kind kind, const Node& n) {
    CNode cn;
    cn.kind = kind;
    cn.src = &n;
    return cn;
  }

  // Literal text: what the page gets of it (without HTML comments).
  bool text(const Template& t, const Node& n, Context& c, CList& out) {
    std::string buf, why;
    if (!advance(c, n.text, buf, &why)) {
      fail(t, n.offset, why);
      return false;
    }
    if (buf.empty()) return true;
    CNode cn = compiled(CNode::Kind::Text, n);
    // Unchanged text is taken from the node. Changed text moves to the arena, because buf ends
    // with this call and the compiled node does not.
    if (buf == n.text) {
      cn.text = n.text;
    } else {
      arena_.texts.push_back(std::move(buf));
      cn.text = arena_.texts.back();
    }
    out.push_back(std::move(cn));
    return true;
  }

  bool print(const Template& t, const Node& n, Context& c, CList& out) {
    Esc e;
    std::string why;
    if (!choose(c, e, why)) {
      fail(t, n.offset, why + " (the action is inside " + describe(c) + ")");
      return false;
    }
    // Inside a comment the value gets no node at all, so nothing is printed for it.
    if (e.inner == Inner::Elide) return true;
    CNode cn = compiled(CNode::Kind::Print, n);
    cn.esc = e;
    out.push_back(std::move(cn));
    return true;
  }

  bool ifNode(const Template& t, const Node& n, Context& c, CList& out, int depth) {
    CNode cn = compiled(CNode::Kind::If, n);
    std::vector<Context> ends;
    for (const Branch& b : n.branches) {
      CBranch cb;
      cb.cond = &b.cond;
      Context bc = c;
      if (!list(t, b.body, bc, cb.body, depth)) return false;
      ends.push_back(bc);
      cn.branches.push_back(std::move(cb));
    }
    // Without an {{else}} the list is empty and ec stays the start context, so the branches must
    // then end in something that joins with where they began.
    Context ec = c;
    if (!list(t, n.elseBody, ec, cn.elseBody, depth)) return false;
    ends.push_back(ec);
    if (!branchesJoin(t, n, "{{if}}", ends, c)) return false;
    out.push_back(std::move(cn));
    return true;
  }

  bool withNode(const Template& t, const Node& n, Context& c, CList& out, int depth) {
    CNode cn = compiled(CNode::Kind::With, n);
    Context bc = c, ec = c;
    if (!list(t, n.body, bc, cn.body, depth) || !list(t, n.elseBody, ec, cn.elseBody, depth)) return false;
    if (!branchesJoin(t, n, "{{with}}", {bc, ec}, c)) return false;
    out.push_back(std::move(cn));
    return true;
  }

  bool rangeNode(const Template& t, const Node& n, Context& c, CList& out, int depth) {
    CNode cn = compiled(CNode::Kind::Range, n);
    // The body runs again where it ended: find the context it is stable in.
    Context s = c;
    bool stable = false;
    // Each round analyses the body from s and widens s by where it ended. If A ends in B and they
    // join to J, the next round starts from J. Only the body from the round that leaves s
    // unchanged is kept, as its escapers fit the first pass and all later ones.
    for (int round = 0; round < 4 && !stable; ++round) {
      CList body;
      Context e = s;
      if (!rangeBody(t, n, e, body, depth)) return false;
      Context j;
      if (!join(s, e, j)) {
        fail(t, n.offset,
             "{{range}} body ends inside " + describe(e) + " but starts in " + describe(s) + ", so it cannot run again");
        return false;
      }
      if (j == s) {
        stable = true;
        cn.body = std::move(body);
      }
      s = j;
    }
    if (!stable) {
      fail(t, n.offset, "{{range}} body does not settle in one context");
      return false;
    }
    // The else part runs when there are no items, so it starts from c, not from the widened s.
    Context ec = c;
    if (!list(t, n.elseBody, ec, cn.elseBody, depth)) return false;
    if (!branchesJoin(t, n, "{{range}}", {s, ec}, c)) return false;
    out.push_back(std::move(cn));
    return true;
  }

  // A call, analysed in the context where it is made.
  bool call(const Template& t, const Node& n, Context& c, CList& out, int depth) {
    const Template* callee = lookup_(n.name);
    if (callee == nullptr) {
      fail(t, n.offset, "no such template \"" + n.name + "\"");
      return false;
    }
    Compiled* cc = compile(*callee, c, depth + 1);
    if (cc == nullptr) {
      fail(t, n.offset, "in the template called here");
      return false;
    }
    // For a recursive call this is still the callee's start, the assumption compile() checks once
    // the body is done.
    c = cc->end;
    CNode cn = compiled(CNode::Kind::Call, n);
    cn.callee = cc;
    out.push_back(std::move(cn));
    return true;
  }

  const Lookup& lookup_;
  Arena& arena_;
  std::optional<Error> err_;
  int nesting_ = 0;
  std::vector<std::pair<const Template*, std::uint32_t>> created_;
  std::map<std::pair<const NodeList*, std::uint32_t>, std::pair<Context, CList>> rangeMemo_;
};

}  // namespace

// The result belongs to the arena and points into the templates. Entries are keyed by template
// address, so templates must stay in place, unchanged, as long as the arena is used.
std::expected<const Compiled*, Error> analyse(const Template& t, const Lookup& lookup, Arena& arena) {
  Analyser a(lookup, arena);
  return a.top(t);
}

}  // namespace tmpl::detail
