#include "support/http_client.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testhttp {

// The name has to be passed in lower case, as read() stores it: "Content-Length" would find
// nothing.
std::string Response::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Client::Client(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error is saved first because close may overwrite errno. The socket is closed by hand
    // since a constructor that throws never gets its destructor run.
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(err));
  }
  // Without this the kernel may hold back a small write until the previous one is acknowledged,
  // which would blur tests that send a request in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error return, where SIGPIPE would end the test
    // program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Client::Got Client::receive(std::chrono::steady_clock::time_point until, bool keep) {
  for (;;) {
    // Worked out anew on every round, so an interrupted poll does not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() < 0) return Got::Nothing;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Got::End;
    if (r == 0) return Got::Nothing;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Got::End;  // end of stream or reset
    if (keep) pending_.append(chunk, static_cast<std::size_t>(n));
    return Got::Bytes;
  }
}

bool Client::fill(std::chrono::steady_clock::time_point until) {
  return receive(until, true) == Got::Bytes;
}

std::optional<Response> Client::read(bool headRequest, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) return std::nullopt;
  }
  std::string head = pending_.substr(0, end + 2);
  Response r;
  r.raw = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);

  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  r.version = statusLine.substr(0, statusLine.find(' '));
  r.status = std::atoi(statusLine.substr(r.version.size() + 1, 3).c_str());
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
  }
  std::size_t length = 0;
  if (!headRequest && r.has("content-length")) length = std::stoul(r.header("content-length"));
  while (pending_.size() < length) {
    if (!fill(until)) return std::nullopt;
  }
  r.body = pending_.substr(0, length);
  r.raw += r.body;
  pending_.erase(0, length);
  return r;
}

std::optional<Response> Client::roundTrip(std::string_view req, bool headRequest,
                                          std::chrono::milliseconds wait) {
  if (!send(req)) return std::nullopt;
  return read(headRequest, wait);
}

bool Client::closedWithin(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A reset connection counts as closed too, since receive() reports both as End.
    const Got got = receive(until, false);
    if (got != Got::Bytes) return got == Got::End;
  }
}

std::string Client::readAll(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  // Bytes left over from an earlier read() come first in the result. If the server keeps the
  // connection open, this takes the whole wait.
  while (fill(until)) {
  }
  std::string all;
  all.swap(pending_);
  return all;
}

// Each extra field must bring its own line break, because only the empty line that ends the header
// is added after them.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraFields) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  r.append(extraFields);
  r.append("\r\n");
  return r;
}

}  // namespace testhttp
