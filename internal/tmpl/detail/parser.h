#pragma once
// Parses one file's text into its top-level template and its definitions.

#include <expected>
#include <vector>

#include "tmpl/detail/ast.h"
#include "tmpl/value.h"

namespace tmpl::detail {

struct ParsedFile {
  Template top;                  // named by the file, its top-level text
  std::vector<Template> defines; // in the order of the file
};

std::expected<ParsedFile, Error> parseFile(const File& file);

}  // namespace tmpl::detail
