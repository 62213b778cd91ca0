#pragma once
// Splits a template's text into text runs and the tokens of its actions.
// Tokens are views into the source; offsets are bytes from its start.

#include <cstdint>
#include <string_view>

namespace tmpl::detail {

struct Token {
  enum class Type : std::uint8_t {
    Text,     // literal text between actions (already trimmed by {{- and -}})
    Open,     // {{ or {{-
    Close,    // }} or -}}
    Comment,  // a whole {{/* ... */}} action
    Ident,    // if, range, eq, true, ...
    Field,    // .Name (text holds Name)
    Dot,      // .
    Var,      // $ or $name (text holds the whole)
    String,   // "..." (text holds it with quotes and escapes)
    Raw,      // `...` (text holds it with the backquotes)
    Number,   // -12, 42
    LParen,   // (
    RParen,   // )
    Comma,    // ,
    Declare,  // :=
    Eof,
    Error,    // text holds the message
  };
  Type type = Type::Eof;
  std::string_view text;
  std::uint32_t offset = 0;
  std::uint32_t end = 0;  // offset just past the token
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}
  Token next();

 private:
  Token text();
  Token action();
  Token make(Token::Type t, std::size_t from, std::size_t to) const;
  Token error(std::size_t at, std::string_view msg) const;

  std::string_view src_;
  std::size_t pos_ = 0;
  bool inAction_ = false;
  bool trimNext_ = false;  // the last action ended with -}}
};

}  // namespace tmpl::detail
