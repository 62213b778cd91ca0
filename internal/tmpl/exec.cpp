// The executor: walks a compiled template, evaluates its pipes against the
// data and writes text and escaped values into the output.

#include <charconv>
#include <optional>

#include "tmpl/detail/compiled.h"

namespace tmpl::detail {
namespace {

// A value's kind as error messages name it, with its article.
std::string_view aKind(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "a null";
    case Value::Kind::Bool: return "a bool";
    case Value::Kind::Int: return "an integer";
    case Value::Kind::Text: return "a text";
    case Value::Kind::Html: return "an HTML";
    case Value::Kind::Time: return "a time";
    case Value::Kind::List:
    case Value::Kind::RecordList: return "a list";
    case Value::Kind::Map: return "a map";
    case Value::Kind::Record: return "a record";
  }
  return "a value";
}

// Appends s with "<br>" before each line feed.
void withBreaks(std::string_view s, std::string& out) {
  // Each round cuts s down to what follows the line feed, so the search starts afresh on the rest:
  // "a\n\nb" gives a, a break, an empty piece, a second break, then b. Text without a line feed
  // goes through the last append alone.
  for (std::size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n')) {
    out.append(s.substr(0, nl));
    out.append("<br>\n");
    s.remove_prefix(nl + 1);
  }
  out.append(s);
}

bool composite(Value::Kind k) {
  return k == Value::Kind::List || k == Value::Kind::RecordList || k == Value::Kind::Map ||
         k == Value::Kind::Record;
}

// One run of one template. Methods return false on failure and callers pass that straight up while
// the error waits in err. The data and the output string are held by reference and must outlive
// the object. Dot travels down as a reference to the root, a local value or a map entry, never to
// a slot in stack_, since a nested call may resize that vector and move its elements.
class Exec {
 public:
  Exec(const Value& root, std::string& out) : root_(root), out_(out) {}

  bool call(const Compiled& c, const Value& dot, std::uint32_t at, const Template* caller) {
    if (depth_ >= maxDepth) return fail(caller != nullptr ? *caller : *c.tmpl, at, "template calls nested too deeply");
    ++depth_;
    // The callee's variables live in a new frame above the caller's: with 3 slots in use and a
    // callee of 2, base is 3 and its variable 1 is stack_[4]. A template calling itself thus gets
    // its own slots, and because the shrink below destroys them, the next call starts with default
    // values.
    std::size_t base = stack_.size();
    stack_.resize(base + static_cast<std::size_t>(c.tmpl->slots));
    FieldCache* callerFields = fields_;
    fields_ = c.fields.data();
    bool ok = list(*c.tmpl, c.body, dot, base);
    // The caller goes on reading fields with its own cache indexes, so the pointer has to be put
    // back before returning, whether or not the body failed.
    fields_ = callerFields;
    stack_.resize(base);
    --depth_;
    return ok;
  }

  std::optional<Error> err;

 private:
  bool fail(const Template& t, std::uint32_t at, std::string_view what) {
    if (!err) err = errorAt(Error::Kind::Execution, *t.file, at, what);
    return false;
  }

  // Inlined into its callers: one call per block and per loop round less.
  [[gnu::always_inline]] bool list(const Template& t, const CList& nodes, const Value& dot, std::size_t base) {
    // Leaving early for an empty list, such as an absent else, also makes nodes.front() valid
    // below.
    if (nodes.empty()) return true;
    // A call does not reset nesting_, so it bounds blocks and templates together: a template that
    // calls itself inside an if adds one to depth_ but two to nesting_ per round, one for its body
    // and one for the branch.
    if (nesting_ >= maxNesting) return fail(t, nodes.front().src->offset, "templates and blocks nested too deeply");
    ++nesting_;
    bool ok = listBody(t, nodes, dot, base);
    --nesting_;
    return ok;
  }

  bool listBody(const Template& t, const CList& nodes, const Value& dot, std::size_t base) {
    for (const CNode& n : nodes) {
      switch (n.kind) {
        case CNode::Kind::Text: out_.append(n.text); break;
        case CNode::Kind::Print: {
          Value v;
          if (!eval(t, n.src->pipe, dot, base, v) || !print(t, n.src->offset, v, n.esc)) return false;
          break;
        }
        case CNode::Kind::If: {
          // The else body stands unless a condition holds. The first true one replaces it, and
          // later conditions are not evaluated, so they cannot fail either.
          const CList* body = &n.elseBody;
          for (const CBranch& b : n.branches) {
            Value v;
            if (!eval(t, *b.cond, dot, base, v)) return false;
            if (v.truth()) {
              body = &b.body;
              break;
            }
          }
          if (!list(t, *body, dot, base)) return false;
          break;
        }
        case CNode::Kind::With: {
          Value v;
          if (!eval(t, n.src->pipe, dot, base, v)) return false;
          if (!(v.truth() ? list(t, n.body, v, base) : list(t, n.elseBody, dot, base))) return false;
          break;
        }
        case CNode::Kind::Range:
          if (!range(t, n, dot, base)) return false;
          break;
        case CNode::Kind::Call: {
          // Without a pipe the callee gets a null dot, not the caller's.
          Value v;
          if (n.src->hasPipe && !eval(t, n.src->pipe, dot, base, v)) return false;
          if (!call(*n.callee, v, n.src->offset, &t)) return false;
          break;
        }
      }
    }
    return true;
  }

  bool range(const Template& t, const CNode& n, const Value& dot, std::size_t base) {
    const Node& src = *n.src;
    Value v;
    if (!eval(t, src.pipe, dot, base, v)) return false;
    switch (v.kind()) {
      case Value::Kind::Null: return list(t, n.elseBody, dot, base);
      case Value::Kind::List:
      case Value::Kind::RecordList: {
        std::size_t count = static_cast<std::size_t>(v.length());
        if (count == 0) return list(t, n.elseBody, dot, base);
        for (std::size_t i = 0; i < count; ++i) {
          // The slots are looked up anew in every round, since a template call in the body may
          // have resized stack_ and moved them. The element is also kept in a local, which stays
          // valid as dot.
          Value e = v.at(i);
          if (src.keyVar >= 0) stack_[base + static_cast<std::size_t>(src.keyVar)] = Value(static_cast<std::int64_t>(i));
          if (src.elemVar >= 0) stack_[base + static_cast<std::size_t>(src.elemVar)] = e;
          if (!list(t, n.body, e, base)) return false;
        }
        return true;
      }
      case Value::Kind::Map: {
        const Map& m = v.asMap();
        if (m.size() == 0) return list(t, n.elseBody, dot, base);
        for (const Map::Entry& en : m.entries()) {
          if (src.keyVar >= 0) stack_[base + static_cast<std::size_t>(src.keyVar)] = Value(en.first);
          if (src.elemVar >= 0) stack_[base + static_cast<std::size_t>(src.elemVar)] = en.second;
          if (!list(t, n.body, en.second, base)) return false;
        }
        return true;
      }
      default:
        return fail(t, src.pipe.offset, "{{range}} cannot walk " + std::string(aKind(v.kind())));
    }
  }

  bool equal(const Template& t, const Arg& at, const Value& a, const Value& b, bool& result) {
    using K = Value::Kind;
    if (composite(a.kind()) || composite(b.kind()))
      return fail(t, at.offset, "cannot compare " + std::string(aKind(composite(a.kind()) ? a.kind() : b.kind())));
    // Text and Html compare by their characters. Any other mix of kinds is unequal but no error,
    // so the integer 1 never equals the text "1". Two nulls are equal.
    bool aText = a.kind() == K::Text || a.kind() == K::Html;
    bool bText = b.kind() == K::Text || b.kind() == K::Html;
    if (aText && bText) result = a.asText() == b.asText();
    else if (a.kind() != b.kind()) result = false;
    else if (a.kind() == K::Null) result = true;
    else if (a.kind() == K::Bool) result = a.asBool() == b.asBool();
    else if (a.kind() == K::Int) result = a.asInt() == b.asInt();
    else if (a.kind() == K::Time) result = a.asTime().instant == b.asTime().instant;
    else result = false;
    return true;
  }

  bool eval(const Template& t, const Pipe& p, const Value& dot, std::size_t base, Value& out) {
    switch (p.func) {
      case Func::None: return arg(t, p.args[0], dot, base, out);
      case Func::Not: {
        Value v;
        if (!arg(t, p.args[0], dot, base, v)) return false;
        out = Value(!v.truth());
        return true;
      }
      case Func::And:
      case Func::Or:
        // The result is the operand that decided, not a bool. For operands true, false, x, And
        // passes over true, returns with false and never reads x, while Or returns at the first.
        // If none decides, the last operand is the result.
        for (std::size_t i = 0; i < p.args.size(); ++i) {
          if (!arg(t, p.args[i], dot, base, out)) return false;
          if (out.truth() != (p.func == Func::And)) return true;
        }
        return true;
      case Func::Eq:
      case Func::Ne: {
        Value a;
        if (!arg(t, p.args[0], dot, base, a)) return false;
        bool same = false;
        // Compares the first operand with each later one until one matches, so Eq means equal to
        // one of them and Ne means equal to none: operands 3, 1, 3 give true for Eq and false for
        // Ne. Operands after the match are not evaluated.
        for (std::size_t i = 1; i < p.args.size() && !same; ++i) {
          Value b;
          if (!arg(t, p.args[i], dot, base, b) || !equal(t, p.args[i], a, b, same)) return false;
        }
        out = Value(p.func == Func::Eq ? same : !same);
        return true;
      }
      case Func::Len: {
        Value v;
        if (!arg(t, p.args[0], dot, base, v)) return false;
        std::int64_t n = v.length();
        if (n < 0) return fail(t, p.args[0].offset, "len of " + std::string(aKind(v.kind())));
        out = Value(n);
        return true;
      }
    }
    return false;
  }

  bool arg(const Template& t, const Arg& a, const Value& dot, std::size_t base, Value& v) {
    // Where the operand's value lies; fields are then read from it straight
    // into v, without copying the operand first.
    const Value* from = &v;
    switch (a.kind) {
      case Arg::Kind::Dot: from = &dot; break;
      case Arg::Kind::Root: from = &root_; break;
      case Arg::Kind::Var: from = &stack_[base + static_cast<std::size_t>(a.var)]; break;
      case Arg::Kind::String: v = Value(a.str); break;
      case Arg::Kind::Int: v = Value(a.num); break;
      case Arg::Kind::Bool: v = Value(a.b); break;
      case Arg::Kind::Null: v = Value(); break;
      case Arg::Kind::Sub:
        if (!eval(t, *a.sub, dot, base, v)) return false;
        break;
    }
    if (a.chain.empty()) {
      if (from != &v) v = *from;
      return true;
    }
    // After the first step from points at v, so cur and v are then the same object: whatever is
    // needed from cur must be read before v is assigned, as the cache is filled here before
    // fieldInto. A null on the way makes the rest of the chain null, whatever the names.
    for (std::size_t k = 0; k < a.chain.size(); ++k, from = &v) {
      std::string_view name = a.chain[k];
      const Value& cur = *from;
      switch (cur.kind()) {
        case Value::Kind::Map: v = cur.asMap().get(name); break;
        case Value::Kind::Record: {
          // Each name in the chain has its own cache entry: with firstRead 4 and three names,
          // entries 4, 5 and 6 are used. The name is looked up only when the record's type is not
          // found in the entry.
          FieldCache& cache = fields_[a.firstRead + k];
          int i = cache.find(cur.recordType());
          if (i < 0) {
            i = cur.fieldIndex(name);
            if (i < 0) return fail(t, a.offset, "the record has no field " + std::string(name));
            cache.remember(cur.recordType(), i);
          }
          cur.fieldInto(i, v);
          break;
        }
        case Value::Kind::Null: v = Value(); break;
        default:
          return fail(t, a.offset, "cannot read field " + std::string(name) + " of " + std::string(aKind(cur.kind())));
      }
    }
    return true;
  }

  // A value as JavaScript: JSON for lists, maps and records.
  bool json(const Template& t, std::uint32_t at, const Value& v, std::string& o, int depth) {
    if (depth > maxDepth) return fail(t, at, "value nested too deeply to print");
    char buf[48];
    switch (v.kind()) {
      case Value::Kind::Null: o.append("null"); return true;
      case Value::Kind::Bool: o.append(v.asBool() ? "true" : "false"); return true;
      case Value::Kind::Int: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.asInt());
        if (v.asInt() < 0) o += ' ';  // keeps "x-{{.}}" from becoming "x--1"
        o.append(buf, r.ptr);
        if (v.asInt() < 0) o += ' ';
        return true;
      }
      case Value::Kind::Text:
      case Value::Kind::Html:
        o += '"';
        jsString(v.kind() == Value::Kind::Html ? htmlText(v) : v.asText(), o);
        o += '"';
        return true;
      case Value::Kind::Time:
        o += '"';
        o.append(buf, formatTime(v.asTime(), buf));
        o += '"';
        return true;
      case Value::Kind::List:
      case Value::Kind::RecordList: {
        o += '[';
        std::size_t n = static_cast<std::size_t>(v.length());
        for (std::size_t i = 0; i < n; ++i) {
          if (i != 0) o += ',';
          if (!json(t, at, v.at(i), o, depth + 1)) return false;
        }
        o += ']';
        return true;
      }
      case Value::Kind::Map: {
        // The pairs refer into entries, so it must live until jsonObject returns. The record case
        // below puts each field into the pair by value instead, which keeps it alive for one round
        // of that loop.
        const auto entries = v.asMap().entries();
        return jsonObject(t, at, entries.size(), o, depth, [&](std::size_t i) {
          return std::pair<std::string_view, const Value&>(entries[i].first, entries[i].second);
        });
      }
      case Value::Kind::Record:
        return jsonObject(t, at, v.fieldCount(), o, depth, [&](std::size_t i) {
          return std::pair<std::string_view, Value>(v.fieldName(i), v.field(static_cast<int>(i)));
        });
    }
    return true;
  }

  // {"name":value,...} of n members, member(i) giving the i-th name and value.
  template <class Member>
  bool jsonObject(const Template& t, std::uint32_t at, std::size_t n, std::string& o, int depth, Member member) {
    o += '{';
    for (std::size_t i = 0; i < n; ++i) {
      const auto [name, value] = member(i);
      if (i != 0) o += ',';
      o += '"';
      jsString(name, o);
      o.append("\":");
      if (!json(t, at, value, o, depth + 1)) return false;
    }
    o += '}';
    return true;
  }

  bool print(const Template& t, std::uint32_t at, const Value& v, Esc esc) {
    using K = Value::Kind;
    if (esc.inner == Inner::JsValue) {
      // JavaScript inside an attribute needs two layers: the JSON is built whole in scratch_, then
      // escaped for the attribute into out_. Without an outer layer it goes straight to out_.
      std::string& o = esc.outer == Outer::None ? out_ : scratch();
      if (!json(t, at, v, o, 0)) return false;
      if (esc.outer != Outer::None) escapeAttr(scratch_, esc.outer, out_);
      return true;
    }
    char buf[48];
    std::string_view s;
    switch (v.kind()) {
      // Null prints as nothing here, whereas the JavaScript branch above writes the word null.
      case K::Null: return true;
      case K::Bool: s = v.asBool() ? "true" : "false"; break;
      case K::Int: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.asInt());
        s = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
        break;
      }
      case K::Text: s = v.asText(); break;
      case K::Html:
        // An HTML value goes in unescaped only in this place. For Rcdata and Attr it passes
        // through stripTags, and elsewhere through escape like plain text.
        if (esc.inner == Inner::Html) {
          markup(v);  // trusted markup goes in as it stands
          return true;
        }
        s = htmlText(v);
        if (esc.inner == Inner::Rcdata || esc.inner == Inner::Attr) {
          stripTags(s, esc.outer, out_);
          return true;
        }
        break;
      case K::Time: s = std::string_view(buf, formatTime(v.asTime(), buf)); break;
      default: return fail(t, at, "cannot print " + std::string(aKind(v.kind())) + " here");
    }
    escape(esc, s, out_);
    return true;
  }

  // Trusted HTML into element content, each line feed shown as a line
  // break when the value asks for it.
  void markup(const Value& v) {
    if (v.lineBreaks()) withBreaks(v.asText(), out_);
    else out_.append(v.asText());
  }

  // Trusted HTML as text for every other place: with its line breaks
  // written out as markup where the value asks for them (in lines_).
  std::string_view htmlText(const Value& v) {
    if (!v.lineBreaks()) return v.asText();
    lines_.clear();
    withBreaks(v.asText(), lines_);
    return lines_;
  }

  std::string& scratch() {
    scratch_.clear();
    return scratch_;
  }

  const Value& root_;
  std::string& out_;
  // Kept apart from lines_ because both can be in use at once: while json builds in scratch_,
  // htmlText clears and refills lines_ for an HTML value inside the data.
  std::string scratch_;
  std::string lines_;  // see htmlText
  FieldCache* fields_ = nullptr;  // of the template being run
  std::vector<Value> stack_;
  int depth_ = 0;
  int nesting_ = 0;
};

}  // namespace

std::expected<void, Error> execute(const Compiled& c, const Value& data, std::string& out) {
  std::size_t before = out.size();
  std::size_t hint = c.sizeHint.load(std::memory_order_relaxed);
  // Grows the string only if its spare room is below the hint. With a hint of 800 and 100 bytes
  // already in out, it reserves 100 + 800 + 100 = 1000.
  if (hint != 0 && out.capacity() - before < hint) out.reserve(before + hint + hint / 8);
  Exec ex(data, out);
  bool ok = ex.call(c, data, c.tmpl->offset, nullptr);
  std::size_t produced = out.size() - before;
  // Relaxed order is enough because the hint affects capacity and not the output. If two runs
  // store at once the smaller size may win, which costs at most another reallocation. A failed run
  // counts too.
  if (produced > hint) c.sizeHint.store(produced, std::memory_order_relaxed);
  // Dereferencing err relies on every failing path having gone through fail. What was written
  // before the failure stays in out, so a caller that wants all or nothing has to cut it off.
  if (!ok) return std::unexpected(*ex.err);
  return {};
}

}  // namespace tmpl::detail
