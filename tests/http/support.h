#pragma once
// A server of our library on a free loopback port, run on its own threads,
// and the plain blocking client of tests/support that speaks raw bytes to it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"
#include "support/http_client.h"

namespace httptest {

using namespace std::chrono_literals;

class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::Limits limits = {5s, 5s}, unsigned threads = 2);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  unsigned short port() const { return port_; }

 private:
  std::optional<http::Server> server_;
  std::thread runner_;
  unsigned short port_ = 0;
};

using testhttp::Client;
using testhttp::request;
using testhttp::Response;

}  // namespace httptest
