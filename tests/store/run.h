#pragma once
// Helpers of the store's tests: running a coroutine to its end, capturing
// standard output, the talmera login for the pg layer's own tests.

#include "lines/lines.h"
#include "pg/connection.h"
#include "support/testpg.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace storetest {

// Runs the coroutine on io until it completes and returns its value.
template <typename T>
T RunAwait(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Everything written to file descriptor 1 while it lives.
class CapturedStdout {
 public:
  CapturedStdout() {
    lines::Out().flush(std::chrono::seconds(5));  // lines queued before stay out
    std::fflush(stdout);
    saved_ = ::dup(1);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 1);
  }
  ~CapturedStdout() { restore(); }

  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      lines::Out().flush(std::chrono::seconds(5));  // the queued lines are written in here
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Logs in as talmera over TCP, like the site, with extra keywords.
inline pg::Settings TalmeraSettings(std::vector<std::pair<std::string, std::string>> extra = {}) {
  pg::Settings s;
  s.conninfo = "host=localhost port=5432 user=talmera dbname=talmeraweb sslmode=disable";
  s.keywords = {{"password", testpg::Cluster::Shared().password()},
                {"passfile", "/dev/null/none"},
                {"gssencmode", "disable"},
                {"options", "-c datestyle=ISO,MDY"}};
  for (auto& kv : extra) s.keywords.push_back(std::move(kv));
  return s;
}

// The number of open file descriptors of this process.
inline int OpenDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

}  // namespace storetest
