#pragma once
// A stand-in for a PostgreSQL server on a free loopback port: it records the
// start-up packet of every login and answers each with the same
// ErrorResponse, then closes the connection; or first asks for the password
// in clear text and records what comes back. Enough to see what a client
// sends and how it takes a refusal, without a real server's rules.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace storetest {

class FakeServer {
 public:
  // The start-up packet's run-time parameters by name, and its protocol.
  struct Login {
    std::uint32_t protocol = 0;
    std::map<std::string, std::string> parameters;
  };

  // reply: the ErrorResponse's fields, by their one-letter codes.
  // askPassword: before the reply, ask for the password in clear text
  // (AuthenticationCleartextPassword) and record the client's answer.
  explicit FakeServer(std::vector<std::pair<char, std::string>> reply, bool askPassword = false)
      : reply_(std::move(reply)), askPassword_(askPassword) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Zero when the listener could not be set up.
  int port() const { return port_; }

  std::vector<Login> logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
  }

  // With askPassword, each login's answer to the request: the message's
  // type and body ("p" and the password with its NUL), or "" where the
  // client sent nothing before it closed the connection.
  std::vector<std::string> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (stopping_) return;
        continue;
      }
      answer(peer);
      ::close(peer);
    }
  }

  static bool readAll(int fd, char* to, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, to, n);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static std::uint32_t bigEndian(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[3]));
  }

  void answer(int peer) {
    char head[8];
    if (!readAll(peer, head, sizeof head)) return;
    const std::uint32_t length = bigEndian(head);
    if (length < 8 || length > 10000) return;
    std::string body(length - 8, '\0');
    if (!readAll(peer, body.data(), body.size())) return;
    Login login;
    login.protocol = bigEndian(head + 4);
    for (std::size_t at = 0; at < body.size() && body[at] != '\0';) {
      std::string key = body.c_str() + at;
      at += key.size() + 1;
      if (at >= body.size()) break;
      std::string value = body.c_str() + at;
      at += value.size() + 1;
      login.parameters[key] = value;
    }
    {
      std::lock_guard lock(mutex_);
      logins_.push_back(std::move(login));
    }
    if (askPassword_) {
      const char request[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
      [[maybe_unused]] ssize_t asked = ::write(peer, request, sizeof request);
      std::string answer;
      char type[5];
      if (readAll(peer, type, sizeof type)) {
        const std::uint32_t size = bigEndian(type + 1);
        if (size >= 4 && size <= 10000) {
          answer.assign(size - 4 + 1, '\0');
          answer[0] = type[0];
          if (!readAll(peer, answer.data() + 1, size - 4)) answer.resize(1);
        }
      }
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    std::string fields;
    for (const auto& [code, text] : reply_) fields.append(1, code).append(text).push_back('\0');
    fields.push_back('\0');
    const std::uint32_t size = static_cast<std::uint32_t>(fields.size() + 4);
    std::string message = "E";
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((size >> shift) & 0xff));
    message += fields;
    [[maybe_unused]] ssize_t sent = ::write(peer, message.data(), message.size());
  }

  std::vector<std::pair<char, std::string>> reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Login> logins_;
  bool askPassword_ = false;
  std::vector<std::string> answers_;
};

// An ErrorResponse as PostgreSQL words a refused login.
inline std::vector<std::pair<char, std::string>> Refusal(const std::string& sqlstate, const std::string& message,
                                                         const std::string& detail = {}) {
  std::vector<std::pair<char, std::string>> fields = {{'S', "FATAL"}, {'V', "FATAL"}, {'C', sqlstate},
                                                      {'M', message}};
  if (!detail.empty()) fields.emplace_back('D', detail);
  fields.insert(fields.end(), {{'F', "proc.c"}, {'L', "361"}, {'R', "InitProcess"}});
  return fields;
}

}  // namespace storetest
