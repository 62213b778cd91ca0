/*
 * Starts the site binary as a child process in a scratch folder, talks HTTP to it on port 8080 and
 * gathers what it prints. Site builds the child's environment, forks, moves the child into the
 * folder with its output sent to files or a pipe, and by default returns once the port accepts
 * connections. get() and exchange() each open a fresh connection to that one fixed port, so they
 * reach whichever process listens there. pid_ ties wait() to the destructor: it becomes -1 once
 * the child is reaped, which leaves nothing to signal.
 */
#include "site_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sitetest {
namespace {

constexpr unsigned short sitePort = 8080;
constexpr auto replyWait = std::chrono::seconds(30);

// A file that does not exist yet reads as an empty string, so out() and err() may be called before
// the child has written.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string exchange(std::string_view bytes) {
  testhttp::Client client(sitePort);
  client.send(bytes);
  return client.readAll(replyWait);
}

Response get(std::string_view target, std::string_view method) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
  testhttp::Client client(sitePort);
  return client.roundTrip(req, method == "HEAD", replyWait).value_or(Response{});
}

Workdir::Workdir() {
  // mkdtemp overwrites the six X characters in place, so path_ is taken from the string only after
  // the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "site-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  std::filesystem::create_directories(path_ / "web/tpl");
  std::filesystem::create_directories(path_ / "web/data");
}

Workdir::~Workdir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void Workdir::write(const std::string& relative, std::string_view text) const {
  const auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void copyShippedTemplates(const Workdir& dir) {
  for (const char* folder : {"web/tpl", "web/data"}) {
    std::filesystem::create_directories(dir.path() / folder);
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(SOURCE_DIR) / folder)) {
      std::filesystem::copy_file(e.path(), dir.path() / folder / e.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

Site::Site(const std::filesystem::path& workdir, std::vector<std::string> env, bool waitForPort,
           Output output) {
  outFile_ = workdir / "stdout.txt";
  errFile_ = workdir / "stderr.txt";
  // Everything exec needs is built before the fork, which leaves the child only plain system
  // calls. All strings are in place before their pointers are collected, since a growing vector
  // would move them.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (auto& e : env) envStrings.push_back(std::move(e));
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = WEB_BINARY;
  char* argv[] = {binary.data(), nullptr};

  int pipeEnds[2] = {-1, -1};
  // Both ends close at exec. The child keeps only the copy that dup2 makes as its standard output.
  if (output == Output::Pipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::chdir(workdir.c_str()) != 0) ::_exit(126);
    const int out = output == Output::Pipe ? pipeEnds[1]
                                           : ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  // With the parent's write end closed, readOut() sees the end of the stream when the child is
  // gone.
  if (output == Output::Pipe) {
    ::close(pipeEnds[1]);
    outPipe_ = pipeEnds[0];
  }
  if (!waitForPort) return;
  // 500 tries with 10 ms sleeps give the site about five seconds. A child that exits earlier is
  // reaped and reported with its standard error.
  for (int i = 0; i < 500; ++i) {
    if (Listens(sitePort)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("site exited at start: " + err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("site did not start listening on 127.0.0.1:8080");
}

Site::~Site() {
#ifdef WEB_EXIT_ON_SIGTERM
  // A sanitizer build ends cleanly on SIGTERM and reports what it leaked (or
  // any other finding) in its exit status. Killed by the signal itself, it
  // had not begun serving yet: nothing to check.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // wait() sets pid_ to -1 when it reaps the child, so the SIGKILL below runs only after a
    // timeout.
    const int status = wait(std::chrono::seconds(30));
    if (status == -1) ADD_FAILURE() << "the site did not end within 30 s of SIGTERM";
    else if (status != 0 && status != 128 + SIGTERM)
      ADD_FAILURE() << "the site ended with status " << status << " after SIGTERM; standard error:\n" << err();
  }
#endif
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outPipe_ >= 0) ::close(outPipe_);
}

// The quiet time starts anew after each chunk, so a steady writer can hold the call far longer
// than `quiet`. End of stream and read errors also return what was gathered.
std::string Site::readOut(std::chrono::milliseconds quiet) {
  std::string got;
  char chunk[65536];
  for (;;) {
    pollfd p{outPipe_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got;
    const ssize_t n = ::read(outPipe_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

int Site::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A death by signal is reported as in a shell: SIGKILL, number 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Site::out() const { return readFile(outFile_); }

std::string Site::outSince(std::size_t from, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string all = out();
    // The size check matters because substr throws when `from` lies past the end.
    const std::string added = all.size() > from ? all.substr(from) : std::string();
    if ((!added.empty() && added.back() == '\n') || std::chrono::steady_clock::now() >= until) return added;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
std::string Site::err() const { return readFile(errFile_); }

bool Listens(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The probe connects and closes without sending a byte, so the server sees an empty connection.
  const bool listens = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return listens;
}

}  // namespace sitetest
