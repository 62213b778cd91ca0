#pragma once
// A server of our library on a free loopback port, run on its own threads,
// and a plain blocking client that speaks raw bytes to it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"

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

struct Response {
  unsigned status = 0;
  std::string version;  // "HTTP/1.1"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lowerName) const;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class Client {
 public:
  explicit Client(unsigned short port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view bytes);
  // Reads one response; its body by Content-Length (none when `headRequest`).
  // Empty when the connection ended or nothing came within `wait`.
  std::optional<Response> read(bool headRequest = false, std::chrono::milliseconds wait = 5000ms);
  // send + read
  std::optional<Response> roundTrip(std::string_view request, bool headRequest = false);
  // True when the server closes the connection within `wait` (any bytes it
  // still sends are discarded).
  bool closedWithin(std::chrono::milliseconds wait);
  // Whatever arrives until the server closes or `wait` passes.
  std::string readAll(std::chrono::milliseconds wait = 5000ms);

 private:
  // Reads more bytes into pending_; false on end, error or timeout.
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string pending_;
};

// "GET <target> HTTP/1.1" with a Host field and optional extra lines.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraFields = "");

}  // namespace httptest
