#pragma once
// A set of named templates with contextual auto-escaping.
//
// Parse every file into the set once, then render from it on any number of
// threads at once. Each template is analysed on its first render (under the
// set's lock): the analysis walks its text through the states of HTML and
// fixes the escaper of every printed value; the outcome, success or failure,
// is kept for the life of the set.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/value.h"

namespace tmpl {

namespace detail {
struct Compiled;
}

class Set {
 public:
  Set();
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses one file's text: a template named fileName (the top-level text)
  // plus one per {{define}}. A later non-empty definition of a name replaces
  // the earlier one; a later empty one (white space and comments only) keeps
  // it; two non-empty definitions of one name in one text are an error. On
  // error the set is left as it was. Not to be called while rendering.
  std::expected<void, Error> parse(std::string_view fileName, std::string_view text);

  // Renders template `name` with dot = data, APPENDING to out. Fails before
  // any output when the name is undefined or its analysis failed; an
  // execution error leaves the output written so far in out.
  std::expected<void, Error> render(std::string_view name, const Value& data, std::string& out) const;

  // Runs the analysis of `name` now (it is otherwise run on its first
  // render) and returns its outcome, which later renders repeat. Lets a
  // loader find templates that cannot be escaped before serving.
  std::expected<void, Error> analyse(std::string_view name) const;

  // Whether the set defines `name`; all names defined, in byte order.
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::expected<void, Error> prepared(std::string_view name, const detail::Compiled*& c) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tmpl
