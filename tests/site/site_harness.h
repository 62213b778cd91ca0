#pragma once
// Runs the real site binary in a scratch working folder and speaks HTTP to it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "support/http_client.h"

namespace sitetest {

using testhttp::Response;

// One request over a fresh connection to 127.0.0.1:8080 ("Connection: close").
Response get(std::string_view target, std::string_view method = "GET");
// Sends raw bytes and reads until the server closes.
std::string exchange(std::string_view bytes);

// Whether something accepts connections on 127.0.0.1:port now.
bool Listens(unsigned short port);

// A scratch working folder with web/tpl and web/data, removed on destruction.
class Workdir {
 public:
  Workdir();
  ~Workdir();
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& relative, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// Where the site's standard output goes: a file that out() reads, or a pipe
// that nobody reads until readOut() does.
enum class Output { File, Pipe };

// The site binary, started in a working folder with extra environment
// variables; killed on destruction.
class Site {
 public:
  Site(const std::filesystem::path& workdir, std::vector<std::string> env, bool waitForPort = true,
       Output output = Output::File);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Waits for the process to end; its exit status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  std::string out() const;  // its standard output so far (Output::File)
  // What its standard output gained past the first `from` bytes, once that
  // ends in a whole line (its lines are written by a thread of their own, a
  // moment after the reply), or whatever is there after `timeout`.
  std::string outSince(std::size_t from, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Reads its standard output pipe (Output::Pipe) until nothing more comes
  // for `quiet`.
  std::string readOut(std::chrono::milliseconds quiet);
  std::string err() const;  // its standard error so far
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outPipe_ = -1;  // the read end, with Output::Pipe
  std::filesystem::path outFile_, errFile_;
};

// Copies the shipped templates of the source tree into a working folder.
void copyShippedTemplates(const Workdir& dir);

}  // namespace sitetest
