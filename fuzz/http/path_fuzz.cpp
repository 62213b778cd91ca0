// Feeds any bytes to the path cleaner, and as a request target to the
// router with the site's route shapes. A cleaned path is clean: cleaning it
// again changes nothing, and IsCanonicalPath agrees with cleaning. Encoding
// a path for a Location decodes back to it. No redirect leaves the site: for
// an ordinary target the Location is a path on this host (never "//" or a
// scheme, which a browser would take to another host), for an absolute
// target it keeps the target's own scheme and host. A route's variables are
// non-empty pieces of one segment.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/path.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"

namespace {

// A broken property: say which, then stop as a crash does.
void require(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "property broken at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
  std::abort();
}

void checkCleaner(std::string_view path) {
  const std::string clean = http::CanonicalPath(path);
  require(clean.starts_with('/'));
  require(clean.find("//") == std::string::npos);
  require(http::IsCanonicalPath(clean));
  require(http::CanonicalPath(clean) == clean);
  require(http::IsCanonicalPath(path) == (clean == path));
  // A trailing slash survives only where the path had one.
  if (clean.size() > 1 && clean.ends_with('/')) require(path.ends_with('/'));

  std::string encoded, decoded;
  http::AppendEncodedPath(encoded, clean);
  for (char c : encoded) require(c > 0x20 && c < 0x7f && c != '\\' && c != '?' && c != '#');
  require(http::PercentDecode(encoded, decoded) && decoded == clean);
}

struct Dispatch {
  int route = -1;  // of the handler that ran
  std::string vars;
};

http::Router siteRoutes(Dispatch& d) {
  auto handler = [&d](int route) {
    return [&d, route](const http::Request&, http::Reply&, const http::RouteVars& vars)
               -> boost::asio::awaitable<void> {
      d.route = route;
      for (std::string_view name : {"date", "id", "slug"}) {
        const std::string_view v = vars.get(name);
        if (v.empty()) continue;
        require(v.find('/') == std::string_view::npos);
        d.vars.append(v).push_back('/');
      }
      co_return;
    };
  };
  http::Router r;
  r.handle("/dan/{date}", handler(0));
  r.handle("/{id:[0-9]+}/{slug}", handler(1));
  r.handle("/", handler(2));
  require(r.error().empty());
  return r;
}

void checkRouter(std::string_view target) {
  // Targets as the parser lets them through: no control bytes, no blanks.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return;
  http::Request req;
  if (!http::ParseTarget(target, req)) return;

  static boost::asio::io_context io;
  static Dispatch d;
  static const http::Router router = siteRoutes(d);
  d = {};
  http::Reply reply;
  boost::asio::co_spawn(io, router(req, reply), boost::asio::detached);
  io.restart();
  io.run();

  if (reply.status() == http::Status::MovedPermanently) {
    require(!http::IsCanonicalPath(req.path) && d.route < 0 && reply.body().empty());
    std::string_view location = reply.header("Location");
    // Absolute only toward http or https: never a scheme of the client's
    // choosing ("javascript:") in a Location.
    const auto lower = [](std::string_view v) {
      std::string l(v.substr(0, 8));
      for (char& c : l) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      return l;
    };
    require(location.starts_with('/') || lower(location).starts_with("http://") ||
            lower(location).starts_with("https://"));
    require(location.starts_with(req.origin));
    location.remove_prefix(req.origin.size());
    require(location.starts_with('/') && !location.starts_with("//") && !location.starts_with("/\\"));
    const std::string_view path = location.substr(0, location.find('?'));
    std::string decoded;
    require(http::PercentDecode(path, decoded) && decoded == http::CanonicalPath(req.path));
    if (req.query) require(location.substr(path.size()) == "?" + std::string(*req.query));
    else require(path.size() == location.size());
    return;
  }
  require(http::IsCanonicalPath(req.path));
  if (d.route < 0) {
    require(reply.status() == http::Status::NotFound && reply.body() == "404 page not found\n");
    return;
  }
  require(reply.status() == http::Status::Ok);
  // The variables put back into the route's shape give the path again.
  const std::string back = d.route == 0 ? "/dan/" + d.vars : d.route == 1 ? "/" + d.vars : "//";
  require(back.substr(0, back.size() - 1) == req.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkCleaner(bytes);
  std::string decoded;
  if (http::PercentDecode(bytes, decoded)) checkCleaner(decoded);
  checkRouter(bytes);
  return 0;
}
