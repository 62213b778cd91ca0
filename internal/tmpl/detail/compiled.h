#pragma once
// A template compiled for one starting context: its text with comments
// dropped and an escaper fixed for every printed value. Built once under the
// set's lock, then only read.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/detail/ast.h"
#include "tmpl/detail/context.h"
#include "tmpl/detail/escape.h"
#include "tmpl/detail/field_cache.h"

namespace tmpl::detail {

struct Compiled;
struct CNode;
using CList = std::vector<CNode>;

struct CBranch {
  const Pipe* cond = nullptr;
  CList body;
};

struct CNode {
  enum class Kind : std::uint8_t { Text, Print, If, Range, With, Call };
  Kind kind = Kind::Text;
  Esc esc;
  std::string_view text;            // Text
  const Node* src = nullptr;        // the parsed node: pipe, variables, place
  std::vector<CBranch> branches;    // If
  CList body;                       // Range, With
  CList elseBody;                   // If, Range, With
  const Compiled* callee = nullptr; // Call
};

struct Compiled {
  const Template* tmpl = nullptr;
  Context start;
  Context end;
  CList body;
  bool done = false;     // analysis finished
  bool assumed = false;  // a recursive call took end == start for granted
  FieldCaches fields;     // one per field read of tmpl
  mutable std::atomic<std::size_t> sizeHint{0};  // largest output seen
};

// Everything analysis makes, kept for the life of the set.
struct Arena {
  std::map<std::pair<const Template*, std::uint32_t>, std::unique_ptr<Compiled>> compiled;
  std::deque<std::string> texts;  // text whose comments were dropped
};

using Lookup = std::function<const Template*(std::string_view)>;

// Compiles t for element content, as a page is rendered; the result must
// end in element content too.
std::expected<const Compiled*, Error> analyse(const Template& t, const Lookup& lookup, Arena& arena);

// Renders c with dot = data into out.
std::expected<void, Error> execute(const Compiled& c, const Value& data, std::string& out);

}  // namespace tmpl::detail
