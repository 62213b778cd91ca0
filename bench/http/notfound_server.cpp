// Load-benchmark server: the site's three route shapes with empty handlers,
// so that every request for another path is routed and answered with the
// not-found reply. Usage: http_bench_server PORT THREADS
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
  router.handle("/", empty);

  using namespace std::chrono_literals;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), port);
  std::error_code ec = http::Serve(ep, http::Limits{15s, 15s}, threads, router);
  std::fputs(http::FatalLine(ec.message()).c_str(), stderr);
  return 1;
}
