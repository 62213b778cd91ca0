/*
 * Turns one file's text into templates by recursive descent over a single current token. run
 * starts list on the top-level text; list hands each block to a node method, which comes back to
 * it through body for the nested text, while pipe and arg read expressions. Parse methods return
 * false once an error is in err_, and run returns that error. Variables become slot numbers and
 * field reads running indexes as they are parsed, counted separately for the top-level text and
 * each define. The templates point to the File, so it has to outlive them.
 */
#include "tmpl/detail/parser.h"

#include <charconv>
#include <optional>

#include "tmpl/detail/ascii.h"
#include "tmpl/detail/lexer.h"

namespace tmpl::detail {

Error errorAt(Error::Kind k, const File& file, std::uint32_t offset, std::string_view what) {
  int line = 1, col = 1;
  std::size_t end = offset < file.text.size() ? offset : file.text.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (file.text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  std::string m = file.name + ':' + std::to_string(line) + ':' + std::to_string(col) + ": ";
  m += what;
  return Error{std::move(m), k, file.name, line, col};
}

namespace {

using T = Token::Type;

enum class Stop : std::uint8_t { Eof, End, Else };

bool isFunc(std::string_view s, Func& f) {
  if (s == "eq") f = Func::Eq;
  else if (s == "ne") f = Func::Ne;
  else if (s == "not") f = Func::Not;
  else if (s == "and") f = Func::And;
  else if (s == "or") f = Func::Or;
  else if (s == "len") f = Func::Len;
  else return false;
  return true;
}

bool isBlank(std::string_view s) {
  for (char c : s)
    if (!isSpace(c)) return false;
  return true;
}

// Comments and defines add no nodes, so a file with nothing but defines has an empty top-level
// template.
bool isEmptyBody(const NodeList& body) {
  for (const Node& n : body)
    if (n.kind != Node::Kind::Text || !isBlank(n.text)) return false;
  return true;
}

std::string describe(const Token& t) {
  switch (t.type) {
    case T::Close: return "end of action";
    case T::Eof: return "end of file";
    case T::Open: return "\"{{\"";
    default: break;
  }
  std::string s = "\"";
  s += t.text.substr(0, 40);
  s += '"';
  return s;
}

class Parser {
 public:
  explicit Parser(const File& f) : f_(f), lx_(f.text) { advance(); }

  std::expected<ParsedFile, Error> run() {
    ParsedFile out;
    defines_ = &out.defines;
    out.top.name = f_.name;
    out.top.file = &f_;
    Stop stop{};
    std::uint32_t at = 0;
    if (!list(out.top.body, 0, stop, at, true)) return std::unexpected(*err_);
    if (stop == Stop::End) return std::unexpected(errorAt(Error::Kind::Syntax, f_, at, "unexpected {{end}}"));
    if (stop == Stop::Else) return std::unexpected(errorAt(Error::Kind::Syntax, f_, at, "unexpected {{else}}"));
    out.top.slots = maxSlot_;
    out.top.reads = reads_;
    out.top.empty = isEmptyBody(out.top.body);
    return out;
  }

 private:
  void advance() {
    prevEnd_ = tok_.end;
    tok_ = lx_.next();
  }
  Token peek() const {
    // tok_ is already out of lx_, so the copy yields the token after the current one and lx_
    // itself does not move.
    Lexer copy = lx_;
    return copy.next();
  }
  // Keeps only the first error, and returns false either way so that callers can return the call
  // itself.
  bool fail(std::uint32_t off, std::string_view what) {
    if (!err_) err_ = errorAt(Error::Kind::Syntax, f_, off, what);
    return false;
  }
  bool failTok(std::string_view what) {
    if (tok_.type == T::Error) return fail(tok_.offset, tok_.text);
    std::string m(what);
    m += ", got ";
    m += describe(tok_);
    return fail(tok_.offset, m);
  }
  bool expectClose() {
    if (tok_.type != T::Close) return failTok("expected end of action");
    advance();
    return true;
  }
  bool ident(std::string_view word) const { return tok_.type == T::Ident && tok_.text == word; }

  // Parses nodes until {{end}}, {{else}} or the end of the text. On Else the
  // token after "else" is current.
  bool list(NodeList& out, int depth, Stop& stop, std::uint32_t& at, bool top) {
    for (;;) {
      switch (tok_.type) {
        case T::Text: {
          Node n;
          n.kind = Node::Kind::Text;
          n.offset = tok_.offset;
          n.text = tok_.text;
          out.push_back(std::move(n));
          advance();
          continue;
        }
        case T::Comment: advance(); continue;
        case T::Eof:
          stop = Stop::Eof;
          at = tok_.offset;
          return true;
        case T::Open: break;
        default: return failTok("unexpected token");
      }
      std::uint32_t open = tok_.offset;
      advance();
      if (ident("end")) {
        at = open;
        advance();
        if (!expectClose()) return false;
        stop = Stop::End;
        return true;
      }
      // The rest of the tag stays unread because ifNode has to see whether "if" follows; for a
      // plain else, afterBody reads the close.
      if (ident("else")) {
        at = open;
        advance();
        stop = Stop::Else;
        return true;
      }
      if (ident("define")) {
        // top is true just for the call from run; body passes false, so defines inside blocks or
        // other defines are refused.
        if (!top) return fail(open, "{{define}} is allowed only at the top level of a file");
        if (!define(open, depth)) return false;
        continue;
      }
      // Each nested body adds one to depth, which bounds the recursion. At maxDepth, text, {{end}}
      // and {{else}} still pass, but even a plain print is refused.
      if (depth >= maxDepth) return fail(open, "blocks nested too deeply");
      Node n;
      n.offset = open;
      bool ok;
      if (ident("if")) ok = ifNode(n, depth);
      else if (ident("range")) ok = rangeNode(n, depth);
      else if (ident("with")) ok = withNode(n, depth);
      else if (ident("template")) ok = callNode(n, depth);
      else {
        n.kind = Node::Kind::Print;
        ok = pipe(n.pipe, depth, false) && expectClose();
      }
      if (!ok) return false;
      out.push_back(std::move(n));
    }
  }

  bool name(std::string& out) {
    if (tok_.type == T::String) {
      if (!unquote(tok_, out)) return false;
    } else if (tok_.type == T::Raw) {
      out.assign(tok_.text.substr(1, tok_.text.size() - 2));
    } else {
      return failTok("expected a template name in quotes");
    }
    advance();
    return true;
  }

  bool define(std::uint32_t open, int depth) {
    advance();
    Template t;
    t.file = &f_;
    t.offset = open;
    if (!name(t.name) || !expectClose()) return false;
    // The surrounding text resumes after the define, so its counts are put aside and the define
    // starts from zero. If 3 fields were read before a define that reads 2, the define gets reads
    // 2 and the next read outside has index 3.
    int savedNext = nextSlot_, savedMax = maxSlot_;
    std::uint32_t savedReads = reads_;
    reads_ = 0;
    auto savedScope = std::move(scope_);
    scope_.clear();
    nextSlot_ = maxSlot_ = 0;
    const auto end = body(t.body, depth);
    if (!end) return false;
    if (end->stop == Stop::Else) return fail(end->at, "unexpected {{else}} in {{define}}");
    if (end->stop == Stop::Eof) return fail(open, "{{define}} without {{end}}");
    t.slots = maxSlot_;
    t.reads = reads_;
    t.empty = isEmptyBody(t.body);
    reads_ = savedReads;
    nextSlot_ = savedNext;
    maxSlot_ = savedMax;
    scope_ = std::move(savedScope);
    defines_->push_back(std::move(t));
    return true;
  }

  bool ifNode(Node& n, int depth) {
    n.kind = Node::Kind::If;
    advance();
    for (;;) {
      Branch b;
      if (!pipe(b.cond, depth, false) || !expectClose()) return false;
      const auto end = body(b.body, depth);
      if (!end) return false;
      n.branches.push_back(std::move(b));
      // An else-if becomes another branch of the same node at the same depth, so a chain needs one
      // {{end}} and no extra nesting. {{if .A}}1{{else if .B}}2{{else}}3{{end}} gives two
      // branches, with 3 in elseBody.
      if (end->stop == Stop::Else && ident("if")) {
        advance();
        continue;
      }
      return afterBody(n, depth, end->stop, "{{if}}");
    }
  }

  struct BlockEnd {
    Stop stop{};
    std::uint32_t at = 0;  // where the {{end}} or {{else}} opens
  };

  // A block's body, up to the {{end}}, {{else}} or end of file that ends it.
  std::optional<BlockEnd> body(NodeList& out, int depth) {
    BlockEnd end;
    if (!list(out, depth + 1, end.stop, end.at, false)) return std::nullopt;
    return end;
  }

  // After the body of an if, range or with: its {{end}}, or its {{else}} and
  // the else body with its {{end}}.
  bool afterBody(Node& n, int depth, Stop stop, std::string_view what) {
    if (stop == Stop::End) return true;
    if (stop == Stop::Eof) return fail(n.offset, std::string(what) + " without {{end}}");
    // list stopped right after the word "else". Only ifNode takes an "else if"; after a range or
    // with, the "if" fails here.
    if (!expectClose()) return false;
    const auto end = body(n.elseBody, depth);
    if (!end) return false;
    if (end->stop == Stop::Eof) return fail(n.offset, std::string(what) + " without {{end}}");
    if (end->stop == Stop::Else) return fail(end->at, "more than one {{else}} in " + std::string(what));
    return true;
  }

  bool declare(std::string_view var) {
    // maxSlot_ keeps the largest number of slots in use at once, which becomes the template's slot
    // count; nextSlot_ falls back when a range ends.
    scope_.emplace_back(var, nextSlot_++);
    if (nextSlot_ > maxSlot_) maxSlot_ = nextSlot_;
    return true;
  }

  bool rangeNode(Node& n, int depth) {
    n.kind = Node::Kind::Range;
    advance();
    // Putting these marks back lets ranges that follow each other share slots: two in a row with
    // two variables each both use slots 0 and 1, and the template needs 2.
    std::size_t scopeMark = scope_.size();
    int slotMark = nextSlot_;
    std::string_view v1, v2;
    if (tok_.type == T::Var) {
      // A leading variable is either declared here, as in {{range $x := .Items}}, or part of the
      // value, as in {{range $x.Items}}; the token after it tells which.
      Token after = peek();
      if (after.type == T::Comma || after.type == T::Declare) {
        v1 = tok_.text;
        advance();
        if (tok_.type == T::Comma) {
          advance();
          if (tok_.type != T::Var) return failTok("expected a variable after \",\"");
          v2 = tok_.text;
          advance();
        }
        if (tok_.type != T::Declare) return failTok("expected \":=\"");
        advance();
        // arg reads "$" as the root before it looks at the scope, so a variable of that name could
        // not be reached.
        if (v1 == "$" || v2 == "$") return fail(n.offset, "cannot declare \"$\"");
      }
    }
    // The value is parsed before the variables are declared, so in {{range $x := $x.Items}} the
    // second $x is an outer one.
    if (!pipe(n.pipe, depth, false) || !expectClose()) return false;
    if (!v2.empty()) {
      declare(v1);
      n.keyVar = scope_.back().second;
      declare(v2);
      n.elemVar = scope_.back().second;
    } else if (!v1.empty()) {
      declare(v1);
      n.elemVar = scope_.back().second;
    }
    const auto end = body(n.body, depth);
    // Restored before afterBody, so the else body cannot see the loop's variables and may reuse
    // their slots.
    scope_.resize(scopeMark);
    nextSlot_ = slotMark;
    return end && afterBody(n, depth, end->stop, "{{range}}");
  }

  bool withNode(Node& n, int depth) {
    n.kind = Node::Kind::With;
    advance();
    if (!pipe(n.pipe, depth, false) || !expectClose()) return false;
    const auto end = body(n.body, depth);
    return end && afterBody(n, depth, end->stop, "{{with}}");
  }

  bool callNode(Node& n, int depth) {
    n.kind = Node::Kind::Call;
    advance();
    if (!name(n.name)) return false;
    if (tok_.type != T::Close) {
      n.hasPipe = true;
      if (!pipe(n.pipe, depth, false)) return false;
    }
    return expectClose();
  }

  bool pipe(Pipe& p, int depth, bool inParen) {
    p.offset = tok_.offset;
    // A ")" ends the pipe only inside parentheses; elsewhere it is left for arg or the check after
    // the value to refuse.
    auto atEnd = [&] { return tok_.type == T::Close || (inParen && tok_.type == T::RParen); };
    if (atEnd()) return failTok("missing value");
    if (tok_.type == T::Ident && isFunc(tok_.text, p.func)) {
      std::string_view fname = tok_.text;
      std::uint32_t at = tok_.offset;
      advance();
      while (!atEnd()) {
        p.args.emplace_back();
        if (!arg(p.args.back(), depth)) return false;
      }
      std::size_t n = p.args.size();
      bool ok = true;
      switch (p.func) {
        case Func::Eq: ok = n >= 2; break;
        case Func::Ne: ok = n == 2; break;
        case Func::Not:
        case Func::Len: ok = n == 1; break;
        case Func::And:
        case Func::Or: ok = n >= 1; break;
        case Func::None: break;
      }
      if (!ok) return fail(at, "wrong number of arguments for " + std::string(fname));
      return true;
    }
    p.args.emplace_back();
    if (!arg(p.args.back(), depth)) return false;
    if (!atEnd()) return failTok("expected end of action after the value");
    return true;
  }

  bool chain(Arg& a) {
    // Only a field that touches the token before it continues the chain: {{eq .A.B .C}} has two
    // arguments, .A.B and .C, because a space comes before .C.
    while (tok_.type == T::Field && tok_.offset == prevEnd_) {
      a.chain.push_back(tok_.text);
      advance();
    }
    // Each read in a template has its own index. In {{eq .A.B .C}} at the start of a template,
    // .A.B gets firstRead 0 and .C gets 2, leaving reads_ at 3.
    a.firstRead = reads_;
    reads_ += static_cast<std::uint32_t>(a.chain.size());
    return true;
  }

  bool arg(Arg& a, int depth) {
    a.offset = tok_.offset;
    switch (tok_.type) {
      case T::Dot:
        a.kind = Arg::Kind::Dot;
        advance();
        return chain(a);
      case T::Field:
        a.kind = Arg::Kind::Dot;
        a.chain.push_back(tok_.text);
        advance();
        return chain(a);
      case T::Var: {
        if (tok_.text == "$") {
          a.kind = Arg::Kind::Root;
        } else {
          a.kind = Arg::Kind::Var;
          // Searched from the innermost declaration outwards, so an inner variable hides an outer
          // one of the same name.
          for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
            if (it->first == tok_.text) {
              a.var = it->second;
              break;
            }
          if (a.var < 0) return fail(tok_.offset, "undefined variable " + std::string(tok_.text));
        }
        advance();
        return chain(a);
      }
      case T::String:
        a.kind = Arg::Kind::String;
        if (!unquote(tok_, a.str)) return false;
        advance();
        return true;
      case T::Raw:
        a.kind = Arg::Kind::String;
        a.str.assign(tok_.text.substr(1, tok_.text.size() - 2));
        advance();
        return true;
      case T::Number: {
        a.kind = Arg::Kind::Int;
        auto [p, ec] = std::from_chars(tok_.text.data(), tok_.text.data() + tok_.text.size(), a.num);
        // from_chars reports overflow in ec but merely stops at a character it cannot use, so both
        // results are checked.
        if (ec != std::errc() || p != tok_.text.data() + tok_.text.size())
          return fail(tok_.offset, "bad number " + describe(tok_));
        advance();
        return true;
      }
      case T::Ident: {
        Func f;
        if (tok_.text == "true" || tok_.text == "false") {
          a.kind = Arg::Kind::Bool;
          a.b = tok_.text == "true";
        } else if (tok_.text == "nil") {
          a.kind = Arg::Kind::Null;
        } else if (isFunc(tok_.text, f)) {
          // pipe takes a function name only in first place, so a nested call is written as in {{eq
          // (len .A) 3}}.
          return fail(tok_.offset, "function " + std::string(tok_.text) + " as an argument needs parentheses");
        } else {
          return fail(tok_.offset, "function " + describe(tok_) + " not defined");
        }
        advance();
        return true;
      }
      case T::LParen: {
        // Parentheses and blocks count towards one limit: a pair inside two nested blocks has its
        // contents parsed at depth 3.
        if (depth >= maxDepth) return fail(tok_.offset, "parentheses nested too deeply");
        a.kind = Arg::Kind::Sub;
        advance();
        a.sub = std::make_unique<Pipe>();
        if (!pipe(*a.sub, depth + 1, true)) return false;
        // The inner pipe also stops at the end of the action, so an unclosed "(.A" gets as far as
        // this check.
        if (tok_.type != T::RParen) return failTok("expected \")\"");
        advance();
        // Fields may follow the ")", and their reads are numbered after those inside the
        // parentheses.
        return chain(a);
      }
      default: return failTok("expected a value");
    }
  }

  bool unquote(const Token& t, std::string& out) {
    std::string_view s = t.text.substr(1, t.text.size() - 2);
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i >= s.size()) return fail(t.offset, "bad escape in string");
      switch (s[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        // The 1 stands for the opening quote, and i is already past the backslash. For "a\q" at
        // offset 10, i is 2 and the error points at offset 13, the "q".
        default: return fail(static_cast<std::uint32_t>(t.offset + 1 + i), "bad escape in string");
      }
    }
    return true;
  }

  const File& f_;
  Lexer lx_;
  Token tok_;
  std::uint32_t prevEnd_ = 0;
  std::optional<Error> err_;
  std::vector<Template>* defines_ = nullptr;
  // Variables in scope with their slots, innermost last.
  std::vector<std::pair<std::string_view, int>> scope_;
  int nextSlot_ = 0;
  int maxSlot_ = 0;
  std::uint32_t reads_ = 0;  // field reads of the template so far
};

}  // namespace

std::expected<ParsedFile, Error> parseFile(const File& file) {
  // Token offsets are 32-bit, so a text they could not address is refused before lexing starts.
  if (file.text.size() > 0xFFFFFFF0u)
    return std::unexpected(Error{file.name + ": file too large", Error::Kind::Syntax, file.name, 0, 0});
  Parser p(file);
  return p.run();
}

}  // namespace tmpl::detail
