/*
 * Splits template source into tokens, one for each call to next. A flag picks the mode: the text
 * reader sets it at an opening delimiter and the action reader clears it at the closing one, so
 * control passes back and forth between the two. A second flag carries a trim mark from a closing
 * delimiter to the text after it. Apart from error messages, token text is a view into the source,
 * which must outlive it. After an error, asking again gives the same error.
 */
#include "tmpl/detail/lexer.h"

#include "tmpl/detail/ascii.h"

namespace tmpl::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
}

}  // namespace

Token Lexer::make(Token::Type t, std::size_t from, std::size_t to) const {
  return Token{t, src_.substr(from, to - from), static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)};
}

Token Lexer::error(std::size_t at, std::string_view msg) const {
  return Token{Token::Type::Error, msg, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at)};
}

Token Lexer::next() { return inAction_ ? action() : text(); }

// Text up to the next "{{", then the opening delimiter (or a whole comment).
Token Lexer::text() {
  std::size_t start = pos_;
  if (trimNext_) {
    while (start < src_.size() && isSpace(src_[start])) ++start;
    trimNext_ = false;
    pos_ = start;
  }
  if (start >= src_.size()) return make(Token::Type::Eof, src_.size(), src_.size());
  std::size_t open = src_.find("{{", start);
  if (open == std::string_view::npos) {
    pos_ = src_.size();
    return make(Token::Type::Text, start, src_.size());
  }
  if (open > start) {
    std::size_t end = open;
    // Whitespace must follow the minus sign, so "{{-3}}" still holds the number -3. In "a  {{-
    // x}}" open is 3 and end moves back from 3 to 1, giving the text "a"; the delimiter itself is
    // read on the next call.
    bool trim = open + 3 < src_.size() && src_[open + 2] == '-' && isSpace(src_[open + 3]);
    if (trim)
      while (end > start && isSpace(src_[end - 1])) --end;
    pos_ = open;
    if (end > start) return make(Token::Type::Text, start, end);
  }
  // At "{{".
  std::size_t p = open + 2;
  if (p + 1 < src_.size() && src_[p] == '-' && isSpace(src_[p + 1])) {
    p += 2;
    while (p < src_.size() && isSpace(src_[p])) ++p;
  }
  if (src_.compare(p, 2, "/*") == 0) {
    std::size_t close = src_.find("*/", p + 2);
    if (close == std::string_view::npos) return error(open, "unclosed comment");
    std::size_t q = close + 2;
    bool trim = false;
    // Whitespace may follow the comment only before a trimming "-}}": with close at 10 and one
    // space, q is 12, r is 13 and q becomes 14, at the "}}".
    if (q + 3 <= src_.size() && isSpace(src_[q])) {
      std::size_t r = q;
      while (r < src_.size() && isSpace(src_[r])) ++r;
      if (src_.compare(r, 3, "-}}") == 0) {
        trim = true;
        q = r + 1;
      }
    }
    if (src_.compare(q, 2, "}}") != 0) return error(close, "comment ends before the closing delimiter");
    pos_ = q + 2;
    trimNext_ = trim;
    return make(Token::Type::Comment, open, pos_);
  }
  pos_ = p;
  inAction_ = true;
  return make(Token::Type::Open, open, p);
}

Token Lexer::action() {
  std::size_t p = pos_;
  while (p < src_.size() && isSpace(src_[p])) ++p;
  bool spaced = p > pos_;
  if (p >= src_.size()) return error(p, "unclosed action");
  char c = src_[p];
  std::size_t start = p;
  auto done = [&](Token::Type t, std::size_t end) {
    pos_ = end;
    return make(t, start, end);
  };
  if (c == '}') {
    if (p + 1 < src_.size() && src_[p + 1] == '}') {
      inAction_ = false;
      return done(Token::Type::Close, p + 2);
    }
    return error(p, "unexpected \"}\" in action");
  }
  if (c == '-' && spaced && src_.compare(p, 3, "-}}") == 0) {
    inAction_ = false;
    trimNext_ = true;
    return done(Token::Type::Close, p + 3);
  }
  if (c == '.') {
    // The token's text leaves out the dot, though its offsets include it. A dot before a digit is
    // no field and comes out as a plain Dot.
    if (p + 1 < src_.size() && isIdent(src_[p + 1]) && !isDigit(src_[p + 1])) {
      std::size_t q = p + 1;
      while (q < src_.size() && isIdent(src_[q])) ++q;
      pos_ = q;
      return Token{Token::Type::Field, src_.substr(p + 1, q - p - 1), static_cast<std::uint32_t>(p),
                   static_cast<std::uint32_t>(q)};
    }
    return done(Token::Type::Dot, p + 1);
  }
  if (c == '$') {
    std::size_t q = p + 1;
    while (q < src_.size() && isIdent(src_[q])) ++q;
    return done(Token::Type::Var, q);
  }
  if (c == '"') {
    std::size_t q = p + 1;
    while (q < src_.size() && src_[q] != '"') {
      if (src_[q] == '\n') return error(q, "newline in string");
      // Steps over the escaped character, so a quote after a backslash does not end the string. A
      // backslash at the very end of the source takes q past the size, which is why the check
      // below uses >=.
      if (src_[q] == '\\') ++q;
      ++q;
    }
    if (q >= src_.size()) return error(p, "unterminated string");
    return done(Token::Type::String, q + 1);
  }
  if (c == '`') {
    std::size_t q = src_.find('`', p + 1);
    if (q == std::string_view::npos) return error(p, "unterminated raw string");
    return done(Token::Type::Raw, q + 1);
  }
  // Takes trailing letters as well, so "12ab" is one Number token and not a number followed by a
  // name. This test must come before the isIdent one, which also accepts digits.
  if (isDigit(c) || (c == '-' && p + 1 < src_.size() && isDigit(src_[p + 1]))) {
    std::size_t q = p + 1;
    while (q < src_.size() && isIdent(src_[q])) ++q;
    return done(Token::Type::Number, q);
  }
  if (isIdent(c)) {
    std::size_t q = p;
    while (q < src_.size() && isIdent(src_[q])) ++q;
    return done(Token::Type::Ident, q);
  }
  switch (c) {
    case '(': return done(Token::Type::LParen, p + 1);
    case ')': return done(Token::Type::RParen, p + 1);
    case ',': return done(Token::Type::Comma, p + 1);
    case ':':
      if (p + 1 < src_.size() && src_[p + 1] == '=') return done(Token::Type::Declare, p + 2);
      break;
    default: break;
  }
  return error(p, "unexpected character in action");
}

}  // namespace tmpl::detail
