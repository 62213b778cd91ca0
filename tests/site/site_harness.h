#pragma once
// Runs the real site binary in a scratch working folder and speaks HTTP to it.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace sitetest {

// A reply as it came off the wire.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const;
};

// One request over a fresh connection to 127.0.0.1:8080 ("Connection: close").
Response get(std::string_view target, std::string_view method = "GET");
// Sends raw bytes and reads until the server closes.
std::string exchange(std::string_view bytes);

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

// The site binary, started in a working folder with extra environment
// variables; killed on destruction.
class Site {
 public:
  Site(const std::filesystem::path& workdir, std::vector<std::string> env, bool waitForPort = true);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Waits for the process to end; its exit status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  std::string out() const;  // its standard output so far
  std::string err() const;  // its standard error so far
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path outFile_, errFile_;
};

// Copies the shipped templates of the source tree into a working folder.
void copyShippedTemplates(const Workdir& dir);

}  // namespace sitetest
