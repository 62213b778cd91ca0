/*
 * Runs an http::Server on a background thread for as long as the TestServer object lives, on a
 * loopback port picked by the system.
 */
#include "support.h"

#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

namespace httptest {

TestServer::TestServer(http::Handler handler, http::Limits limits, unsigned threads) {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
  auto server = http::Server::listen(ep, limits, std::move(handler));
  if (!server) throw std::runtime_error("listen: " + server.error().message());
  server_.emplace(std::move(*server));
  port_ = server_->localEndpoint().port();
  runner_ = std::thread([this, threads] { server_->run(threads); });
}

TestServer::~TestServer() {
  // Stop comes first because join waits for run to return; destroying a thread that is still
  // joinable would terminate the process.
  server_->stop();
  runner_.join();
}

}  // namespace httptest
