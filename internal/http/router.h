#pragma once
// Routes requests by their decoded path to the first matching handler.
//
// A path template is literal text and variables: "{name}" stands for one or
// more characters other than '/', "{name:[0-9]+}" for one or more characters
// of a bracket class ("[...]", ranges and a leading '^' allowed) followed by
// '+'. A template matches the whole path, case-sensitively; each of its
// '/'-separated segments holds at most one variable. Before any route is
// tried, a path that is not canonical (see CanonicalPath) is answered with a
// 301 redirect to its canonical form; a path no route matches gets the
// plain-text "404 page not found" reply. The method plays no part.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/reply.h"
#include "http/request.h"

namespace http {

// The variables of the matched route: name -> decoded text (a view into the
// request's path, valid while the handler runs). Every variable of the route
// is present and non-empty.
class RouteVars {
 public:
  static constexpr std::size_t maxVars = 8;

  // The variable's text, "" when the route has no such variable.
  std::string_view get(std::string_view name) const;
  std::size_t size() const { return count_; }

  // Used by the router while matching.
  bool add(std::string_view name, std::string_view value);
  void clear() { count_ = 0; }

 private:
  std::array<std::pair<std::string_view, std::string_view>, maxVars> vars_{};
  std::size_t count_ = 0;
};

using RouteHandler =
    std::function<boost::asio::awaitable<void>(const Request&, Reply&, const RouteVars&)>;

// One '/'-separated segment of a parsed template: literal prefix, then
// optionally a variable and a literal suffix.
struct TemplateSegment {
  std::string prefix;
  bool hasVar = false;
  std::string name;
  std::array<bool, 256> allowed{};  // bytes the variable may hold
  std::string suffix;
};

class Router {
 public:
  // Adds a route, tried after those added before it. A template that cannot
  // be parsed adds nothing; error() then names it.
  void handle(std::string_view pathTemplate, RouteHandler h);
  // The first template error, "" when every template was accepted.
  const std::string& error() const { return error_; }

  // Dispatches one request: redirect, matched handler, or not-found reply.
  boost::asio::awaitable<void> operator()(const Request& req, Reply& reply) const;

  // The matching step alone: the index of the first route whose template
  // matches `path`, its variables in `vars`; -1 when none does.
  int match(std::string_view path, RouteVars& vars) const;

 private:
  struct Route {
    std::string pattern;  // the template as given
    std::vector<TemplateSegment> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
  std::string error_;
};

// The not-found reply: 404, plain text, "404 page not found\n".
void NotFound(Reply& reply);
// The redirect to the canonical form of `req`'s path: 301, Location, no body.
void RedirectToCanonical(const Request& req, std::string_view canonicalPath, Reply& reply);

}  // namespace http
