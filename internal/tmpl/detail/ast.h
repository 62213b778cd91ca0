#pragma once
// The parsed form of a template: nodes that keep their byte offset into the
// file they came from. Context-free; the analysis compiles it per context.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace tmpl::detail {

// Deepest nesting of blocks and parentheses the parser accepts, and of
// template calls at run time.
inline constexpr int maxDepth = 100;
// Deepest nesting of blocks and calls together while analysing or running,
// which bounds the stack a render or an analysis can use.
inline constexpr int maxNesting = 1000;

// A source file, kept alive by the set: text nodes point into it.
struct File {
  std::string name;
  std::string text;
};

struct Pipe;

struct Arg {
  enum class Kind : std::uint8_t { Dot, Root, Var, String, Int, Bool, Null, Sub };
  Kind kind = Kind::Dot;
  std::uint32_t offset = 0;
  int var = -1;                         // Var: slot in the template's frame
  std::vector<std::string_view> chain;  // fields read after the operand
  std::uint32_t firstRead = 0;         // number of chain[0] among its template's field reads
  std::string str;                      // String
  std::int64_t num = 0;                 // Int
  bool b = false;                       // Bool
  std::unique_ptr<Pipe> sub;            // Sub: a parenthesised pipe
};

enum class Func : std::uint8_t { None, Eq, Ne, Not, And, Or, Len };

struct Pipe {
  Func func = Func::None;  // None: exactly one argument, the value itself
  std::uint32_t offset = 0;
  std::vector<Arg> args;
};

struct Node;
using NodeList = std::vector<Node>;

struct Branch {
  Pipe cond;
  NodeList body;
};

struct Node {
  enum class Kind : std::uint8_t { Text, Print, If, Range, With, Call };
  Kind kind = Kind::Text;
  std::uint32_t offset = 0;
  std::string_view text;         // Text
  Pipe pipe;                     // Print, Range, With; Call when hasPipe
  bool hasPipe = false;          // Call
  std::vector<Branch> branches;  // If: one per "if" / "else if"
  NodeList body;                 // Range, With
  NodeList elseBody;             // If, Range, With
  int keyVar = -1;               // Range: $i of "$i, $a :="
  int elemVar = -1;              // Range: $a
  std::string name;              // Call: the template called
};

// One named template as parsed.
struct Template {
  std::string name;
  const File* file = nullptr;
  std::uint32_t offset = 0;  // where its definition starts
  NodeList body;
  int slots = 0;  // variables of its frame
  std::uint32_t reads = 0;  // field reads in it (see Arg::firstRead)
  bool empty = true;
};

// An error of kind k at a byte offset into file: "file:line:col: what".
Error errorAt(Error::Kind k, const File& file, std::uint32_t offset, std::string_view what);

}  // namespace tmpl::detail
