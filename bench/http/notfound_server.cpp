// Load-benchmark server: the site's three route shapes with stand-in
// handlers, so that every request for another path is routed and answered
// with the not-found reply. "/" answers a 32 KiB page, to show what a
// connection keeps after a page. Usage: http_bench_server PORT THREADS
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "http/router.h"
#include "http/server.h"

namespace {

boost::asio::awaitable<void> empty(const http::Request&, http::Reply& reply,
                                   const http::RouteVars&) {
  reply.body() = "page\n";
  co_return;
}

boost::asio::awaitable<void> page(const http::Request&, http::Reply& reply,
                                  const http::RouteVars&) {
  std::string& b = reply.body();
  b = "<!DOCTYPE html><html><body>\n";
  while (b.size() < 32 * 1024) b += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n";
  b += "</body></html>\n";
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]);
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  auto threads = static_cast<unsigned>(std::atoi(argv[2]));

  http::Router router;
  router.handle("/dan/{date}", empty);
  router.handle("/{id:[0-9]+}/{slug}", empty);
  router.handle("/", page);

  using namespace std::chrono_literals;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), port);
  std::error_code ec = http::Serve(ep, http::Limits{15s, 15s}, threads, router);
  std::fputs(http::FatalLine(ec.message()).c_str(), stderr);
  return 1;
}
