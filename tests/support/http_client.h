#pragma once
// A plain blocking HTTP/1.1 client over a loopback socket, speaking raw bytes:
// what the server tests and the site tests send and read.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testhttp {

using namespace std::chrono_literals;

// A reply as it came off the wire.
struct Response {
  int status = 0;
  std::string version;                              // "HTTP/1.1"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // status line, header and body as received

  // The first value of the field, "" when absent.
  std::string header(const std::string& lowerName) const;
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class Client {
 public:
  // Connects to 127.0.0.1:port; throws when nothing listens there.
  explicit Client(unsigned short port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(std::string_view bytes);
  // Reads one response; its body by Content-Length (none when `headRequest`).
  // Empty when the connection ended or nothing came within `wait`.
  std::optional<Response> read(bool headRequest = false, std::chrono::milliseconds wait = 5000ms);
  // send + read
  std::optional<Response> roundTrip(std::string_view request, bool headRequest = false,
                                    std::chrono::milliseconds wait = 5000ms);
  // True when the server closes the connection within `wait` (any bytes it
  // still sends are discarded).
  bool closedWithin(std::chrono::milliseconds wait);
  // Whatever arrives until the server closes or `wait` passes.
  std::string readAll(std::chrono::milliseconds wait = 5000ms);

 private:
  enum class Got { Bytes, End, Nothing };
  // Waits for bytes until `until`, keeping them in pending_ when `keep`.
  Got receive(std::chrono::steady_clock::time_point until, bool keep);
  // Reads more bytes into pending_; false on end, error or timeout.
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string pending_;
};

// "<method> <target> HTTP/1.1" with a Host field and optional extra lines.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraFields = "");

}  // namespace testhttp
