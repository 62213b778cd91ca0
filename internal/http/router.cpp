/*
 * Splits each path template at its slashes into segments once, when a route is added, so that
 * serving a request only compares bytes and copies no text into the variables. A request path is
 * first held to its canonical form, then walked segment by segment against the routes in the order
 * they were added. Variables travel from matchSegment through RouteVars to the handler as views,
 * so the request and the router must both outlive the handler's run. handle() changes the route
 * list without a lock, so add routes before requests are dispatched.
 */
#include "http/router.h"

#include "http/path.h"

namespace http {
namespace {

// Parses "[...]+" into the set of bytes a variable may hold. '/' is never
// allowed: a variable lives within one segment.
bool parseClass(std::string_view pattern, std::array<bool, 256>& allowed) {
  // The shortest class is four bytes, such as "[a]+". The body below drops the "[" and the "]+":
  // "[0-9]+" leaves "0-9".
  if (pattern.size() < 4 || pattern.front() != '[' || pattern.substr(pattern.size() - 2) != "]+")
    return false;
  std::string_view body = pattern.substr(1, pattern.size() - 3);
  bool negate = false;
  if (!body.empty() && body.front() == '^') {
    negate = true;
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  std::array<bool, 256> set{};
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char lo = static_cast<unsigned char>(body[i]);
    if (lo == '[' || lo == ']') return false;
    if (lo == '\\') {
      if (i + 1 == body.size()) return false;
      lo = static_cast<unsigned char>(body[++i]);
    }
    unsigned char hi = lo;
    // A '-' makes a range only with a byte on both sides; in "a-" it is an ordinary member of the
    // set.
    if (i + 2 < body.size() && body[i + 1] == '-') {
      hi = static_cast<unsigned char>(body[i + 2]);
      if (hi < lo) return false;
      i += 2;
    }
    // The counter is wider than a byte: with hi at 255, an unsigned char would wrap to 0 and the
    // loop would never end.
    for (unsigned c = lo; c <= hi; ++c) set[c] = true;
  }
  for (unsigned c = 0; c < 256; ++c) allowed[c] = negate ? !set[c] : set[c];
  // Cleared after the negation, because a class such as "[^0-9]" would otherwise let '/' in.
  allowed['/'] = false;
  return true;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Parses one segment of a template (the text between two slashes).
bool parseSegment(std::string_view text, TemplateSegment& seg, std::string& why) {
  std::size_t open = text.find('{');
  if (open == std::string_view::npos) {
    if (text.find('}') != std::string_view::npos) {
      why = "unmatched '}'";
      return false;
    }
    seg.prefix.assign(text);
    return true;
  }
  // The first '}' ends the variable, even inside a bracket class, so a class cannot list '}'.
  std::size_t close = text.find('}', open);
  if (close == std::string_view::npos) {
    why = "unmatched '{'";
    return false;
  }
  std::string_view inside = text.substr(open + 1, close - open - 1);
  std::string_view suffix = text.substr(close + 1);
  if (suffix.find_first_of("{}") != std::string_view::npos) {
    why = "more than one variable in a segment";
    return false;
  }
  std::size_t colon = inside.find(':');
  std::string_view name = inside.substr(0, colon);
  if (name.empty()) {
    why = "variable without a name";
    return false;
  }
  for (char c : name) {
    if (!isNameChar(c)) {
      why = "bad variable name";
      return false;
    }
  }
  if (colon == std::string_view::npos) {
    seg.allowed.fill(true);
    seg.allowed['/'] = false;
  } else if (!parseClass(inside.substr(colon + 1), seg.allowed)) {
    why = "unsupported pattern (only a bracket class followed by '+')";
    return false;
  }
  seg.prefix.assign(text.substr(0, open));
  seg.hasVar = true;
  seg.name.assign(name);
  seg.suffix.assign(suffix);
  return true;
}

bool matchSegment(const TemplateSegment& seg, std::string_view text, RouteVars& vars) {
  if (!seg.hasVar) return text == seg.prefix;
  // The extra 1 demands a non-empty value. The sum also keeps prefix and suffix from sharing
  // bytes: "aba" does not fit "ab{x}ba", though it starts and ends as required. For "v{n}.json",
  // the text "v12.json" leaves 8 - 1 - 5 = 2 bytes, "12".
  if (text.size() < seg.prefix.size() + seg.suffix.size() + 1) return false;
  if (!text.starts_with(seg.prefix) || !text.ends_with(seg.suffix)) return false;
  std::string_view value =
      text.substr(seg.prefix.size(), text.size() - seg.prefix.size() - seg.suffix.size());
  for (char c : value) {
    if (!seg.allowed[static_cast<unsigned char>(c)]) return false;
  }
  return vars.add(seg.name, value);
}

}  // namespace

std::string_view RouteVars::get(std::string_view name) const {
  // Bounded by count_, since clear() resets only the count and leaves old entries in the array.
  for (std::size_t i = 0; i < count_; ++i) {
    if (vars_[i].first == name) return vars_[i].second;
  }
  return {};
}

bool RouteVars::add(std::string_view name, std::string_view value) {
  if (count_ == maxVars) return false;
  vars_[count_++] = {name, value};
  return true;
}

void Router::handle(std::string_view pathTemplate, RouteHandler h) {
  auto fail = [&](const std::string& why) {
    if (error_.empty()) error_ = "route \"" + std::string(pathTemplate) + "\": " + why;
  };
  if (pathTemplate.empty() || pathTemplate.front() != '/') {
    fail("must begin with '/'");
    return;
  }
  Route route;
  route.pattern.assign(pathTemplate);
  std::size_t vars = 0;
  std::string_view rest = pathTemplate.substr(1);
  for (;;) {
    // Split at the next '/' outside braces.
    std::size_t end = 0;
    // Counting braces keeps a '/' inside a class, as in "{p:[^/]+}", from splitting the segment.
    // An unclosed '{' runs to the template's end, where parseSegment rejects it.
    int depth = 0;
    while (end < rest.size() && (depth > 0 || rest[end] != '/')) {
      if (rest[end] == '{') ++depth;
      if (rest[end] == '}') --depth;
      ++end;
    }
    TemplateSegment seg;
    std::string why;
    if (!parseSegment(rest.substr(0, end), seg, why)) {
      fail(why);
      return;
    }
    if (seg.hasVar) {
      for (const TemplateSegment& other : route.segments) {
        if (other.hasVar && other.name == seg.name) {
          fail("variable \"" + seg.name + "\" appears twice");
          return;
        }
      }
      // Capping variables here means add() cannot run out of room during a match, which would look
      // like a path that does not fit.
      if (++vars > RouteVars::maxVars) {
        fail("too many variables");
        return;
      }
    }
    route.segments.push_back(std::move(seg));
    // Tested before the slash is removed, so a trailing '/' yields one more, empty segment: "/a/"
    // becomes "a" and "", and does not match "/a".
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  route.handler = std::move(h);
  routes_.push_back(std::move(route));
}

int Router::match(std::string_view path, RouteVars& vars) const {
  if (path.empty() || path.front() != '/') return -1;
  std::string_view rest = path.substr(1);
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    // A route that failed on a late segment may have stored variables from earlier ones.
    vars.clear();
    std::string_view p = rest;
    const auto& segments = routes_[r].segments;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      std::size_t slash = p.find('/');
      bool lastOfPath = slash == std::string_view::npos;
      bool lastOfTemplate = i + 1 == segments.size();
      // Path and template must run out at the same segment. For template "/a" and path "/a/b", the
      // first segment is the template's last but not the path's, so the route is passed over.
      if (lastOfPath != lastOfTemplate) {
        ok = false;
        break;
      }
      ok = matchSegment(segments[i], p.substr(0, slash), vars);
      if (!lastOfPath) p.remove_prefix(slash + 1);
    }
    if (ok) return static_cast<int>(r);
  }
  vars.clear();
  return -1;
}

boost::asio::awaitable<void> Router::operator()(const Request& req, Reply& reply) const {
  if (!IsCanonicalPath(req.path)) {
    std::string canonical = CanonicalPath(req.path);
    RedirectToCanonical(req, canonical, reply);
    co_return;
  }
  RouteVars vars;
  int index = match(req.path, vars);
  if (index < 0) {
    NotFound(reply);
    co_return;
  }
  // vars lives in this coroutine's frame, which stays alive until the handler finishes. A handler
  // that is a coroutine lambda reads its captures from the closure stored in routes_, so that
  // entry must not move or go away meanwhile.
  boost::asio::awaitable<void> run = routes_[static_cast<std::size_t>(index)].handler(req, reply, vars);
  co_await std::move(run);
}

void NotFound(Reply& reply) { PlainError(reply, "404 page not found", Status::NotFound); }

void RedirectToCanonical(const Request& req, std::string_view canonicalPath, Reply& reply) {
  std::string location;
  location.reserve(req.origin.size() + canonicalPath.size() + 16 +
                   (req.query ? req.query->size() + 1 : 0));
  location.append(req.origin);
  AppendEncodedPath(location, canonicalPath);
  // Tests presence, not length: a query that is present but empty still keeps its '?' in the
  // redirect.
  if (req.query) {
    location.push_back('?');
    location.append(*req.query);
  }
  reply.setStatus(Status::MovedPermanently);
  reply.setHeader("Location", location);
  reply.body().clear();
}

}  // namespace http
