/*
 * Splits a request target into origin, query and decoded path, and looks up header fields.
 * ParseTarget resets its outputs first, then peels the absolute form's scheme and authority off
 * the front, cuts at the first '?' and decodes what is left; the path is not cleaned here.
 */
#include "http/request.h"

#include "http/detail/ascii.h"

#include "http/path.h"

namespace http {
namespace {

using detail::asciiIequals;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string_view TargetErrorText(TargetError error) {
  switch (error) {
    case TargetError::ForeignScheme:
      return "400 Bad Request: only http and https URLs are served";
    case TargetError::Malformed:
      break;
  }
  return "400 Bad Request";
}

std::string_view Request::header(std::string_view name) const {
  for (const Field& f : fields) {
    // Of duplicate fields the first one wins.
    if (asciiIequals(f.name, name)) return f.value;
  }
  return {};
}

std::expected<void, TargetError> ParseTarget(std::string_view target, Request& req) {
  const auto malformed = std::unexpected(TargetError::Malformed);
  req.target = target;
  req.origin = {};
  req.query.reset();
  req.path.clear();
  if (target.empty()) return malformed;

  std::string_view rest = target;
  if (rest[0] != '/' && rest != "*") {
    // absolute form: scheme "://" authority, then path and query
    std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0 || !isAlpha(rest[0])) return malformed;
    for (std::size_t i = 1; i < sep; ++i) {
      if (!isSchemeChar(rest[i])) return malformed;
    }
    const std::string_view scheme = rest.substr(0, sep);
    if (!asciiIequals(scheme, "http") && !asciiIequals(scheme, "https"))
      return std::unexpected(TargetError::ForeignScheme);
    std::size_t end = rest.find_first_of("/?", sep + 3);
    if (end == std::string_view::npos) end = rest.size();
    req.origin = rest.substr(0, end);
    rest.remove_prefix(end);
  }

  // Split before decoding, so a %3F stays part of the path. "/a?" sets an empty query, where "/a"
  // leaves none.
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    req.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!PercentDecode(rest, req.path)) return malformed;
  return {};
}

}  // namespace http
